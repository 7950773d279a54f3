// The clipboard and the desktop's "open" action for the GTK window shell.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lumaro::desktop {

// Puts `text` on the clipboard from GTK's main loop; any thread, never waits.
[[nodiscard]] std::expected<void, std::string> gtk_copy_text(std::string_view text);

// Opens an absolute folder or file path, or an address ("scheme://..."), with the desktop's
// default handler. Anything else is refused with "not a path or an address". Any thread.
[[nodiscard]] std::expected<void, std::string> gtk_open_target(std::string_view target);

}  // namespace lumaro::desktop
