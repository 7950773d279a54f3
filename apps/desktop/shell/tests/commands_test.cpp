/*
 * Runs commands by name with JSON arguments and checks the answer or error together with what
 * reached the engine, window or account service. The fixture builds a real Shell over a temporary
 * folder; a test sets further members of services before it runs a command, and members left unset
 * lead to fixed answers. Answers can come from another thread, so run blocks on a future, and
 * effects that may follow an answer are read through the waiting methods of the fakes. The log
 * clock stands at the epoch, which lets whole log lines be compared.
 */
#include "lumaro/desktop/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "lumaro/test_support/temp_folder.h"
#include "shell_fakes.h"

namespace lumaro::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::FakeEngine;
using test::FakeWindow;

using Answer = std::expected<std::string, std::string>;

// Records the lengths of long values instead of the values, which shows whether a limit was
// applied before the call. Each method that fails gives a different code, so the answer tells
// which one ran.
class FakeAccount final : public AccountService {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> view_json() override { return "{\"signedIn\":false}"; }
  std::optional<SignInError> send_sign_in_link(std::string_view email, std::string_view title, std::string_view,
                                               std::string_view) override {
    // Only the size of the title is kept: a title of 600 letters is recorded as 500 once the
    // command has cut it.
    calls.push_back("link " + std::string(email) + " " + std::to_string(title.size()));
    return std::nullopt;
  }
  void cancel_link() override { calls.push_back("cancel"); }
  void sign_out() override { calls.push_back("sign_out"); }
  std::optional<SignInError> sign_in_with_password(std::string_view email, std::string_view password) override {
    calls.push_back("password " + std::to_string(email.size()) + " " + std::to_string(password.size()));
    return SignInError::wrongPassword;
  }
  std::optional<SignInError> send_password_reset(std::string_view) override { return SignInError::network; }
  std::optional<SignInError> start_link() override { return std::nullopt; }
  std::optional<SignInError> confirm_link() override { return SignInError::unknown; }
  std::optional<LinkError> approve_code(std::string_view code) override {
    calls.push_back("code " + std::to_string(code.size()));
    return LinkError::codeUsed;
  }
  std::optional<bool> test_approve(std::string_view) override { return std::nullopt; }
  std::optional<LinkError> sign_out_others() override { return LinkError::error; }
};

// A DesktopAccount whose service is running.
class StartedAccount final : public DesktopAccount {
 public:
  explicit StartedAccount(std::shared_ptr<AccountService> service) : service_(std::move(service)) {}
  std::shared_ptr<AccountService> service() override { return service_; }
  void start(const AccountStartContext&) override {}

 private:
  std::shared_ptr<AccountService> service_;
};

struct CommandsFixture : ::testing::Test {
  test_support::TempFolder folder{"lm-commands"};
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  // Shared with the engine, so the list stays readable after the Shell has taken over or dropped
  // the engine.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  // Declared after folder and window because its initialiser reads both, and members are
  // initialised in the order of their declaration.
  CommandServices services = [&] {
    CommandServices s;
    s.shell = std::make_shared<Shell>(test::test_config(folder.path(), window));
    return s;
  }();

