// The main window's web view options from the app context: pages served from the embedded
// assets under their policy, the global API and the plugin members injected, every command
// checked against the capability before `dispatch` sees it. `context` must outlive the window.
#pragma once

#include <functional>

#include "lumaro/desktop/app_context.h"
#include "lumaro/platform/web_view.h"

namespace lumaro::desktop {

using CommandDispatch = std::function<void(platform::web_view::WebCommand command, platform::web_view::CommandReply reply)>;

inline constexpr std::string_view APP_SCHEME = "lumaro";
inline constexpr std::string_view APP_HOST = "app";
inline constexpr std::string_view APP_ORIGIN = "lumaro://app";

platform::web_view::WebViewOptions main_window_options(const AppContext& context, CommandDispatch dispatch);

}  // namespace lumaro::desktop
