// Links to the device app and to the contact page, and how the pages offer them.
import { CONTACT_PAGE_LINK, DEVICE_APP_LINK, PRODUCT_WEB_HOST_IS_PLACEHOLDER } from "../config";
import { words, type Words } from "../texts/words";

export interface Link {
  url: string;
  /** The address as shown: without its "https://". */
  shown: string;
  /** Not final yet: shown as text, never opened. */
  placeholder: boolean;
}

export function linkOf(url: string, placeholder: boolean): Link {
  return { url, shown: url.replace(/^https:\/\//, ""), placeholder };
}

export const DEVICE_APP: Link = Object.freeze(linkOf(DEVICE_APP_LINK, PRODUCT_WEB_HOST_IS_PLACEHOLDER));
export const DEVICE_APP_LINKS: Readonly<Record<"android" | "apple", Link>> = Object.freeze({ android: DEVICE_APP, apple: DEVICE_APP });

const GOOGLE_PLAY = "https://play.google.com/";
const APP_STORE = "https://apps.apple.com/";

export const isGooglePlayLink = (link: Link) => link.url.startsWith(GOOGLE_PLAY);
export const isAppStoreLink = (link: Link) => link.url.startsWith(APP_STORE);
export const linkOpens = (link: Link) => !link.placeholder;

export const DEVICE_APP_IN_STORE = isGooglePlayLink(DEVICE_APP_LINKS.android);
export const APPLE_APP_IN_STORE = isAppStoreLink(DEVICE_APP_LINKS.apple);

export interface Release {
  usb: boolean;
  apple: boolean;
}

export function releaseOf(wifiOnly: boolean): Release {
  return { usb: !wifiOnly, apple: false };
}

export function getAppInstruction(release: Release): Words {
  if (release.apple) return words("desktop.intro.getApp.bodyLink");
  return words(DEVICE_APP_IN_STORE ? "desktop.intro.getApp.bodyLinkAndroidOnly" : "desktop.intro.getApp.bodyLinkAndroidApk");
}

export type GetAppOffer = { kind: "open"; url: string } | { kind: "say"; shown: string; instruction: Words };

export function getAppOffer(link: Link, release: Release): GetAppOffer {
  return linkOpens(link) ? { kind: "open", url: link.url } : { kind: "say", shown: link.shown, instruction: getAppInstruction(release) };
}

const APP_TEXT_MAX = 120;

function cleanAppText(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    out += unit < 32 || unit === 127 ? " " : text[i];
  }
  return out.replace(/ {2,}/g, " ").trim().slice(0, APP_TEXT_MAX);
}

export function contactSupportUrl(app: string, device?: string | null, computer?: string | null): string {
  const query = new URLSearchParams({ topic: "support", app: cleanAppText(app) });
  if (device) query.set("device", device);
  if (computer) query.set("computer", computer);
  return CONTACT_PAGE_LINK + "?" + query.toString();
}