  // Runs a command and waits for its answer (task commands answer from their own thread).
  Answer run(std::string_view name, std::string_view args = "{}") {
    // Shared ownership keeps the promise alive until the answering thread has finished set_value,
    // even if run has already returned. A second answer to the same command would make set_value
    // throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    // The name has to be a known one. A declined command gives no answer, and the get below would
    // then wait without end, since this function still holds the promise.
    EXPECT_TRUE(dispatch_command(services, name, args, [promise](Answer a) { promise->set_value(std::move(a)); }))
        << name;
    return future.get();
  }
  // Gives an empty string when the log file does not exist yet.
  std::string shell_log() {
    std::ifstream in(folder.path() / "logs" / "desktop-shell.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A null result means that the Shell kept the engine; otherwise it hands the engine back. A
  // failed ASSERT leaves only this helper, and the test itself goes on.
  void install() { ASSERT_EQ(services.shell->install_engine(std::make_unique<FakeEngine>(calls)), nullptr); }
};

TEST_F(CommandsFixture, UnknownNamesAreDeclinedWithoutAnAnswer) {
  // Names have to match exactly: another case or a trailing blank is enough to be declined.
  for (std::string_view name : {"Connect", "connect ", "", "plugin:event|listen"}) {
    bool answered = false;
    EXPECT_FALSE(dispatch_command(services, name, "{}", [&](Answer) { answered = true; })) << name;
    EXPECT_FALSE(answered);
  }
}

TEST_F(CommandsFixture, DeviceCommandsReachTheEngineWithTheirArguments) {
  // Here call is the line FakeEngine records, with flags written as 1 or 0, and answer is the JSON
  // text the command gives back. So "allowed":false is expected as "allow_input 0" with the answer
  // "null".
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string call;
    std::string answer;
  };
  // The first case carries an additional member, "extra", which is ignored: the engine sees only
  // "connect usb:1".
  const Case cases[] = {
      {"connect", R"({"id":"usb:1","extra":3})", "connect usb:1", "true"},
      {"disconnect", "{}", "disconnect", "null"},
      {"disconnect_device", R"({"id":"forget:a"})", "disconnect_device forget:a", "true"},
      {"refresh", "{}", "refresh", "null"},
      {"allow_input", R"({"allowed":false})", "allow_input 0", "null"},
      {"pair_new_device", "{}", "pair_new_device", "null"},
      {"cancel_pairing", "{}", "cancel_pairing", "null"},
      {"forget", R"({"id":"forget:a"})", "forget forget:a", "true"},
      {"choose_orientation", R"({"id":"k","orientation":"portrait","remember":true})",
       "choose_orientation k portrait 1", "true"},
      {"set_device_orientation", R"({"id":"a","setting":"ask"})", "set_device_orientation a ask", "true"},
      {"turn_device", R"({"id":"a","orientation":"landscape"})", "turn_device a landscape", "true"},
      {"set_follow_rotation", R"({"id":"a","follow":true})", "set_follow_rotation a 1", "true"},
      {"set_nickname", R"({"id":"a","nickname":"Tab"})", "set_nickname a Tab", "true"},
      {"set_favorite", R"({"id":"a","favorite":false})", "set_favorite a 0", "true"},
      {"set_device_video", R"({"id":"a","value":"hevc"})", "set_device_video a hevc", "true"},
      {"set_device_frame_rate", R"({"id":"a","value":"30"})", "set_device_frame_rate a 30", "true"},
  };
  // Without an engine: false or null, and nothing called.
  for (const Case& c : cases) EXPECT_EQ(run(c.name, c.args), c.answer == "true" ? "false" : "null") << c.name;
  // Installed only now, because the loop above needs the slot empty.
  install();
  for (const Case& c : cases) {
    // Emptied for each case, so that the check below proves exactly one call per command and
    // nothing left over from the one before.
    calls->clear();
    EXPECT_EQ(run(c.name, c.args), c.answer) << c.name;
    EXPECT_THAT(*calls, ElementsAre(c.call)) << c.name;
  }
}

TEST_F(CommandsFixture, MissingOrMistypedArgumentsAreRefusedBeforeAnyCall) {
  // With an engine in place, the empty call list further down proves that the refusal came first,
  // and not that there was nowhere to send the call.
  install();
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string_view key;
  };
  // Values are not converted: the text "true" does not pass for a flag, nor a number for a text.
  // An optional argument such as turn may be missing, but a value of the wrong type is still
  // refused.
  const Case cases[] = {
      {"connect", "{}", "id"},
      {"connect", R"({"id":5})", "id"},
      {"set_favorite", R"({"id":"a","favorite":"true"})", "favorite"},
      {"update_tray", R"({"tooltip":"t","open":"o","disconnect":"d","disconnectEnabled":true})", "quit"},
      {"update_tray", R"({"tooltip":"t","open":"o","disconnect":"d","disconnectEnabled":true,"quit":"q","turn":1})",
       "turn"},
      {"save_ui_settings", R"({"settings":"x"})", "settings"},
  };
  for (const Case& c : cases) {
    Answer answer = run(c.name, c.args);
    ASSERT_FALSE(answer) << c.name;
    // The error has to name both the command and the argument at fault.
    EXPECT_THAT(answer.error(), HasSubstr(std::string(c.name))) << c.args;
    EXPECT_THAT(answer.error(), HasSubstr(std::string(c.key))) << c.args;
  }
  EXPECT_TRUE(calls->empty());
  // For the optional words null counts the same as leaving them out, as the next call does.
  EXPECT_EQ(run("update_tray", R"({"tooltip":"t","open":"o","disconnect":"d","disconnectEnabled":true,"quit":"q",)"
                               R"("turn":null,"turnId":null,"turnTo":null,"update":null})"),
            "null");
  EXPECT_EQ(run("update_tray", R"({"tooltip":"t","open":"o","disconnect":"d","disconnectEnabled":true,"quit":"q"})"),
            "null");
  EXPECT_EQ(services.shell->tray_words().tooltip, "t");
}

