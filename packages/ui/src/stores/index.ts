export * from "./engine";
export * from "./view";
export * from "./dialogs";
export * from "./tray";
export * from "./notifications";
