// The design kit: the only source of colours, text styles, glyphs and shared components.
export * from "./palette";
export * from "./color";
export * from "./tokens";
export * from "./theme";
export * from "./text";
export * from "./icon";
export * from "./tappable";
export * from "./button";
export * from "./card";
export * from "./dialog";
export * from "./text-field";
export * from "./status";
export * from "./motion";
