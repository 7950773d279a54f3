// The window shell's web view: one top-level window showing pages of the app's own origin
// (<scheme>://<host>/...) in GTK 3 + WebKitGTK 4.1.
//
// Pages come from `serve`; navigation to any other origin is refused. Before any page script
// runs, pages of the app's origin get the global API `<global_name>` = {core: {invoke},
// event: {listen}} and then `extra_scripts`. Each invoke is checked on the main thread: its
// origin (that of the frame that sent it, which must be the app's), then `admit`; an admitted command goes
// to `dispatch` unless it is the event pair "plugin:event|listen" / "plugin:event|unlisten",
// which the window answers itself. The page's promise resolves with the JSON answer or rejects
// with the failure text.
//
// Threads: everything runs on the GTK main thread except CommandReply, emit() and
// post_to_main_loop(), which may be used from any thread and never wait. A window and its
// callbacks are owned by the caller; replies and events that arrive after the window is gone
// are dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::platform::web_view {

struct WebAnswer {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

enum class WebOrigin { app, other };

// The answer to one invocation. Move-only; the first resolve or reject counts, later ones are
// ignored; dropping it unanswered rejects the call with "the command gave no answer".
class CommandReply {
 public:
  struct State;
  explicit CommandReply(std::unique_ptr<State> state);
  CommandReply(CommandReply&&) noexcept;
  CommandReply& operator=(CommandReply&&) noexcept;
  ~CommandReply();

  // `json` is the answer's JSON text ("null", "true", "{\"a\":1}").
  void resolve(std::string json);
  void reject(std::string text);

 private:
  void answer(std::string envelope);
  std::unique_ptr<State> state_;
};

struct WebCommand {
  std::string name;
  std::string args_json;  // a JSON object's text; "{}" when the page passed none
  std::string window_label;
};

struct WebViewOptions {
  std::string scheme = "lumaro";
  std::string host = "app";
  std::string window_label = "main";
  std::string title;
  int width = 1100;
  int height = 760;
  // The smallest inner size; 0 leaves it to the page.
  int min_width = 0;
  int min_height = 0;
  std::string global_name = "__LUMARO_SHELL__";
  std::vector<std::string> extra_scripts;
  // The pages' languages as tags, most wanted first (navigator.language is the first); none:
  // the web view's own, from the process locale. Set for every window of the process.
  std::vector<std::string> languages;
  // The answer for a path of the app's origin (path with any query, e.g. "/index.html?x").
  std::function<WebAnswer(std::string_view path)> serve;
  // Nothing to admit the command, else the refusal text.
  std::function<std::optional<std::string>(std::string_view command, std::string_view window_label, WebOrigin origin)>
      admit;
  std::function<void(WebCommand command, CommandReply reply)> dispatch;
  // Told of each refused navigation (its address).
  std::function<void(std::string_view uri)> navigation_refused;
  // The window's icon: RGBA pixels, 8 bits per channel, rows top to bottom; none: the toolkit's.
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
  // The window's close button: the window hides and this is called.
  std::function<void()> close_requested;
};

struct WebViewError {
  std::string message;
  std::string text() const { return message; }
};

// Opens the display for GTK once per process; an error when there is none.
[[nodiscard]] std::expected<void, WebViewError> init_web_view_toolkit();

// Runs `fn` on the GTK main loop, queued behind what was posted before; never waits.
void post_to_main_loop(std::function<void()> fn);

class WebViewWindow {
 public:
  struct Impl;
  // Main thread, after init_web_view_toolkit().
  [[nodiscard]] static std::expected<std::unique_ptr<WebViewWindow>, WebViewError> create(WebViewOptions options);
  ~WebViewWindow();
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  // Loads `path` of the app's origin.
  void load(std::string_view path = "/index.html");
  void show();
  void hide();
  // Restores the window from the minimised state.
  void unminimize();
  // Raises the window and gives it the keyboard focus.
  void focus();
  bool visible() const;
  std::string uri() const;

  // Delivers {event, payload} to the page's listeners of `event`; `payload_json` is JSON text.
  // Any thread; queued in order behind earlier events and replies.
  void emit(std::string event, std::string payload_json);

  // Runs `body` as the body of an async function in the page; `done` gets the JSON text of the
  // result or the error text.
  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done);
  // Saves the visible area as PNG; `done` gets an error text on failure.
  void snapshot(std::string png_path, std::function<void(std::optional<std::string> error)> done);

 private:
  explicit WebViewWindow(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumaro::platform::web_view
