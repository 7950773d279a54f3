// The pictures of the introduction, as files of the page's assets (named by stem and content hash),
// drawn once for each colour scheme.
import welcome from "./pictures/welcome.webp";
import whichComputer from "./pictures/which-computer.webp";
import download from "./pictures/download.webp";
import sameWifi from "./pictures/same-wifi.webp";
import openApp from "./pictures/open-app.webp";
import welcomeDark from "./pictures/welcome-dark.webp";
import whichComputerDark from "./pictures/which-computer-dark.webp";
import downloadDark from "./pictures/download-dark.webp";
import sameWifiDark from "./pictures/same-wifi-dark.webp";
import openAppDark from "./pictures/open-app-dark.webp";
import type { Scheme } from "./palette";
import { useTheme } from "./theme";

export const CHAT_PICTURE_ASPECT = 800 / 603;

export const CHAT_PICTURES = Object.freeze({ welcome, whichComputer, download, sameWifi, openApp });
export type ChatPicture = keyof typeof CHAT_PICTURES;

/** The pictures by colour scheme. */
export const SCHEME_PICTURES: Readonly<Record<Scheme, Readonly<Record<ChatPicture, string>>>> = Object.freeze({
  light: CHAT_PICTURES,
  dark: Object.freeze({
    welcome: welcomeDark,
    whichComputer: whichComputerDark,
    download: downloadDark,
    sameWifi: sameWifiDark,
    openApp: openAppDark,
  }),
});

/** The picture of the first-connection celebration. */
export const CELEBRATION_PICTURE: ChatPicture = "welcome";

/** A chat picture in the theme's scheme drawn at a width, hidden from assistive technology. */
export function Picture({ name, width }: { name: ChatPicture; width: number }) {
  const { scheme } = useTheme();
  return (
    <img
      src={SCHEME_PICTURES[scheme][name]}
      alt=""
      aria-hidden="true"
      width={width}
      height={Math.round(width / CHAT_PICTURE_ASPECT)}
      className="block shrink-0 rounded-card"
      draggable={false}
    />
  );
}