TEST_F(CommandsFixture, GetStateAnswersTheLastStateAsText) {
  // Before the first state there is nothing to give, and the answer is a bare null.
  EXPECT_EQ(run("get_state"), "null");
  services.shell->emit_state(R"({"hostName":"pc"})");
  // The state travels as a JSON string that itself holds JSON, hence the escaped quotes; the
  // receiver has to parse twice.
  EXPECT_EQ(run("get_state"), R"("{\"hostName\":\"pc\"}")");
}

TEST_F(CommandsFixture, ReadyAnswersTheHeldNotificationsOnce) {
  (void)services.shell->hold_notification(R"({"kind":"paired"})");
  // The first ready takes the held texts out, so the second finds none. Each text is an element of
  // type string, not a nested object.
  EXPECT_EQ(run("ready"), R"(["{\"kind\":\"paired\"}"])");
  EXPECT_EQ(run("ready"), "[]");
  // Both calls are logged with their own count, 1 and then 0.
  const std::string log = shell_log();
  EXPECT_THAT(log, HasSubstr("(1 notification(s) held for it)\n"));
  EXPECT_THAT(log, HasSubstr("(0 notification(s) held for it)\n"));
  EXPECT_THAT(log, HasSubstr("ui: page ready "));
  // No prompt was waiting, so ready leaves the window alone.
  EXPECT_EQ(window->shown(), 0);
}

TEST_F(CommandsFixture, ReadyShowsTheWindowWhenAPromptWaited) {
  host_app::AppState state;
  // emplace creates the optional pairing and returns a reference to it. A pairing code counts as a
  // prompt that needs the user.
  state.pairing.emplace().code = "123456";
  services.shell->publish(state);
  // The prompt is not a held notification: the list is empty, and the waiting prompt shows only in
  // the window being brought up.
  EXPECT_EQ(run("ready"), "[]");
  EXPECT_EQ(window->shown(), 1);
}

TEST_F(CommandsFixture, OpenUrlAcceptsOnlyHttpsLinks) {
  EXPECT_EQ(run("open_url", R"({"url":"http://example.com"})"), "false");
  // The log line gives the reason for the refusal but does not repeat the address.
  EXPECT_EQ(shell_log(), "1970-01-01T00:00:00Z ui: open_url refused an address that is not an https:// link\n");
  EXPECT_EQ(run("open_url", R"({"url":"https://example.com/a"})"), "true");
  // Waits, as the opening may come after the answer. The method returns the first target ever
  // opened, so this also proves that the http address did not get through.
  EXPECT_EQ(window->wait_opened(), "https://example.com/a");
}

TEST_F(CommandsFixture, OpenLogFolderMakesTheFolderAndAFailedOpenIsLogged) {
  auto engine = std::make_unique<FakeEngine>(calls);
  // Taken before the move. Moving the unique_ptr does not move the engine itself, so the reference
  // stays valid while the Shell keeps it.
  FakeEngine& fake = *engine;
  ASSERT_EQ(services.shell->install_engine(std::move(engine)), nullptr);
  window->fail_open = true;
  // The answer is null even though the opening fails; the failure shows only in the log.
  EXPECT_EQ(run("open_log_folder"), "null");
  EXPECT_EQ(window->wait_opened(), (folder.path() / "logs").string());
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "logs"));
  // The log line can arrive after the answer, so the list is read only once the call has been
  // made. With an engine installed the line goes to it and not to the shell's file.
  fake.wait_for_calls(1);
  EXPECT_THAT(*calls, ElementsAre("log ui: cannot open the log folder: no handler"));
}

TEST_F(CommandsFixture, CopyTextRefusesMoreThanOneMebibyte) {
  // The limit is inclusive: a text of exactly CLIPBOARD_LIMIT bytes is copied, and one byte more
  // is refused.
  EXPECT_EQ(run("copy_text", R"({"text":")" + std::string(CLIPBOARD_LIMIT, 'a') + "\"}"), "true");
  EXPECT_EQ(run("copy_text", R"({"text":")" + std::string(CLIPBOARD_LIMIT + 1, 'a') + "\"}"), "false");
  // The longer text was stopped before the window saw it, so only one copy is recorded.
  EXPECT_EQ(window->copied().size(), 1u);
  EXPECT_EQ(shell_log(),
            "1970-01-01T00:00:00Z ui: cannot copy to the clipboard: the text is longer than 1048576 bytes\n");
}

TEST_F(CommandsFixture, NotifyAndLogLine) {
  // The fake records the notification before it fails, so the attempt still shows as "T|B" while
  // the reason goes to the log.
  window->fail_notify = true;
  EXPECT_EQ(run("notify", R"({"title":"T","body":"B"})"), "null");
  // The line is cleaned before it is written: the tab becomes a blank, the outer blanks go, and
  // "ui: " is put in front.
  EXPECT_EQ(run("log_line", R"({"line":" hi\tthere "})"), "null");
  EXPECT_THAT(window->notified(), ElementsAre("T|B"));
  EXPECT_EQ(shell_log(), "1970-01-01T00:00:00Z ui: cannot show a notification: no service\n"
                         "1970-01-01T00:00:00Z ui: hi there\n");
}

TEST_F(CommandsFixture, ReadDocumentRefusesUnknownNames) {
  Answer answer = run("read_document", R"({"name":"license"})");
  // An unknown name is an error that repeats the name, unlike the parts below that answer with a
  // plain word.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no document named \"license\"");
}

TEST_F(CommandsFixture, PartsThatAreNotSetUpGiveTheirPlainAnswers) {
  // Only services.shell is set in this test. The commands still answer instead of being refused,
  // and the answers are JSON: words come in quotes, while null and false do not.
  EXPECT_EQ(run("update_check_now"), "\"off\"");
  EXPECT_EQ(run("update_state"), "null");
  EXPECT_EQ(run("update_install", R"({"from":"button"})"), "\"nothingReady\"");
  EXPECT_EQ(run("repair"), "\"missing\"");
  EXPECT_EQ(run("bind_usb_device", R"({"id":"usb:1"})"), "\"missing\"");
  EXPECT_EQ(run("start_at_sign_in"), "false");
  EXPECT_EQ(run("set_start_at_sign_in", R"({"enabled":true})"), "false");
  EXPECT_EQ(run("save_ui_settings", R"({"settings":{}})"), "false");
  EXPECT_EQ(run("account_state"), "null");
  EXPECT_EQ(run("account_test_approve"), "false");
  for (std::string_view name : {"account_start_link", "account_confirm_link", "account_sign_out_others"})
    EXPECT_EQ(run(name), "\"notConfigured\"") << name;
  EXPECT_EQ(run("account_approve_code", R"({"code":"1"})"), "\"notConfigured\"");
  EXPECT_EQ(run("account_sign_out"), "null");
}

TEST_F(CommandsFixture, TaskBodiesGetTheirArguments) {
  // One function serves both commands, and the flag tells bind from unbind. Its text is returned
  // as a quoted JSON string.
  services.cable_setup = [](std::string_view id, bool bind) {
    return std::string(bind ? "bind " : "unbind ") + std::string(id);
  };
  services.repair = [] { return std::string("restartNeeded"); };
  EXPECT_EQ(run("bind_usb_device", R"({"id":"usb:1"})"), "\"bind usb:1\"");
  EXPECT_EQ(run("unbind_usb_device", R"({"id":"usb:2"})"), "\"unbind usb:2\"");
  EXPECT_EQ(run("repair"), "\"restartNeeded\"");
  // The missing id is refused although cable_setup is set and would take any text.
  EXPECT_FALSE(run("unbind_usb_device"));
}

TEST_F(CommandsFixture, ATaskBodyThatThrowsIsRefused) {
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void. The text of a std::exception becomes part of the error.
  services.repair = []() -> std::string { throw std::runtime_error("helper gone"); };
  Answer answer = run("repair");
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), HasSubstr("helper gone"));
  // A thrown value that is not a std::exception has no text to pass on, so a fixed sentence with
  // the command's name takes its place.
  services.repair = []() -> std::string { throw 42; };
  answer = run("repair");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "command repair ended without an answer");
}

