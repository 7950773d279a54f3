/*
 * Tests crash reporting across processes and inside the test process. The death tests run a child
 * program that fails in a chosen way, with a local HTTPS server as the endpoint and a temporary
 * data folder that successive runs share; they then examine the child's output, the pending crash
 * file and the requests received. The other tests build DesktopCrashReporting directly and look at
 * its log lines, its scrubber and the state it keeps.
 */
#include "lumaro/desktop/desktop_crash.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lumaro/base/json.h"
#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/local_http_server.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

using J = base::JsonValue;
using test_support::run_child;

// The event item of an envelope body.
J envelope_event(const std::string& body) {
  // The event is the third line, after the envelope's and the item's headers. For "H\nI\nE\n" the
  // newlines are at 1, 3 and 5, so one character from position 4 is taken: "E". Without a closing
  // newline the length becomes huge and the view runs to the end of the body.
  const auto first = body.find('\n');
  const auto second = body.find('\n', first + 1);
  const auto end = body.find('\n', second + 1);
  auto event = base::parse_json(std::string_view(body).substr(second + 1, end - second - 1));
  return event ? *event : J();
}

// Needs an event whose exception.values has at least one entry. The result points into event,
// which must outlive it.
const J& first_exception(const J& event) { return (*event.find("exception")->find("values")->as_array())[0]; }

// Each test gets a new folder and server, and both live through all its child runs, so a later run
// can find what an earlier one left behind.
class DesktopCrashDeath : public ::testing::Test {
 protected:
  // The key "pubkey" and the project 42 in the endpoint come back in the request's auth header and
  // target. The mode picks how the child ends, and the version tells one run's reports from
  // another's.
  test_support::ChildResult child(const std::string& mode, const std::string& version) {
    return run_child(LM_DESKTOP_CRASH_CHILD,
                     {mode, folder.path().string(), "https://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/42",
                      server.ca_file(), version},
                     {std::string(test_support::CHILD_WITHOUT_SANITIZER_SIGNALS), "USERNAME=crashuser"});
  }
  std::filesystem::path pending() const { return folder / "crash-pending.bin"; }

  test_support::TempFolder folder{"lm-desktop-crash"};
  test_support::LocalHttpServer server;
};

