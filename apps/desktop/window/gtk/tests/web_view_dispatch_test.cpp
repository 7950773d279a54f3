// The command table behind the real web view under a private X server, with the app's window
// actions over the GTK window toolkit (its clipboard and "open").
#include "lumaro/desktop/web_view_dispatch.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "lumaro/desktop/app_window_actions.h"
#include "lumaro/desktop/gtk_desktop_actions.h"
#include "lumaro/desktop/gtk_window_toolkit.h"
#include "lumaro/desktop/main_window_control.h"
#include "lumaro/platform/tray_fake.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/test_support/web_view_display.h"

namespace lumaro::desktop {
namespace {

// The suite shares one Shell, toolkit and page. Commands go from the page through
// web_view_dispatch to the Shell, and events come back through AppWindowActions and the toolkit.
class WebViewDispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::open_web_view_display()) return;
    folder_ = new test_support::TempFolder("lm-web-dispatch");
    ShellConfig config;
    config.folders.logs = folder_->path() / "logs";
    config.exe_path = folder_->path() / "lumaro";
    auto services = std::make_shared<CommandServices>();
    services->shell = std::make_shared<Shell>(std::move(config));
    // Sent before the Shell has a window, so no page hears it; the first test reads it back with
    // get_state.
    services->shell->emit_state(R"({"hostName":"pc"})");
    // A borrowed pointer: after this function ends, the services captured by the dispatcher keep
    // the Shell alive.
    shell_ = services->shell.get();
    context_ = new AppContext(build_app_context(command_names()));
    toolkit_ = new GtkWindowToolkit(main_window_options(*context_, web_view_dispatch(services)),
                                    std::make_unique<platform::tray::FakeTrayShell>());
    if (!create_main_window(*toolkit_, true)) return;
    window_ = toolkit_->window(MAIN_WINDOW_LABEL);
    // Set after the window is made. The actions hold references to the toolkit and the notifier,
    // so both must outlive them.
    shell_->set_window(std::make_shared<AppWindowActions>(*toolkit_, notifier_, gtk_copy_text, gtk_open_target));
  }

  static void TearDownTestSuite() {
    // The window actions refer to the toolkit and must go before it is deleted. The Shell may go
    // with the toolkit too, since the dispatcher holds its services, so this call cannot come
    // later.
    if (shell_) shell_->set_window(nullptr);
    delete toolkit_;
    toolkit_ = nullptr;
    // The window belongs to the toolkit, so it is only forgotten here and not deleted.
    window_ = nullptr;
  }

  void SetUp() override {
    if (!window_) GTEST_SKIP() << "no display for the web view";
  }

  // Whether the page with its global API has loaded.
  static bool wait_for_page() {
    // Until the page's API exists, the script's own exception comes back as "rejected: ...", so
    // the question is repeated until the answer no longer starts with that.
    return test_support::run_main_loop_until([] { return invoke("get_state", "{}").find("rejected: ") != 0; });
  }

  // The page's answer to one invoke: its JSON, or "rejected: <text>".
  static std::string invoke(const std::string& name, const std::string& args) {
    // The arguments are pasted in as JavaScript source, so {id: 'usb:1'} is accepted although it
    // is not JSON.
    const std::string body = "try { return JSON.stringify(await window.__LUMARO_SHELL__.core.invoke('" + name +
                             "', " + args + ")); } catch (e) { return 'rejected: ' + String(e); }";
    std::optional<std::expected<std::string, std::string>> result;
    window_->evaluate(body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
    if (!test_support::run_main_loop_until([&] { return result.has_value(); })) return "<time-out>";
    if (!result->has_value()) return "<error: " + result->error() + ">";
    // The script returns JSON text as a string, and evaluate encodes that string once more. One
    // parse removes the outer layer, so "\"off\"" becomes "off" with its quotes; a result that is
    // not a string is returned as it came.
    auto text = base::parse_json(**result);
    return text && text->as_string() ? *text->as_string() : **result;
  }

  static inline test_support::TempFolder* folder_ = nullptr;
  static inline AppContext* context_ = nullptr;
  static inline GtkWindowToolkit* toolkit_ = nullptr;
  static inline platform::tray::FakeNotifier notifier_;
  static inline platform::web_view::WebViewWindow* window_ = nullptr;
  static inline Shell* shell_ = nullptr;
};

TEST_F(WebViewDispatchTest, ThePageGetsAnswersAndRefusals) {
  ASSERT_TRUE(wait_for_page());
  EXPECT_EQ(invoke("get_state", "{}"), R"("{\"hostName\":\"pc\"}")");
  EXPECT_EQ(invoke("connect", "{id: 'usb:1'}"), "false");
  EXPECT_EQ(invoke("update_check_now", "{}"), R"("off")");
  // Without its id the call is rejected, whereas a well-formed call above answers false; the next
  // check wants the missing argument named in the text.
  EXPECT_NE(invoke("connect", "{}").find("rejected: "), std::string::npos);
  EXPECT_NE(invoke("connect", "{}").find("id"), std::string::npos);
}

TEST_F(WebViewDispatchTest, StatesFromAnotherThreadReachThePageAndTextReachesTheClipboard) {
  ASSERT_TRUE(wait_for_page());
  std::optional<std::expected<std::string, std::string>> listening;
  window_->evaluate("window.stopState = await window.__LUMARO_SHELL__.event.listen('lm-state', "
                    "e => { window.gotState = e.payload; }); return true;",
                    [&](std::expected<std::string, std::string> r) { listening = std::move(r); });
  // The listener must be registered before the state is sent, or the event could pass unheard.
  ASSERT_TRUE(test_support::run_main_loop_until([&] { return listening.has_value(); }));
  std::thread([] { shell_->emit_state(R"({"hostName":"other"})"); }).join();
  // Polls the page; answers that arrive after the test are kept alive by the shared text.
  auto got = std::make_shared<std::string>();
  ASSERT_TRUE(test_support::run_main_loop_until([&] {
    window_->evaluate("return window.gotState ?? null;", [got](std::expected<std::string, std::string> r) {
      if (r && *r != "null") *got = *r;
    });
    return !got->empty();
  }));
  EXPECT_EQ(*got, R"("{\"hostName\":\"other\"}")");

  EXPECT_EQ(invoke("copy_text", "{text: 'copied words'}"), "true");
  // The text is a new string that the caller frees, or null when the clipboard holds none.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "copied words");
  g_free(text);
  // Accepts success and rejection alike; the check is only that notify gets an answer.
  EXPECT_NE(invoke("notify", "{title: 't', body: 'b'}"), "<time-out>");
}

}  // namespace
}  // namespace lumaro::desktop
