export const EVENTS = {
  state: "lm-state",
  notification: "lm-notification",
  shown: "lm-shown",
  account: "lm-account",
  update: "lm-update",
} as const;

export type EventName = (typeof EVENTS)[keyof typeof EVENTS];

const COMMAND_NAMES = [
  "get_state",
  "connect",
  "disconnect",
  "disconnect_device",
  "refresh",
  "allow_input",
  "pair_new_device",
  "cancel_pairing",
  "forget",
  "choose_orientation",
  "set_device_orientation",
  "turn_device",
  "set_follow_rotation",
  "set_nickname",
  "set_favorite",
  "set_device_video",
  "set_device_frame_rate",
  "repair",
  "bind_usb_device",
  "unbind_usb_device",
  "open_network_settings",
  "open_display_settings",
  "app_info",
  "ui_settings",
  "save_ui_settings",
  "start_at_sign_in",
  "set_start_at_sign_in",
  "notify",
  "update_tray",
  "show_window",
  "open_log_folder",
  "open_url",
  "read_document",
  "copy_text",
  "log_line",
  "ready",
  "account_state",
  "account_send_link",
  "account_cancel_link",
  "account_sign_out",
  "account_sign_in_password",
  "account_password_reset",
  "account_start_link",
  "account_confirm_link",
  "account_approve_code",
  "account_test_approve",
  "account_sign_out_others",
  "update_state",
  "update_install",
  "update_check_now",
] as const;

export type CommandName = (typeof COMMAND_NAMES)[number];

type CamelCase<S extends string> = S extends `${infer Head}_${infer Tail}` ? `${Head}${Capitalize<CamelCase<Tail>>}` : S;

function camel(name: string): string {
  return name.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
}

/** Each command name under its key, the name in lower camel case (getState for "get_state"). */
export const COMMANDS = Object.freeze(
  Object.fromEntries(COMMAND_NAMES.map((name) => [camel(name), name])),
) as { readonly [K in CommandName as CamelCase<K>]: K };