TEST_F(DesktopCrashDeath, TheNextStartReportsANativeCrashOnce) {
  // Crashes as 0.1.1 and restarts as 0.1.2. The report must then carry 0.1.1 as its release, while
  // the client name in the auth header shows 0.1.2, the run that sent it.
  const auto crashed = child("segv", "0.1.1");
  EXPECT_NE(crashed.exit_code, 0);
  EXPECT_TRUE(crashed.output.starts_with("crash reporting: on\nfault at 0x")) << crashed.output;
  ASSERT_TRUE(std::filesystem::exists(pending()));
  EXPECT_EQ(std::filesystem::file_size(pending()), 4616u);
  // The crashing run sends nothing itself; it only leaves the file for the next start.
  EXPECT_TRUE(server.requests().empty());

  const auto next = child("start", "0.1.2");
  EXPECT_EQ(next.exit_code, 0);
  // The whole output can be compared because the child destroys its crash object before it exits,
  // which waits for the report in flight.
  EXPECT_EQ(next.output,
            "crash reporting: on\n"
            "crash reporting: the last run ended in a native crash; reporting it\n"
            "crash reporting: a report was sent\n");
  EXPECT_FALSE(std::filesystem::exists(pending()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/42/envelope/");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(requests[0].header("X-Sentry-Auth"), "Sentry sentry_key=pubkey, sentry_version=7, sentry_client=kivo/0.1.2");
  const J event = envelope_event(requests[0].body);
  EXPECT_EQ(*event.find("release")->as_string(), "kivo@0.1.1");  // the crashed run's
  const J& exception = first_exception(event);
  EXPECT_EQ(*exception.find("type")->as_string(), "SIGSEGV");
  // A native crash has no message, so the value gives module and offset. Only the part before the
  // offset's digits is compared.
  EXPECT_TRUE(exception.find("value")->as_string()->starts_with("native crash in lm_desktop_crash_child+0x"))
      << exception.compact();
  EXPECT_EQ(event.find("contexts")->compact(), R"({"os":{"name":"Windows","version":"10.0.22631"}})");
  EXPECT_FALSE(event.find("debug_meta")->find("images")->as_array()->empty());

  // Reported once: a third start finds nothing.
  EXPECT_EQ(child("start", "0.1.2").output, "crash reporting: on\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DesktopCrashDeath, APanicIsReportedAtOnceAndScrubbed) {
  const auto panicked = child("panic", "0.1.2");
  // An exception that nobody catches ends in std::terminate, which aborts the process.
  EXPECT_EQ(panicked.signal, SIGABRT);
  // One run is enough here: unlike the native crash, a panic is sent by the failing process before
  // it dies.
  ASSERT_EQ(server.requests().size(), 1u);
  const J event = envelope_event(server.requests()[0].body);
  EXPECT_EQ(*event.find("level")->as_string(), "fatal");
  EXPECT_EQ(*event.find("release")->as_string(), "kivo@0.1.2");
  EXPECT_EQ(*event.find("environment")->as_string(), "testers");
  const J& exception = first_exception(event);
  EXPECT_EQ(*exception.find("type")->as_string(), "panic");
  EXPECT_EQ(exception.find("mechanism")->compact(), R"({"type":"panic","handled":false})");
  // The computer's name is scrubbed; the program's main thread has no name of the tree's.
  EXPECT_EQ(*exception.find("value")->as_string(), "the <computer> engine broke") << exception.compact();
  EXPECT_FALSE(exception.find("stacktrace")->find("frames")->as_array()->empty());
  // The abort after the panic leaves no second report for the next start.
  EXPECT_FALSE(std::filesystem::exists(pending()));
}

TEST_F(DesktopCrashDeath, AnInvariantPanicNamesItsPlaceAndThread) {
  const auto panicked = child("invariant", "0.1.2");
  EXPECT_EQ(panicked.signal, SIGABRT);
  ASSERT_EQ(server.requests().size(), 1u);
  const J event = envelope_event(server.requests()[0].body);
  const J& exception = first_exception(event);
  EXPECT_EQ(*exception.find("type")->as_string(), "panic");
  const std::string value = *exception.find("value")->as_string();
  // The value is put together from the scrubbed message, the place in the source and the thread's
  // name. The line number after "desktop_crash_child.cpp:" is left unchecked, so the child may be
  // edited freely.
  EXPECT_TRUE(value.starts_with("the <computer> invariant broke (at ")) << value;
  EXPECT_NE(value.find("desktop_crash_child.cpp:"), std::string::npos) << value;
  EXPECT_TRUE(value.ends_with(") [thread crash-engine]")) << value;
  EXPECT_FALSE(std::filesystem::exists(pending()));
}

TEST(DesktopCrash, ThisBuildReportsNothing) {
  test_support::TempFolder folder("lm-desktop-crash");
  test_support::LogLines log;
  CrashInputs inputs;
  inputs.data_folder = folder.path();
  inputs.hooks.log = log.sink();
  // debug_build is passed as false, so the missing configuration is the reason that gets logged,
  // however the test itself was built. Start and both configure calls together must log just one
  // line.
  DesktopCrashReporting crash(inputs, CrashBuild{crash_report::EMBEDDED_CRASH_CONFIG, false});
  crash.start(true);
  crash.configure(false);
  crash.configure(true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"crash reporting: off (not configured in this build)"}));
  // The reverse case: an endpoint is configured, but the debug build alone keeps reporting off.
  DesktopCrashReporting debug(inputs, CrashBuild{R"({"sentryDsn": "https://k@h.example/1"})", true});
  debug.start(true);
  EXPECT_EQ(log.lines().back(), "crash reporting: off (a debug build never sends)");
}

TEST(DesktopCrash, TheUsersNameStaysAUserName) {
  ::setenv("USERNAME", "alice", 1);
  CrashInputs inputs;
  inputs.scrubber_names = {"WORKBOX", "workbox.corp.example"};  // the computer's names
  // Must be built after USERNAME is set, because the constructor collects the names to scrub.
  DesktopCrashReporting crash(inputs, CrashBuild{});
  // The long computer name has to be replaced as a whole; replacing the short one inside it would
  // leave "<computer>.corp.example".
  EXPECT_EQ(crash_report::scrub_text(*crash.scrubber(), "alice on workbox.corp.example (WORKBOX)"),
            "<user> on <computer> (<computer>)");
  ::unsetenv("USERNAME");
}

TEST(DesktopCrash, StatesTeachTheScrubberAndAreKeptScrubbed) {
  CrashInputs inputs;
  DesktopCrashReporting crash(inputs, CrashBuild{});
  // The note repeats names from the other fields and writes the code without its space, so "123
  // 456" must also be recognised as "123456".
  const J state = J::object({{"hostName", "studio-pc"},
                             {"pairing", J::object({{"forDevice", "Maria's Tab"}, {"code", "123 456"}})},
                             {"devices", J::array({J::object({{"name", "Pixel-9"}, {"nickname", "kitchen"}})})},
                             {"note", "paired Pixel-9 with code 123456 on studio-pc"}});
  crash.on_state(state);
  // This text was never part of the state, which shows that the names stay with the scrubber.
  EXPECT_EQ(crash_report::scrub_text(*crash.scrubber(), "Maria's Tab on studio-pc asked 123 456"),
            "<device> on <computer> asked <code>");
  const J kept = crash.ui_state();
  EXPECT_EQ(*kept.find("note")->as_string(), "paired <device> with code <code> on <computer>");
  EXPECT_EQ(*kept.find("devices")->as_array()->at(0).find("nickname")->as_string(), "<device>");
}

}  // namespace
}  // namespace lumaro::desktop
