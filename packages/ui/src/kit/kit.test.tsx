import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { act } from "@testing-library/react";
import { androidPalette, CONTRAST_PAIRS, roleVariable, COLOR_ROLES, illustrationVariable } from "./palette";
import { contrastRatio, cssVariables, parseHex, withAlpha } from "./color";
import { illustrationPalette } from "./palette";
import { keepTogetherRuns, Text, KeepTogetherContext } from "./text";
import { Icon, ICON_GLYPHS } from "./icon";
import { Button } from "./button";
import { Dialog } from "./dialog";
import { clampUtf8Bytes, PASSWORD_MAX_BYTES, TextField } from "./text-field";
import { layerOpacity, TapFeedbackContext } from "./tappable";
import { qrRuns } from "./status";
import { PopIn, POP_IN_SPRING, springAt } from "./motion";
import { Picture, SCHEME_PICTURES, CHAT_PICTURES } from "./pictures";
import { LIGHT_THEME, ThemeContext } from "./theme";

describe("colours", () => {
  it.each(["light", "dark"] as const)("every contrast pair holds in the %s scheme", (scheme) => {
    const palette = androidPalette[scheme];
    const failing = CONTRAST_PAIRS.filter((p) => contrastRatio(palette[p.foreground], palette[p.background]) < p.minimum).map(
      (p) => `${p.foreground} on ${p.background}`,
    );
    expect(failing).toEqual([]);
  });

  it("parses hex colours and refuses other texts", () => {
    expect(parseHex("#0af")).toEqual({ r: 0, g: 170, b: 255, a: 1 });
    expect(parseHex("00000080").a).toBeCloseTo(128 / 255);
    expect(() => parseHex("blue")).toThrow("not a hex colour: blue");
  });

  it("applies alpha over the colour's own alpha", () => {
    expect(withAlpha("#00658E", 0.1)).toBe("rgba(0, 101, 142, 0.1)");
    expect(withAlpha("#00000052", 0.1)).toBe("rgba(0, 0, 0, 0.032)");
    expect(withAlpha("nonsense", 0.5)).toBe("rgba(0, 0, 0, 0.5)");
  });

  it("writes channel variables for every role", () => {
    const vars = cssVariables(androidPalette.light, illustrationPalette.light);
    expect(vars["--color-primary"]).toBe("0 101 142");
    expect(vars["--color-on-surface-variant"]).toBe("65 72 77");
    expect(vars["--color-illus-device-stroke"]).toBe("0 55 79");
    expect(vars["--color-scrim"]).toBe("0 0 0");
    expect(illustrationVariable("accent2")).toBe("--color-illus-accent2");
    expect(vars["--color-illus-accent2"]).toBe("0 97 142");
    expect(COLOR_ROLES.every((r) => roleVariable(r) in vars)).toBe(true);
  });
});

