// Build configuration: the product's web site and the addresses on it.
// The host is a placeholder until the product's own domain is configured.
export const PRODUCT_WEB_HOST = "kivo.example.com";
export const PRODUCT_WEB_HOST_IS_PLACEHOLDER = true;

// The device-link page; the account service builds its QR texts from the same prefix.
export const LINK_PAGE_PREFIX = "https://" + PRODUCT_WEB_HOST + "/link#";
export const DEVICE_APP_LINK = "https://" + PRODUCT_WEB_HOST + "/download";
export const CONTACT_PAGE_LINK = "https://" + PRODUCT_WEB_HOST + "/contact";