// A save reaches the crash reporter's switch, which can wait for a send in flight: the dispatch
// returns first, and the answer follows.
TEST_F(CommandsFixture, ASaveThatWaitsAnswersAfterTheDispatchReturned) {
  std::promise<void> release;
  // A shared_future can be captured by copy, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  services.save_ui_settings = [](const base::JsonValue&) -> std::expected<SettingsSave, std::string> {
    return SettingsSave{true, true, false};
  };
  services.share_usage_data = [released](bool) { released.wait(); };
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  // If the dispatch itself waited for the switch, this call would not return, because release is
  // set only further down.
  ASSERT_TRUE(dispatch_command(services, "save_ui_settings", R"({"settings":{}})",
                               [&answered](Answer a) { answered.set_value(std::move(a)); }));
  // The timeout is the wanted outcome: the answer must still be outstanding while the switch is
  // blocked.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(answer.get(), "true");
}

TEST_F(CommandsFixture, SavedSettingsTurnTheSwitchesWheneverWritten) {
  SettingsSave save;
  std::vector<bool> shared;
  // Captures save by reference, so each run sees the values assigned just before it.
  services.save_ui_settings = [&](const base::JsonValue&) -> std::expected<SettingsSave, std::string> {
    return save;
  };
  services.share_usage_data = [&](bool share) { shared.push_back(share); };
  EXPECT_EQ(run("save_ui_settings", R"({"settings":[1,2,3,4]})"), "false");
  // Without a written save the sharing switch is not touched.
  EXPECT_TRUE(shared.empty());
  save = {.written = true, .whole = true, .share = true};
  EXPECT_EQ(run("save_ui_settings", R"({"settings":{}})"), "true");
  // Written without its language: the sharing choice still holds, the answer says not whole.
  save = {.written = true, .whole = false, .share = false};
  EXPECT_EQ(run("save_ui_settings", R"({"settings":{}})"), "false");
  // Both written saves passed on their share value, in order: true from the first and false from
  // the second, although the second was answered with "false".
  EXPECT_THAT(shared, ElementsAre(true, false));
}

