// The pages of the shell page; each has one level-1 heading.
export { DevicesPage } from "../devices/page";
export { SettingsPage } from "../settings/settings-page";
export { HelpPage } from "../help/help-page";
export { IntroductionScreen } from "../intro/screen";
