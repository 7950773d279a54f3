/*
 * Passes requests on to the window toolkit, the notifier and two callbacks that may be unset, and
 * gives failures of notifying, copying and opening back as text.
 */
#include "lumaro/desktop/app_window_actions.h"

#include "lumaro/desktop/main_window_control.h"

namespace lumaro::desktop {

void AppWindowActions::emit(std::string event, std::string payload_json) {
  (void)windows_.emit(event, payload_json);  // no page yet: nobody to tell
}

// Sends no lm-shown event, unlike show_main_window.
void AppWindowActions::show_window() { bring_main_window_forward(windows_); }

std::expected<void, std::string> AppWindowActions::notify(std::string_view title, std::string_view body) {
  if (auto shown = notifier_.notify(title, body); !shown) return std::unexpected(shown.error().text());
  return {};
}

std::expected<void, std::string> AppWindowActions::copy_text(std::string_view text) {
  // The callback may be unset, so this is tested before the call and answered as an ordinary
  // error.
  if (!copy_text_) return std::unexpected(std::string("not available"));
  return copy_text_(text);
}

std::expected<void, std::string> AppWindowActions::open_target(std::string_view target) {
  if (!open_target_) return std::unexpected(std::string("not available"));
  return open_target_(target);
}

}  // namespace lumaro::desktop