TEST_F(CommandsFixture, LeastFormsLogWhatABuildWithoutTheServicesSays) {
  // No engine is installed in this test, so these lines end up in the shell's own file, where they
  // can be compared.
  base::LineSink log = [this](std::string_view line) { services.shell->log(line); };
  UsageInputs usage_inputs;
  usage_inputs.share_usage_data = false;
  usage_inputs.hooks.log = log;
  CrashInputs crash_inputs;
  crash_inputs.hooks.log = log;
  auto usage = unconfigured_usage(usage_inputs);
  auto crash = unconfigured_crash_reporting(crash_inputs);
  usage->start();
  crash->start(true);
  auto switches = usage_switches(usage, crash);
  // Sharing starts out as off, so this call changes nothing and logs nothing. The next one logs
  // "turned on", and the repeated true is silent again: three calls, one line.
  switches(false);
  switches(true);
  switches(true);
  EXPECT_EQ(shell_log(), "1970-01-01T00:00:00Z usage: not configured in this build: nothing is sent\n"
                         "1970-01-01T00:00:00Z crash reporting: off (not configured in this build)\n"
                         "1970-01-01T00:00:00Z usage: sharing anonymous usage data turned on\n");
  // An account that is not configured answers the same as having no account object at all.
  services.account = unconfigured_account({});
  EXPECT_EQ(run("account_state"), "null");
  EXPECT_EQ(run("account_start_link"), "\"notConfigured\"");
  EXPECT_EQ(run("account_test_approve"), "false");
}

