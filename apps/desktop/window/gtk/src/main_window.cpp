/*
 * Builds the options that tie a web view to the app context: assets answer page requests, the
 * access list decides on commands, and the given dispatch receives them. The callbacks keep a
 * reference to the context rather than a copy.
 */
#include "lumaro/desktop/main_window.h"

namespace lumaro::desktop {

platform::web_view::WebViewOptions main_window_options(const AppContext& context, CommandDispatch dispatch) {
  platform::web_view::WebViewOptions options;
  options.scheme = std::string(APP_SCHEME);
  options.host = std::string(APP_HOST);
  options.window_label = std::string(MAIN_WINDOW);
  options.title = context.config.product_name;
  options.global_name = std::string(GLOBAL_API_NAME);
  options.extra_scripts = context.global_api_scripts;
  // Without an icon the three icon fields keep their defaults.
  if (context.default_window_icon) {
    options.icon_width = context.default_window_icon->width;
    options.icon_height = context.default_window_icon->height;
    options.icon_rgba = context.default_window_icon->pixels;
  }
  options.serve = [&context](std::string_view path) {
    AssetAnswer answer = answer_asset_request(context.assets, context.config, path, APP_ORIGIN);
    return platform::web_view::WebAnswer{answer.status, std::move(answer.content_type), std::move(answer.headers),
                               std::move(answer.body)};
  };
  // No value admits the command; a text refuses it and is the reason given. An origin other than
  // the app's own counts as remote, so a new origin kind would get the remote rules.
  options.admit = [&context](std::string_view command, std::string_view window_label,
                             platform::web_view::WebOrigin origin) -> std::optional<std::string> {
    const auto caller = origin == platform::web_view::WebOrigin::app ? CallerOrigin::local : CallerOrigin::remote;
    // The main window's one web view carries the window's label.
    if (auto admitted = context.acl.check(command, window_label, window_label, caller); !admitted)
      return admitted.error().text();
    return std::nullopt;
  };
  options.dispatch = std::move(dispatch);
  return options;
}

}  // namespace lumaro::desktop
