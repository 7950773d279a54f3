// The embedded page in the real web view under a private X server, with a stub dispatcher.
#include "lumaro/desktop/main_window.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lumaro/base/json.h"
#include "lumaro/desktop/commands.h"
#include "lumaro/test_support/web_view_display.h"

namespace lumaro::desktop {
namespace {

using platform::web_view::CommandReply;
using platform::web_view::WebCommand;

// One window and one loaded page serve the whole suite, so the state is static and carries over
// from test to test: recorded commands, refused navigations and changes made to the page all
// remain.
class MainWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving early keeps window_ null, which makes SetUp skip each test; a window that could not
    // be created ends the same way.
    if (!test_support::open_web_view_display()) return;
    context_ = new AppContext(build_app_context(command_names()));
    auto options = main_window_options(*context_, [](WebCommand c, CommandReply r) { stub(std::move(c), std::move(r)); });
    // Collects the refused addresses in order; the navigation test compares the full list.
    options.navigation_refused = [](std::string_view uri) { refused_.emplace_back(uri); };
    auto window = platform::web_view::WebViewWindow::create(std::move(options));
    if (!window) return;
    // Ownership passes to the static pointer, and TearDownTestSuite deletes the window.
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

  // The dispatcher of these tests: start loads, a late answer from another thread, the rest
  // not found.
  static void stub(WebCommand command, CommandReply reply) {
    // Recorded before the name is looked at, so seen() also finds commands that are rejected or
    // left unanswered below.
    commands_.push_back(command);
    if (command.name == "app_info") {
      reply.resolve(R"({"version":"0.1.2","os":"Linux","logDir":"/tmp","development":true})");
    } else if (command.name == "ui_settings") {
      reply.resolve(R"({"language":"en","introductionCompletedVersion":1000,"updateAutomatically":true,"shareUsageData":false})");
    } else if (command.name == "ready") {
      reply.resolve("[]");
    } else if (command.name == "get_state" || command.name == "update_state" || command.name == "account_state" ||
               command.name == "log_line" || command.name == "update_tray" || command.name == "start_at_sign_in") {
      // The page gets a boolean for start_at_sign_in; the other names in this branch carry no
      // value and answer null.
      reply.resolve(command.name == "start_at_sign_in" ? "false" : "null");
    } else if (command.name == "copy_text") {
      // Dropped unanswered.
    } else if (command.name == "open_log_folder") {
      // Deliberately not JSON, so that the test can check the error the page receives in its
      // place.
      reply.resolve("not json");
    } else if (command.name == "read_document") {
      // The reply moves into the thread, so it can be settled after stub has returned and away
      // from the main thread. Nothing joins the thread; the test waits for the answer in the page.
      std::thread([reply = std::move(reply)]() mutable { reply.resolve(R"("late answer")"); }).detach();
    } else {
      // Reached by commands that the page may call but that have no branch here, such as open_url.
      reply.reject(command_not_found_text(command.name));
    }
  }

  // The default args_part is empty and is found in any text, so the name alone decides. The search
  // covers the whole suite's commands, so a call from an earlier test counts as well.
  static bool seen(std::string_view name, std::string_view args_part = {}) {
    for (const auto& c : commands_)
      if (c.name == name && c.args_json.find(args_part) != std::string::npos) return true;
    return false;
  }

