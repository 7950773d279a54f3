// The tray over libayatana-appindicator3 (a GtkMenu) and notifications over libnotify.
//
// The indicator protocol has no tooltip and reports no clicks on the icon: the tooltip becomes
// the indicator's title, any click opens the menu, and the icon's middle click chooses the
// menu's first item. An icon that names no themed icon shows the shell's PNG image, else GTK's
// default window icon (its largest image, encoded), from a private file while the icon lives;
// else the default icon name.
// Use on GTK's main thread after gtk_init (init_web_view_toolkit).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lumaro/platform/tray.h"

namespace lumaro::platform::tray {

// `indicator_id` names the indicator on the session bus (one per app); `default_png`, a PNG
// file's bytes, is written as it is for the icons that name no themed icon.
std::unique_ptr<TrayShell> make_linux_tray_shell(std::string indicator_id,
                                                 std::span<const std::uint8_t> default_png = {});

// The PNG file that an icon of this shell shows for the default window icon; none otherwise.
std::optional<std::string> linux_tray_icon_file(const TrayIcon& icon);

// `app_name` is libnotify's application name; an error on the first notify when the session
// has no notification service.
std::unique_ptr<Notifier> make_linux_notifier(std::string app_name);

}  // namespace lumaro::platform::tray
