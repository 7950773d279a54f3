// The pictures of the introduction, as files of the page's assets (named by stem and content hash).
import welcome from "./pictures/welcome.webp";
import whichComputer from "./pictures/which-computer.webp";
import download from "./pictures/download.webp";
import sameWifi from "./pictures/same-wifi.webp";
import openApp from "./pictures/open-app.webp";

export const CHAT_PICTURE_ASPECT = 800 / 603;

export const CHAT_PICTURES = Object.freeze({ welcome, whichComputer, download, sameWifi, openApp });
export type ChatPicture = keyof typeof CHAT_PICTURES;

/** The picture of the first-connection celebration. */
export const CELEBRATION_PICTURE: ChatPicture = "welcome";

/** A chat picture drawn at a width, hidden from assistive technology. */
export function Picture({ name, width }: { name: ChatPicture; width: number }) {
  return (
    <img
      src={CHAT_PICTURES[name]}
      alt=""
      aria-hidden="true"
      width={width}
      height={Math.round(width / CHAT_PICTURE_ASPECT)}
      className="block shrink-0 rounded-card"
      draggable={false}
    />
  );
}