TEST_F(CommandsFixture, AccountChecksComeBeforeTheService) {
  auto account = std::make_shared<FakeAccount>();
  services.account = std::make_shared<StartedAccount>(account);
  // These sizes sit exactly on the limits: an address of 508 letters and a password of 4096 still
  // reach the service, and one letter more of either does not.
  const std::string email508(508, 'e');
  const std::string pw = std::string(4096, 'p');
  EXPECT_EQ(run("account_sign_in_password", R"({"email":")" + email508 + R"(","password":")" + pw + "\"}"),
            "\"wrongPassword\"");
  EXPECT_EQ(run("account_sign_in_password", R"({"email":")" + email508 + "e\",\"password\":\"x\"}"),
            "\"invalidEmail\"");
  // The fake also answers wrongPassword, so the answer alone does not show that this call was
  // stopped. The single password entry in the final list does.
  EXPECT_EQ(run("account_sign_in_password", R"({"email":"a","password":")" + pw + "p\"}"), "\"wrongPassword\"");
  // A code of 200 digits is passed on and gets the service's codeUsed; with 201 the command
  // answers wrongCode itself.
  EXPECT_EQ(run("account_approve_code", R"({"code":")" + std::string(200, '1') + "\"}"), "\"codeUsed\"");
  EXPECT_EQ(run("account_approve_code", R"({"code":")" + std::string(201, '1') + "\"}"), "\"wrongCode\"");
  // An overlong title is not refused but cut, here from 600 letters to 500.
  EXPECT_EQ(run("account_send_link", R"({"email":"a@b","title":")" + std::string(600, 't') +
                                         R"(","done":"d","refused":"r"})"),
            "\"ok\"");
  EXPECT_EQ(run("account_password_reset", R"({"email":"a@b"})"), "\"network\"");
  EXPECT_EQ(run("account_confirm_link"), "\"unknown\"");
  EXPECT_EQ(run("account_sign_out_others"), "\"error\"");
  // The service's JSON is passed on as an object, not wrapped in a string as get_state does.
  EXPECT_EQ(run("account_state"), R"({"signedIn":false})");
  // Refused calls leave no entry. The password reset, the link confirmation and signing out others
  // are not recorded by the fake, so they are checked by their answers alone.
  EXPECT_THAT(account->calls, ElementsAre("password 508 4096", "code 200", "link a@b 500"));
}

}  // namespace
}  // namespace lumaro::desktop
