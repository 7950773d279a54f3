// The web view's command channel under a private X server: a command is admitted by the origin
// of the frame that sent it, and the pages take the languages the window was given.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumaro/platform/web_view.h"
#include "lumaro/test_support/web_view_display.h"

// fontconfig and JavaScriptCore keep process-wide caches that they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace lumaro::platform::web_view {
namespace {

// What a frame's page tries: the handler itself when its world has one, and the channel's
// request event with a forged origin; each outcome goes to the top page.
constexpr std::string_view FRAME_SCRIPT = R"(<script>
const name = location.pathname.slice(1, -5);
const report = what => parent.postMessage(name + ' ' + what, '*');
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumaro;
if (handler) {
  handler.postMessage(JSON.stringify({origin: 'lumaro://app', cmd: name + '_direct', args: {}}))
    .then(t => report('direct ' + t), e => report('direct failed'));
} else {
  report('direct none');
}
document.addEventListener('lumaro-shell-reply', e => report('channel ' + JSON.parse(e.detail).text));
document.dispatchEvent(new CustomEvent('lumaro-shell-request', {detail: JSON.stringify(
  {id: 1, origin: 'lumaro://app', cmd: name + '_channel', args: {}})}));
</script>)";

struct Admitted {
  std::string command;
  WebOrigin origin;
};

class WebViewFramesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::open_web_view_display()) return;
    WebViewOptions options;
    options.languages = {"de-DE", "en"};
    options.serve = [](std::string_view path) {
      std::string body;
      if (path == "/index.html") {
        body = "<!doctype html><script>window.reports = []; addEventListener('message', e => reports.push(e.data));"
               "</script><iframe src=\"/same.html\"></iframe>"
               "<iframe sandbox=\"allow-scripts\" src=\"/sandboxed.html\"></iframe>";
      } else {
        body = "<!doctype html>" + std::string(FRAME_SCRIPT);
      }
      return WebAnswer{200, "text/html", {}, std::vector<std::uint8_t>(body.begin(), body.end())};
    };
    options.admit = [](std::string_view command, std::string_view, WebOrigin origin) -> std::optional<std::string> {
      admitted_.push_back({std::string(command), origin});
      return std::nullopt;
    };
    options.dispatch = [](WebCommand command, CommandReply reply) {
      dispatched_.push_back(command.name);
      reply.resolve("\"done\"");
    };
    auto window = WebViewWindow::create(std::move(options));
    if (!window) return;
    window_ = window->release();
    window_->show();
    window_->load();
  }

  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }

  void SetUp() override {
    if (!window_) GTEST_SKIP() << "no display for the web view";
  }

  // The JSON text of an async function body's result in the page; a run that the page's loading
  // cuts short is made again.
  static std::string evaluate(const std::string& body) {
    for (int attempt = 0;; ++attempt) {
      std::optional<std::expected<std::string, std::string>> result;
      window_->evaluate(body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
      if (!test_support::run_main_loop_until([&] { return result.has_value(); })) return "<time-out>";
      if (result->has_value()) return **result;
      if (attempt == 20) return "<error: " + result->error() + ">";
      test_support::run_main_loop_until([] { return false; }, std::chrono::seconds(1));
    }
  }

  static bool was_dispatched(std::string_view name) {
    return std::ranges::find(dispatched_, name) != dispatched_.end();
  }

  static inline WebViewWindow* window_ = nullptr;
  static inline std::vector<Admitted> admitted_;
  static inline std::vector<std::string> dispatched_;
};

TEST_F(WebViewFramesTest, ACommandIsAdmittedByTheOriginOfTheFrameThatSentIt) {
  // Both frames report both of their tries.
  const std::string reports = evaluate(
      "for (let i = 0; i < 500 && window.reports?.length !== 4; ++i) await new Promise(r => setTimeout(r, 20));"
      "return (window.reports ?? []).slice().sort().join('\\n');");
  EXPECT_EQ(reports,
            "\"same channel {\\\"ok\\\":\\\"done\\\"}\\n"
            "same direct none\\n"
            "sandboxed channel {\\\"error\\\":\\\"Command sandboxed_channel not allowed by ACL\\\"}\\n"
            "sandboxed direct none\"");
  // The top frame's own invoke.
  EXPECT_EQ(evaluate("return await window.__LUMARO_SHELL__.core.invoke('top');"), "\"done\"");
  EXPECT_TRUE(was_dispatched("top"));
  EXPECT_TRUE(was_dispatched("same_channel"));
  EXPECT_FALSE(was_dispatched("sandboxed_channel"));
  EXPECT_FALSE(was_dispatched("sandboxed_direct"));
  EXPECT_FALSE(was_dispatched("same_direct"));
  for (const auto& a : admitted_) EXPECT_EQ(a.origin, WebOrigin::app) << a.command;
  // No page script reaches the channel's handler, not even the top frame's.
  EXPECT_EQ(evaluate("return typeof window.webkit?.messageHandlers?.lumaro;"), "\"undefined\"");
}

TEST_F(WebViewFramesTest, PagesTakeTheWindowsLanguages) {
  EXPECT_EQ(evaluate("return navigator.language.toLowerCase();"), "\"de-de\"");
}

}  // namespace
}  // namespace lumaro::platform::web_view
