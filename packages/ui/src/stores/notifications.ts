// The words of a system notification.
import type { NotificationView, ProblemView } from "../bridge/schemas";
import { deviceName, text, words, type Words } from "../texts/words";
import { problemWords } from "../session/words";

function problemNotice(problem: ProblemView, device: Words, wifiOnly: boolean): { title: Words; body: Words } {
  const { title, message } = problemWords(problem, device, wifiOnly);
  return { title, body: message };
}

export function notificationWords(n: NotificationView, wifiOnly: boolean): { title: Words; body: Words } {
  const device = deviceName(n.device);
  switch (n.kind) {
    case "updateReady":
      return { title: words("desktop.update.ready.title", { version: n.version ?? "" }), body: words("desktop.update.ready.message") };
    case "connected":
      return {
        title: words("desktop.notification.connected.title", { device }),
        body: words(n.link === "wifi" ? "desktop.session.status.connectedWifi" : "desktop.session.status.connectedUsb"),
      };
    case "switched":
      return n.link === "wifi"
        ? { title: words("desktop.notification.switchedToWifi.title"), body: words("desktop.notification.switchedToWifi.body", { device }) }
        : { title: words("desktop.notification.switchedToUsb.title"), body: words("desktop.notification.switchedToUsb.body", { device }) };
    case "disconnected":
      return { title: words("desktop.notification.disconnected.title", { device }), body: words("desktop.notification.disconnected.body") };
    case "pairingCode":
      return {
        title: words("desktop.notification.pairingCode.title", { code: n.code ?? "" }),
        body: n.device?.trim()
          ? words("desktop.notification.pairingCode.body", { device })
          : words("desktop.notification.pairingCode.bodyNewDevice"),
      };
    case "paired":
      return { title: words("desktop.notification.paired.title", { device }), body: words("desktop.notification.paired.body") };
    case "wrongCode":
      if (n.attemptsLeft === null || n.attemptsLeft === 0) return problemNotice({ kind: "wrongCode", deviceIsOlder: null }, device, wifiOnly);
      return {
        title: words("desktop.notification.wrongCode.title", { device }),
        body: words(n.attemptsLeft === 1 ? "desktop.notification.wrongCode.bodyOne" : "desktop.notification.wrongCode.bodyOther", {
          count: n.attemptsLeft,
        }),
      };
    case "connectFailed":
    case "keyChanged":
      return problemNotice(
        n.problem ?? { kind: n.kind === "keyChanged" ? "keyChanged" : "other", deviceIsOlder: null },
        device,
        wifiOnly,
      );
    default:
      return { title: text(n.title), body: text(n.text) };
  }
}
