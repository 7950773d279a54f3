// The clipboard and the desktop's "open" action for the GTK window toolkit.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::desktop {

// Puts `text` on the clipboard and answers whether the display gave the clipboard to the app:
// at once when no other thread runs GTK's main loop, else through that loop (waiting at most 5 s).
// Any thread.
[[nodiscard]] std::expected<void, std::string> gtk_copy_text(std::string_view text);

// The desktop's settings program for "ms-settings:display" and "ms-settings:network-status":
// the first installed one of the current desktop (XDG_CURRENT_DESKTOP's ':' list), else the
// first installed one of any; empty when none is installed, nothing for another target.
std::optional<std::vector<std::string>> settings_command(std::string_view target, std::string_view current_desktop,
                                                         const std::function<bool(const char*)>& installed);

// Opens an absolute folder or file path, or an address ("scheme://..."), with the desktop's
// default handler, or starts the settings program of "ms-settings:display" or
// "ms-settings:network-status" (an error when none is installed). Anything else is refused
// with "not a path or an address". Any thread.
[[nodiscard]] std::expected<void, std::string> gtk_open_target(std::string_view target);

}  // namespace lumaro::desktop

namespace lumaro::desktop {

// The folder in which WebKitGTK looks for its helper processes (this build's WebKitGTK).
std::filesystem::path web_process_folder();

// Whether WebKitGTK's web process can start: its WebKitWebProcess in `folder` is a regular file
// that this user may run. The window's web view needs it; a window that cannot be made without
// it is reported as a missing web view runtime.
bool web_view_runtime_installed(const std::filesystem::path& folder = web_process_folder());

}  // namespace lumaro::desktop