describe("components", () => {
  it("keeps listed phrases together", () => {
    expect(keepTogetherRuns("Same Wi-Fi", ["Wi-Fi"])).toEqual([
      { text: "Same ", keep: false },
      { text: "Wi-Fi", keep: true },
    ]);
    expect(keepTogetherRuns("Wi-Fi", ["Wi-Fi"])).toEqual([{ text: "Wi-Fi", keep: true }]);
    expect(keepTogetherRuns("WLAN", ["Wi-Fi", ""])).toEqual([{ text: "WLAN", keep: false }]);
    render(
      <KeepTogetherContext.Provider value={["Wi-Fi"]}>
        <Text>On the same Wi-Fi</Text>
      </KeepTogetherContext.Provider>,
    );
    expect(screen.getByText("Wi-Fi").className).toContain("whitespace-nowrap");
  });

  it("draws glyphs by code point and nothing for an unknown name", () => {
    const { container } = render(
      <>
        <Icon name="wifi" size={22} />
        <Icon name="no_such_glyph" />
      </>,
    );
    const [wifi, unknown] = [...container.querySelectorAll("span")];
    expect(wifi!.textContent).toBe(String.fromCodePoint(0xe63e));
    expect(wifi!.style.width).toBe("22px");
    expect(unknown!.textContent).toBe("");
    expect(Object.keys(ICON_GLYPHS)).toHaveLength(50);
    expect(ICON_GLYPHS.phonelink_lock).toBe(ICON_GLYPHS.screen_lock_portrait);
  });

  it("shows the state layer at full opacity when pressed, hovered or not", () => {
    expect(layerOpacity({ pressed: true, hovered: true }, false)).toBe(1);
    expect(layerOpacity({ pressed: false, hovered: true }, false)).toBe(0.8);
    expect(layerOpacity({ pressed: false, hovered: true }, true)).toBe(0);
  });

  it("calls the tap feedback, then the handler; a disabled button does neither", () => {
    const order: string[] = [];
    const press = () => order.push("press");
    render(
      <TapFeedbackContext.Provider value={() => order.push("feedback")}>
        <Button label="Go" accessibleName="Go now" onPress={press} />
        <Button label="Off" onPress={press} disabled />
      </TapFeedbackContext.Provider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Go now" }));
    fireEvent.click(screen.getByRole("button", { name: "Off" }));
    expect(order).toEqual(["feedback", "press"]);
  });

  it("a dialog keeps Tab inside, closes on Escape and gives the focus back", () => {
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>Open</button>
          {open && (
            <Dialog title="Question" onClose={() => setOpen(false)} actions={<><button>One</button><button>Two</button></>} />
          )}
        </>
      );
    }
    render(<Host />);
    const opener = screen.getByText("Open");
    opener.focus();
    fireEvent.click(opener);
    expect(screen.getByRole("dialog", { name: "Question" })).toBeTruthy();
    expect(document.activeElement?.textContent).toBe("One");
    screen.getByText("Two").focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement?.textContent).toBe("One");
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement?.textContent).toBe("Two");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("limits a password by UTF-8 bytes, never splitting a character", () => {
    expect(clampUtf8Bytes("a".repeat(4097), PASSWORD_MAX_BYTES)).toHaveLength(4096);
    const euros = clampUtf8Bytes("€".repeat(2000), PASSWORD_MAX_BYTES);
    expect(new TextEncoder().encode(euros).length).toBe(4095);
    expect(clampUtf8Bytes("a😀", 4)).toBe("a");
    const change = vi.fn();
    render(<TextField label="Password" value="" onChange={change} hidden maxBytes={PASSWORD_MAX_BYTES} />);
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "é".repeat(2049) } });
    expect(change).toHaveBeenCalledWith("é".repeat(2048));
  });

  it("encodes QR codes as runs of dark modules", () => {
    const { size, rows } = qrRuns("https://example.com/x");
    expect(size).toBe(25);
    expect(rows).toHaveLength(size);
    expect(rows[0]![0]).toEqual({ start: 0, length: 7 });
  });
});

describe("pop-in", () => {
  it("follows the spring of friction 7 and tension 60: past 1 near 233 ms, at rest within a second", () => {
    expect(POP_IN_SPRING).toEqual({ stiffness: 302.6, damping: 22, mass: 1 });
    expect(springAt(POP_IN_SPRING, 0)).toEqual({ value: 0, done: false });
    const peak = springAt(POP_IN_SPRING, 233);
    expect(peak.value).toBeCloseTo(1.077, 2);
    expect(peak.done).toBe(false);
    expect(springAt(POP_IN_SPRING, 1000)).toEqual({ value: 1, done: true });
  });

  it("starts after its delay and draws each frame from the spring, with no CSS transition", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    try {
      const { container } = render(
        <PopIn animated delay={200}>
          <span>hi</span>
        </PopIn>,
      );
      const box = container.firstChild as HTMLElement;
      act(() => void vi.advanceTimersByTime(190));
      expect(box.style.opacity).toBe("0");
      expect(box.style.transform).toBe("scale(0.9)");
      expect(box.style.transition).toBe("");
      act(() => void vi.advanceTimersByTime(80));
      const early = Number(box.style.opacity);
      expect(early).toBeGreaterThan(0.05);
      expect(early).toBeLessThan(0.9);
      act(() => void vi.advanceTimersByTime(200));
      expect(box.style.opacity).toBe("1");
      expect(box.style.transform).not.toBe("scale(1)");
      act(() => void vi.advanceTimersByTime(2000));
      expect(box.style.transform).toBe("scale(1)");
    } finally {
      vi.useRealTimers();
    }
    const still = render(<PopIn animated={false}>x</PopIn>);
    expect((still.container.firstChild as HTMLElement).style.opacity).toBe("1");
  });
});

describe("pictures", () => {
  it.each(["light", "dark"] as const)("are drawn in the %s scheme's own files", (scheme) => {
    const theme = { scheme, palette: androidPalette[scheme], illustration: illustrationPalette[scheme] };
    const { container } = render(
      <ThemeContext.Provider value={scheme === "light" ? LIGHT_THEME : theme}>
        <Picture name="sameWifi" width={200} />
      </ThemeContext.Provider>,
    );
    expect(container.querySelector("img")?.getAttribute("src")).toBe(SCHEME_PICTURES[scheme].sameWifi);
  });

  it("has a dark drawing of every picture, apart from the light one", () => {
    for (const name of Object.keys(CHAT_PICTURES) as (keyof typeof CHAT_PICTURES)[]) {
      expect(SCHEME_PICTURES.dark[name]).toMatch(/-dark\b/);
      expect(SCHEME_PICTURES.dark[name]).not.toBe(SCHEME_PICTURES.light[name]);
    }
  });
});