  // The JSON text of an async function body's result in the page.
  static std::string evaluate(const std::string& body) {
    // The outer optional separates "no answer yet" from an answer that is an error. The value is
    // JSON text, so a string result keeps its quotes, as in "EvalError" with the quotes included.
    std::optional<std::expected<std::string, std::string>> result;
    window_->evaluate(body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
    if (!test_support::run_main_loop_until([&] { return result.has_value(); })) return "<time-out>";
    return result->has_value() ? **result : "<error: " + result->error() + ">";
  }

  static inline AppContext* context_ = nullptr;
  static inline platform::web_view::WebViewWindow* window_ = nullptr;
  // Not cleared between tests. The wait for "ready" that opens each test therefore ends at once
  // after the first one, and still works when a test is run alone.
  static inline std::vector<WebCommand> commands_;
  static inline std::vector<std::string> refused_;
};

TEST_F(MainWindowTest, PageLoadsUnderItsPolicyAndSaysReady) {
  ASSERT_TRUE(test_support::run_main_loop_until([] { return seen("ready"); }));
  EXPECT_TRUE(seen("get_state"));
  EXPECT_TRUE(seen("app_info"));
  for (const auto& c : commands_) EXPECT_EQ(c.window_label, "main");
  EXPECT_EQ(window_->uri(), "lumaro://app/index.html");
  // The bundle ran (it drew into #root) while the policy keeps eval out.
  EXPECT_EQ(evaluate("return document.getElementById('root').childElementCount > 0;"), "true");
  // Under a content security policy that forbids it, eval throws an EvalError; the catch returns
  // its name, which tells this refusal from other failures.
  EXPECT_EQ(evaluate("try { eval('1'); return 'eval ran'; } catch (e) { return e.name; }"), R"("EvalError")");
  // A script of another origin is refused before any request is made. (The eval above reports
  // its own violation, possibly later: only the script's counts here.)
  EXPECT_EQ(evaluate("return await new Promise(resolve => {"
                     "  document.addEventListener('securitypolicyviolation', e => {"
                     "    if (e.blockedURI.endsWith('/other.js'))"
                     "      resolve(e.violatedDirective.startsWith('script-src') + ' ' + e.blockedURI);"
                     "  });"
                     "  const s = document.createElement('script');"
                     "  s.src = 'http://127.0.0.1:54321/other.js';"
                     "  document.head.append(s);"
                     "});"),
            R"("true http://127.0.0.1:54321/other.js")");
  // A missing function would show up as "undefined" in the joined text, so one comparison covers
  // all four parts of the API.
  EXPECT_EQ(evaluate("const a = window.__LUMARO_SHELL__; return [typeof a.core.invoke, typeof a.event.listen, "
                     "typeof a.notification.sendNotification, typeof a.updater.check].join();"),
            R"("function,function,function,function")");
}

TEST_F(MainWindowTest, ThePageConnectsToItsOwnOriginOnly) {
  ASSERT_TRUE(test_support::run_main_loop_until([] { return seen("ready"); }));
  // The IPC origins of other web views resolve to loopback servers (http://ipc.localhost is
  // 127.0.0.1:80); the policy refuses them before any request is made.
  EXPECT_EQ(evaluate("const blocked = [];"
                     "document.addEventListener('securitypolicyviolation', e => {"
                     "  if (e.violatedDirective.startsWith('connect-src')) blocked.push(e.blockedURI);"
                     "});"
                     "const own = await fetch('/index.html').then(r => r.status, e => String(e));"
                     "for (const url of ['http://ipc.localhost/log_line', 'ipc://localhost/log_line', 'http://127.0.0.1:54321/x'])"
                     "  await fetch(url, {method: 'POST', body: '{}'}).catch(() => {});"
                     "await new Promise(r => setTimeout(r, 200));"
                     "return own + ' ' + blocked.map(u => new URL(u).protocol + new URL(u).host).join(' ');"),
            R"("200 http:ipc.localhost ipc:localhost http:127.0.0.1:54321")");
}

TEST_F(MainWindowTest, CommandsAreCheckedAndAnswered) {
  ASSERT_TRUE(test_support::run_main_loop_until([] { return seen("ready"); }));
  // Both outcomes become a text with a prefix, so the promise does not reject and evaluate returns
  // a comparable string in either case.
  const std::string call = "return await window.__LUMARO_SHELL__.core.invoke(%s).then("
                           "v => 'ok ' + JSON.stringify(v), e => 'failed ' + String(e));";
  // Each pair holds the arguments of invoke as JavaScript source and the expected result as JSON
  // text. Quotes inside the result are therefore escaped: the answer "late answer" gives 'ok "late
  // answer"' in the page and "ok \"late answer\"" here. The ACL texts come from the check ahead of
  // the stub, while "open_url not found" is the stub's own rejection. The 5 fails because
  // arguments must be an object.
  const std::pair<std::string, std::string> cases[] = {
      {R"("plugin:window|close")", R"("failed Command plugin:window|close not allowed by ACL")"},
      {R"("plugin:event|emit", {event: "lm-state"})", R"("failed Command plugin:event|emit not allowed by ACL")"},
      {R"("plugin:notification|notify")", R"("failed Command plugin:notification|notify not allowed by ACL")"},
      {R"("no_such_command")", R"("failed Command no_such_command not allowed by ACL")"},
      {R"("open_url", {url: "https://example.com"})", R"("failed Command open_url not found")"},
      {R"("app_info")", R"("ok {\"version\":\"0.1.2\",\"os\":\"Linux\",\"logDir\":\"/tmp\",\"development\":true}")"},
      {R"("read_document", {name: "notice"})", R"("ok \"late answer\"")"},
      {R"("copy_text", {text: "x"})", R"("failed the command gave no answer")"},
      {R"("open_log_folder")", R"("failed the command gave an answer that is not JSON")"},
      {R"("app_info", 5)", R"("failed the command message is not readable")"},
  };
  for (const auto& [args, expected] : cases) {
    std::string body = call;
    body.replace(body.find("%s"), 2, args);
    EXPECT_EQ(evaluate(body), expected) << args;
  }
  // The page's object {name: "notice"} arrives at the dispatcher as compact JSON text.
  EXPECT_TRUE(seen("read_document", R"({"name":"notice"})"));
  // A command refused by the ACL must not reach the dispatcher at all; the error text in the page
  // would not prove that.
  EXPECT_FALSE(seen("plugin:window|close"));
}

TEST_F(MainWindowTest, EventsFromAnyThreadReachListeners) {
  ASSERT_TRUE(test_support::run_main_loop_until([] { return seen("ready"); }));
  // Constants end with the evaluated function body, so the stop function is kept on window for a
  // later call. The listener reports through log_line, which makes each event it hears visible in
  // commands_.
  EXPECT_EQ(evaluate("const api = window.__LUMARO_SHELL__;"
                     "window.stopTest = await api.event.listen('lm-test', e => api.core.invoke('log_line', "
                     "{line: 'got ' + e.event + ' ' + JSON.stringify(e.payload)}));"
                     "return typeof window.stopTest;"),
            R"("function")");
  std::thread([] { window_->emit("lm-test", R"({"n":1,"text":"</script>\u2028"})"); }).join();
  // The expected text has the real U+2028, since JSON.stringify does not escape it. The payload's
  // quotes are escaped because it now sits inside the "line" string of the command's arguments.
  ASSERT_TRUE(test_support::run_main_loop_until([] { return seen("log_line", "got lm-test {\\\"n\\\":1,\\\"text\\\":\\\"</script>\u2028\\\"}"); }))
      << commands_.back().name << " " << commands_.back().args_json;
  // Once stopped, a listener hears nothing; a later event to another listener proves the order.
  EXPECT_EQ(evaluate("window.stopTest(); const api = window.__LUMARO_SHELL__;"
                     "await api.event.listen('lm-other', () => api.core.invoke('log_line', {line: 'other'}));"
                     "return true;"),
            "true");
  // Sent before lm-other, so once the second listener has reported, this event would already have
  // been recorded if the stopped listener had heard it.
  window_->emit("lm-test", R"({"n":2})");
  window_->emit("lm-other", "null");
  ASSERT_TRUE(test_support::run_main_loop_until([] { return seen("log_line", R"("other")"); }));
  EXPECT_FALSE(seen("log_line", R"(\"n\":2)"));
}

TEST_F(MainWindowTest, AStatePushDrawsThePageAndASnapshotIsSaved) {
  ASSERT_TRUE(test_support::run_main_loop_until([] { return seen("ready"); }));
  // The page resolves once it shows the empty devices page that the pushed state asks for.
  std::optional<std::expected<std::string, std::string>> drawn;
  // Started before the state is sent, so that the observer is in place when the page changes. The
  // direct call of done() covers a page that shows the text already, which the observer alone
  // would miss.
  window_->evaluate("return await new Promise(resolve => {"
                    "  const done = () => document.body.innerText.includes('Connect your tablet or phone') && resolve(true);"
                    "  new MutationObserver(done).observe(document.body, {subtree: true, childList: true, characterData: true});"
                    "  done();"
                    "});",
                    [&](std::expected<std::string, std::string> r) { drawn = std::move(r); });
  const std::string state =
      R"({"hostName":"test-host","engine":{"state":"ready"},"session":{"state":"idle"},"devices":[],)"
      R"("inputAllowed":true,"paired":[]})";
  std::string payload;
  // A state travels as a JSON string that contains JSON, not as an object: {"a":1} is sent as
  // "{\"a\":1}".
  ASSERT_TRUE(base::append_json_string(payload, state));
  std::thread([&] { window_->emit("lm-state", payload); }).join();
  ASSERT_TRUE(test_support::run_main_loop_until([&] { return drawn.has_value(); }));
  EXPECT_EQ(*drawn, "true");

  std::filesystem::create_directories(LUMARO_TEST_ARTIFACTS);
  const std::string png = std::string(LUMARO_TEST_ARTIFACTS) + "/desktop-main-window.png";
  // An image left by an earlier run would otherwise satisfy the checks below even if nothing was
  // written now.
  std::filesystem::remove(png);
  // The outer optional is set when the callback has run; the inner one holds an error text, or
  // nothing on success.
  std::optional<std::optional<std::string>> saved;
  window_->snapshot(png, [&](std::optional<std::string> error) { saved = std::move(error); });
  ASSERT_TRUE(test_support::run_main_loop_until([&] { return saved.has_value(); }));
  ASSERT_FALSE(*saved) << **saved;
  std::ifstream file(png, std::ios::binary);
  // Zeroed, so a file shorter than eight bytes fails the comparison with the PNG signature.
  char magic[8] = {};
  file.read(magic, 8);
  EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(MainWindowTest, NavigationToOtherOriginsIsRefused) {
  ASSERT_TRUE(test_support::run_main_loop_until([] { return seen("ready"); }));
  // Refused before any request is made (the port is a closed loopback one).
  EXPECT_EQ(evaluate("location.href = 'http://127.0.0.1:54321/elsewhere'; return 1;"), "1");
  // The script returns before the navigation is decided, hence the wait. The exact count relies on
  // no earlier test in the suite having caused a refusal.
  ASSERT_TRUE(test_support::run_main_loop_until([] { return refused_.size() == 1; }));
  EXPECT_EQ(evaluate("const a = document.createElement('a'); a.href = 'lumaro://apps/index.html';"
                     "document.body.append(a); a.click(); a.remove(); return 1;"),
            "1");
  ASSERT_TRUE(test_support::run_main_loop_until([] { return refused_.size() == 2; }));
  EXPECT_EQ(refused_, (std::vector<std::string>{"http://127.0.0.1:54321/elsewhere", "lumaro://apps/index.html"}));
  // Both the window's address and the page's own location must be unchanged, which shows that the
  // page is still there and running.
  EXPECT_EQ(window_->uri(), "lumaro://app/index.html");
  EXPECT_EQ(evaluate("return location.href;"), R"("lumaro://app/index.html")");
}

}  // namespace
}  // namespace lumaro::desktop
