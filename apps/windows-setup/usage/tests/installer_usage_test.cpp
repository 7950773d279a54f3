/*
 * Checks how installer usage events are validated, printed, stored and sent, with the PC facts,
 * clock, random bytes and HTTP post replaced by functions in an InstallerUsageServices value. The
 * table test calls build_installer_event directly; the others go through run, which turns the
 * outcome of run_usage_event into one string to compare. The default post records each request in
 * a shared Posts and touches no network. Individual tests then change one field or function to
 * reach a case such as a missing folder, a swapped folder, a slow send or a local HTTPS server.
 */
#include "lumaro/windows_setup/installer_usage.h"

#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lumaro/platform/web_request.h"
#include "lumaro/test_support/local_http_server.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/usage_analytics/usage_files.h"
#include "lumaro/usage_analytics/usage_service.h"

namespace lumaro::windows_setup {
namespace {

namespace ua = usage_analytics;
using Kind = InstallerEventError::Kind;

const ua::UsageConfig config{"0123456789abcdef0123456789ABCDEF", ua::UsageRegion::eu};

// Shared between a test and the post function. The status is read at the time of each post, so a
// test can change the answer between two events without building new services.
struct Posts {
  std::vector<web_request::HttpRequest> seen;
  std::uint16_t status = 200;
};

// Passing no folder gives a PC without a machine folder. The config is always filled in, so a test
// for an unconfigured build has to reset it afterwards.
InstallerUsageServices services(std::optional<std::filesystem::path> folder, std::shared_ptr<Posts> posts) {
  InstallerUsageServices s;
  s.facts = [] { return SystemFacts{22631, ua::SecureBootState::on, ua::SmartAppControlState::evaluation}; };
  s.config = config;
  s.machine_folder = std::move(folder);
  s.now_ms = [] { return 1795737600000ull; };
  s.random = [] { return ua::UsageRandom{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}; };
  // The lambda holds its own shared_ptr, so Posts stays alive for as long as a copy of the
  // function does. The request is recorded before the answer is made, so a refused post counts as
  // seen too.
  s.post = [posts](const web_request::HttpRequest& r) -> web_request::HttpResult {
    posts->seen.push_back(r);
    return web_request::HttpResponse{posts->status, {'1'}};
  };
  s.wait_ms = 60000;  // the fake answers at once
  return s;
}

// Folds both outcomes into one string: the printed text on success, or "error: " and the error's
// text. Whatever was printed before an error is dropped.
std::string run(const InstallerUsageServices& s, std::string_view name, const EventProps& props, bool dry = false) {
  std::ostringstream out;
  auto done = run_usage_event(name, props, dry, s, out);
  return done ? out.str() : "error: " + done.error().text();
}

TEST(InstallerEvents, PropertiesAreCheckedAgainstTheEvent) {
  const SystemFacts facts{19045, ua::SecureBootState::off, ua::SmartAppControlState::on};
  struct Case {
    std::string name;
    EventProps props;
    std::optional<InstallerEventError> error;
  };
  // The order matters, because cases 1 and 6 are used again by index below. For seconds, "+7" is
  // accepted, while 4294967296 is one above the largest 32-bit unsigned value. With signed=maybe
  // alone, the missing upgrade is reported and not the bad value. A second result is refused as
  // not a property, and secure_boot is refused because that value comes from the facts.
  const Case cases[] = {
      {"setup_finished", {{"result", "completed"}, {"seconds", "42"}}, std::nullopt},
      {"setup_finished", {{"result", "completed"}, {"seconds", "+7"}}, std::nullopt},
      {"setup_finished", {{"result", "completed"}}, InstallerEventError{Kind::MissingProperty, "seconds"}},
      {"setup_finished", {{"result", "completed"}, {"seconds", "4294967296"}}, InstallerEventError{Kind::BadValue, "seconds"}},
      {"setup_finished", {{"result", "completed"}, {"seconds", "-1"}}, InstallerEventError{Kind::BadValue, "seconds"}},
      {"setup_finished", {{"result", "completed"}, {"seconds", "12s"}}, InstallerEventError{Kind::BadValue, "seconds"}},
      {"setup_started", {{"upgrade", "true"}, {"signed", "false"}, {"webview2_present", "true"}}, std::nullopt},
      {"setup_started", {{"upgrade", "true"}, {"signed", "false"}, {"webview2_present", "true"}, {"secure_boot", "on"}},
       InstallerEventError{Kind::NotAProperty, "secure_boot"}},
      {"setup_started", {{"signed", "maybe"}}, InstallerEventError{Kind::MissingProperty, "upgrade"}},
      {"setup_driver", {{"result", "ok"}}, InstallerEventError{Kind::BadValue, "result"}},
      {"setup_driver", {{"result", "failed"}, {"result", "installed"}}, InstallerEventError{Kind::NotAProperty, "result"}},
      {"setup_uninstalled", {{"x", "1"}}, InstallerEventError{Kind::NotAProperty, "x"}},
      {"app_opened", {}, InstallerEventError{Kind::NotAnInstallerEvent, "app_opened"}},
  };
  for (const Case& c : cases) {
    auto event = build_installer_event(c.name, c.props, facts);
    if (c.error) {
      // Stops the test on an unexpected success, since the next line reads error(), which exists
      // only on failure.
      ASSERT_FALSE(event) << c.name;
      EXPECT_EQ(event.error(), *c.error) << event.error().text();
    } else {
      // The text after << is evaluated only when the check fails, so error() is not read on a
      // built event.
      EXPECT_TRUE(event) << c.name << ": " << event.error().text();
    }
  }
  auto started = build_installer_event("setup_started", cases[6].props, facts);
  const auto& e = std::get<ua::SetupStarted>(*started);
  EXPECT_TRUE(e.upgrade && !e.signed_ && e.webview2_present);
  // The properties of case 6 hold no build number or security state; these three values can only
  // come from facts.
  EXPECT_EQ(e.windows_build, 19045u);
  EXPECT_EQ(e.secure_boot, ua::SecureBootState::off);
  EXPECT_EQ(e.smart_app_control, ua::SmartAppControlState::on);
  EXPECT_EQ(std::get<ua::SetupFinished>(*build_installer_event("setup_finished", cases[1].props, facts)).seconds, 7u);
  EXPECT_EQ(InstallerEventError({Kind::BadValue, "seconds"}).text(), "bad value for seconds");
  // The same number 2 is mapped differently by the two functions: unknown for one, a real state
  // for the other.
  EXPECT_EQ(secure_boot_from(2), ua::SecureBootState::unknown);
  EXPECT_EQ(smart_app_control_from(2), ua::SmartAppControlState::evaluation);
}

TEST(InstallerEvents, DryRunPrintsTheEventAndTouchesNothing) {
  auto posts = std::make_shared<Posts>();
  InstallerUsageServices s = services(std::nullopt, posts);
  // With the config gone as well as the folder, the test shows that a dry run needs neither of
  // them.
  s.config.reset();
  // The error code goes in as Code_52 and is expected in lower case in the printed event.
  std::string line = run(s, "setup_driver", {{"result", "failed"}, {"error", "Code_52"}}, true);
  EXPECT_TRUE(line.starts_with("[DRY] usage event setup_driver {")) << line;
  EXPECT_NE(line.find("\"error\":\"code_52\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"app\":\"installer\""), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("}\n"));
  EXPECT_TRUE(posts->seen.empty());
  // A dry run still checks the properties, so a missing one is an error and not a printed event.
  EXPECT_EQ(run(s, "setup_driver", {}, true), "error: missing property: result");
}

// The steps build on each other: the id made by setup_started is needed by the later events, and
// the counts of posts run on through the test.
TEST(InstallerEvents, MachineFolderDecidesWhatIsSent) {
  test_support::TempFolder temp("lm-usage");
  const auto folder = temp.path() / "LumaroApp";
  auto posts = std::make_shared<Posts>();
  InstallerUsageServices s = services(folder, posts);

  // Uninstalling on a PC without an id does not create one just to report the removal;
  // setup_started below does create it.
  EXPECT_EQ(run(s, "setup_uninstalled", {}), "[INFO] no usage id on this PC: usage event setup_uninstalled not sent\n");
  EXPECT_EQ(run(s, "setup_started", {{"upgrade", "false"}, {"signed", "true"}, {"webview2_present", "true"}}),
            "[OK] usage event setup_started sent\n");
  auto id = ua::read_usage_file(folder / "usage-id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  // One post only: the uninstall event above sent nothing. The check is fatal because the next
  // line indexes the first request.
  ASSERT_EQ(posts->seen.size(), 1u);
  EXPECT_EQ(posts->seen[0].url, ua::track_url(ua::UsageRegion::eu));

  posts->status = 503;
  EXPECT_EQ(run(s, "setup_finished", {{"result", "failed"}, {"seconds", "3"}}),
            "[WARN] usage event setup_finished not taken (HTTP 503)\n");

  ASSERT_TRUE(ua::write_usage_file(folder / "usage-off", ""));
  EXPECT_EQ(run(s, "setup_finished", {{"result", "failed"}, {"seconds", "3"}}),
            "[INFO] usage data is turned off on this PC: nothing sent\n");
  // The two posts are setup_started and the one answered with 503; the event after the opt-out
  // added none.
  EXPECT_EQ(posts->seen.size(), 2u);
  // The uninstall clears both the id and the opt-out marker, even though usage data is turned off
  // at this point.
  run(s, "setup_uninstalled", {});
  EXPECT_FALSE(ua::usage_file_present(folder / "usage-id"));
  EXPECT_FALSE(ua::usage_file_present(folder / "usage-off"));

  // A link in place of the folder: nothing is read or written there.
  const auto elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The real folder has to go first, because a link cannot be created under a name that is taken.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory_symlink(elsewhere, folder);
  EXPECT_EQ(run(s, "setup_started", {{"upgrade", "false"}, {"signed", "true"}, {"webview2_present", "true"}}),
            "[WARN] " + folder.string() + " is a link or junction: usage event setup_started not sent\n");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  s.machine_folder.reset();
  EXPECT_EQ(run(s, "setup_uninstalled", {}), "[WARN] no ProgramData folder: usage event setup_uninstalled not sent\n");
  // The folder is still missing here, so the expected text also fixes the order of the checks: the
  // config comes before the folder.
  s.config.reset();
  EXPECT_EQ(run(s, "setup_uninstalled", {}), "[INFO] usage data is not configured in this build: nothing sent\n");
}

TEST(InstallerEvents, AFolderSwappedForALinkAfterItWasOpenedIsNotFollowed) {
  test_support::TempFolder temp("lm-usage");
  const auto folder = temp.path() / "LumaroApp";
  const auto moved = temp.path() / "moved";
  const auto elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(elsewhere);
  auto posts = std::make_shared<Posts>();
  InstallerUsageServices s = services(folder, posts);
  // The send's random bytes (the second call) come after the folder was opened and checked.
  auto calls = std::make_shared<int>(0);
  // The counter sits behind a shared_ptr, so copies of this function count together. On the second
  // call the folder is renamed and a link to another place takes its name, while the event is
  // still being handled.
  s.random = [calls, folder, moved, elsewhere] {
    if (++*calls == 2) {
      std::filesystem::rename(folder, moved);
      std::filesystem::create_directory_symlink(elsewhere, folder);
    }
    return std::optional(ua::UsageRandom{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  };
  EXPECT_EQ(run(s, "setup_started", {{"upgrade", "false"}, {"signed", "true"}, {"webview2_present", "true"}}),
            "[OK] usage event setup_started sent\n");
  // The id must be in the renamed folder and nothing may have arrived through the link. Work that
  // looked the path up again after the swap would have landed in elsewhere.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(std::filesystem::exists(moved / "usage-id"));
}

TEST(InstallerEvents, ASendThatOutlivesTheWaitIsKnownToBeRunning) {
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the post function, which then blocks until the test sets
  // the promise.
  auto released = release->get_future().share();
  InstallerUsageServices s = services(std::nullopt, std::make_shared<Posts>());
  s.post = [released](const web_request::HttpRequest&) -> web_request::HttpResult {
    released.wait();
    return web_request::HttpResponse{200, {'1'}};
  };
  // The post cannot finish before the release, so this short wait is certain to run out first.
  s.wait_ms = 20;
  test_support::TempFolder temp("lm-usage-slow");
  s.machine_folder = temp.path() / "LumaroApp";
  EXPECT_EQ(run(s, "setup_started", {{"upgrade", "false"}, {"signed", "true"}, {"webview2_present", "true"}}),
            "[WARN] usage event setup_started not sent within 3 s\n");
  EXPECT_TRUE(usage_send_outstanding());
  release->set_value();
  // The blocked send ends on its own time after the release, so the test polls for up to 1000
  // times 10 ms, about 10 seconds. The state is read without arguments and is therefore not tied
  // to this test's services; leaving a send running could disturb later tests.
  for (int i = 0; i < 1000 && usage_send_outstanding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(usage_send_outstanding());
}

TEST(InstallerEvents, SendsOverHttpsToTheLocalService) {
  test_support::LocalHttpServer server;
  server.script("/track", test_support::HttpReply::text(200, "1"));
  test_support::TempFolder temp("lm-usage");
  InstallerUsageServices s = services(temp.path() / "LumaroApp", std::make_shared<Posts>());
  // Cuts the scheme and host off the real URL and puts the local server's base in front, so the
  // path and body stay as the program made them. The local server's CA file is passed along for
  // its certificate.
  s.post = [&server](const web_request::HttpRequest& request) {
    web_request::HttpRequest local = request;
    const std::string service = "https://" + std::string(ua::analytics_host(ua::UsageRegion::eu));
    local.url = server.base_url() + local.url.substr(service.size());
    return platform::web_request::https_post(local, 2000, false, {server.ca_file()});
  };
  EXPECT_EQ(run(s, "setup_finished", {{"result", "completed"}, {"seconds", "42"}}),
            "[OK] usage event setup_finished sent\n");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_NE(requests[0].body.find("setup_finished"), std::string::npos);
  // This is the URL-encoded form of "seconds":42, which shows that the value is sent as a number,
  // without quotes.
  EXPECT_NE(requests[0].body.find("%22seconds%22%3A42"), std::string::npos) << requests[0].body;
}

}  // namespace
}  // namespace lumaro::windows_setup
