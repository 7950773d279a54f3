// Everything about texts, from one place.
export * from "./words";
export * from "./locales";
export * from "./locale";
export * from "./say";
export { CATALOGS, SUPPORTED_LOCALES, resources } from "./catalogs";
export { createDesktopI18n } from "./i18n";
export { useTranslation, Trans } from "react-i18next";
