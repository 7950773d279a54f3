/*
 * Exercises the desktop updater from version checks to the start of the installer, using temporary
 * folders, captured log lines and mostly a simulated launcher. The plain tests cover the parsers
 * and decision helpers that the install path builds on. The fixture tests put an update into the
 * shared state and call install_update, which writes the installer below updates/<version>, checks
 * it, hands it to the launcher and leaves a marker in the data folder. Another test covers the
 * other end of that marker, which the next start reads and deletes. Results, log lines and files
 * left behind are compared together, because a failed step must also leave the right state for the
 * next attempt.
 */
#include "lumaro/desktop/update_install.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lumaro/platform/elevated_start_sim.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"
#include "minisign_fixture.h"

namespace lumaro::desktop {
namespace {

namespace elevated = platform::elevated_start;
using test_support::LogLines;
using test_support::TempFolder;

// Reads in binary mode, so the comparison is byte for byte. A file that cannot be opened reads as
// an empty string, not as an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The version becomes both a folder name and part of the installer and log file names, so whatever
// passes here must be usable as a single path component.
TEST(UpdateVersionTest, FileNameVersions) {
  for (const char* good : {"1.2.3", "1.2.3-beta.1", "1.2.3+build5", "2.0.0-rc.1", "0.0.0"}) {
    EXPECT_TRUE(is_file_name_version(good)) << good;
  }
  // Three numeric parts are required, and a suffix must follow '-' or '+', which is why "1.2.3a"
  // fails while "1.2.3-beta.1" passes. A slash or backslash would split the name into further path
  // components.
  for (const char* bad : {"", "1.2", "1..3", "1.2.3a", "1.2.3.4", "2.0.0/x", "1.2.3\\x", "1.2.3 x", ".1.2", "-1.2.3"}) {
    EXPECT_FALSE(is_file_name_version(bad)) << bad;
  }
  // The form is valid, with letters after '-', so only the length of 66 characters can cause the
  // refusal.
  EXPECT_FALSE(is_file_name_version("1.2.3-" + std::string(60, 'a')));
}

TEST(UpdateMarkerTest, ParsesOnlyValidMarkers) {
  const UpdateMarker marker{"0.1.1", "0.1.2", 1700000000};
  EXPECT_EQ(parse_update_marker(update_marker_text(marker)), marker);
  // The parser takes keys in any order, trims spaces and '\r', and skips a line without '='. The
  // first value of a repeated key wins, so the later to=9.9.9 is ignored. The time is the largest
  // 64-bit unsigned value and must still be accepted.
  EXPECT_EQ(parse_update_marker(" to = 0.1.2 \r\nfrom=0.1.1\r\nnoise\nat=18446744073709551615\nto=9.9.9\n"),
            (UpdateMarker{"0.1.1", "0.1.2", 18446744073709551615u}));
  // In order: a time one above the 64-bit maximum, no time, a two-part version, a sign before the
  // number, an empty time, and a byte that is not valid UTF-8 after otherwise complete text.
  for (const char* bad : {"from=0.1.1\nto=0.1.2\nat=18446744073709551616\n", "from=0.1.1\nto=0.1.2\n",
                          "from=0.1\nto=0.1.2\nat=1\n", "from=0.1.1\nto=0.1.2\nat=+1\n", "from=0.1.1\nto=0.1.2\nat=\n",
                          "from=0.1.1\nto=0.1.2\nat=1\n\xff"}) {
    EXPECT_EQ(parse_update_marker(bad), std::nullopt) << bad;
  }
  // An unknown line is normally skipped, so the refusal here comes from size: 34 characters of
  // marker text plus 501 added ones make 535.
  EXPECT_EQ(parse_update_marker(update_marker_text(marker) + "#" + std::string(500, 'x')), std::nullopt);
}

// With 0.1.2 running, a marker whose target is 0.1.2 means the update worked, and one that targets
// 0.2.0 from 0.1.2 means it did not. A marker in which neither version is 0.1.2 is treated like
// garbage and gives the plain off view.
TEST(UpdateMarkerTest, CheckAtStartSetsTheViewAndDeletesTheMarker) {
  const struct {
    const char* marker;
    UpdateView view;
    bool installed;
  } cases[] = {
      {"from=0.1.1\nto=0.1.2\nat=5\n", UpdateUpdated{"0.1.2"}, true},
      {"from=0.1.2\nto=0.2.0\nat=5\n", UpdateNotInstalled{"0.2.0", ""}, false},
      {"from=0.0.9\nto=0.1.0\nat=5\n", UpdateOff{UpdateOffReason::NoKey}, false},
      {"garbage", UpdateOff{UpdateOffReason::NoKey}, false},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    std::ofstream(folder / "update-started.ini") << c.marker;
    LogLines log;
    std::vector<std::string> installed;
    // The callback must run only for a completed update, and it receives the version that was
    // replaced, not the running one.
    auto state = check_update_marker(folder.path(), "0.1.2", log.sink(),
                                     [&](std::string_view from) { installed.emplace_back(from); });
    UpdateView expected = c.view;
    // The expected log path lies in this case's temporary folder, so it cannot stand in the table
    // and is filled in here.
    if (auto* not_installed = std::get_if<UpdateNotInstalled>(&expected)) {
      not_installed->log = (folder / "updates" / "0.2.0" / "setup-0.2.0.log").string();
    }
    EXPECT_EQ(state->view(), expected) << c.marker;
    EXPECT_EQ(installed.size(), c.installed ? 1u : 0u);
    // The marker goes in each case, even when it cannot be parsed, so one outcome is not reported
    // again at the next start.
    EXPECT_FALSE(std::filesystem::exists(folder / "update-started.ini"));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The returned view may still show the outcome of the last update, but the final log line
    // tells that updating itself is off.
    EXPECT_EQ(lines.back(), "update: off (NoKey)");
    if (c.installed) {
      EXPECT_EQ(installed[0], "0.1.1");
      EXPECT_EQ(lines.front(), R"(update: from 0.1.1 to 0.1.2: Updated { version: "0.1.2" })");
    }
  }
  // Without a marker there is no outcome to report, so the off line is the only one logged. The
  // callback may be left out.
  TempFolder empty;
  LogLines log;
  EXPECT_EQ(check_update_marker(empty.path(), "0.1.2", log.sink())->view(), UpdateView(UpdateOff{}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"update: off (NoKey)"});
}

// Doubt counts as streaming: text that is not JSON, a missing otherSessions or one that is not an
// array all give true. False needs either no state at all or a complete state with an idle session
// and no others.
TEST(UpdateStreamTest, StreamIsOnFromTheLastState) {
  const struct {
    std::optional<std::string> state;
    bool on;
  } cases[] = {
      {std::nullopt, false},
      {"not json", true},
      {R"({"session":{"state":"idle"}})", true},
      {R"({"session":{"state":"idle"},"otherSessions":{}})", true},
      {R"({"session":{"state":"idle"},"otherSessions":[]})", false},
      {R"({"session":{"state":"streaming"},"otherSessions":[]})", true},
      {R"({"session":{"state":"failed"},"otherSessions":[{"state":"waiting"},{"state":"reconnecting"}]})", true},
      {R"({"session":null,"otherSessions":[{"state":"starting"}]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_is_on(c.state), c.on) << c.state.value_or("none");
}

// Arguments are quoted only when empty or when they hold white space or a quote. Backslashes are
// doubled only in front of a quote, so the one ending "C:\dir with space\" becomes two before the
// closing quote, while those in x\\y stay as they are.
TEST(UpdateCommandLineTest, JoinsAsWindowsReadsItBack) {
  EXPECT_EQ(elevated::join_command_line({"/SILENT", "/LOG=C:\\Data Dir\\setup.log"}), "/SILENT \"/LOG=C:\\Data Dir\\setup.log\"");
  EXPECT_EQ(elevated::join_command_line({"", "a\"b", "C:\\dir with space\\", "x\\\\y"}),
            "\"\" \"a\\\"b\" \"C:\\dir with space\\\\\" x\\\\y");
  // The round trip covers the awkward mixes: an empty argument, a backslash before a quote, a tab,
  // and a trailing backslash on an argument that needs no quotes.
  const std::vector<std::string> args{"", "a \\\"b\\", "tab\there", "plain\\"};
  EXPECT_EQ(elevated::split_command_line(elevated::join_command_line(args)), args);
}

TEST(UpdatePublisherTest, ThumbprintsAndVerdicts) {
  const std::string lower(40, 'a');
  const std::string upper(40, 'A');
  EXPECT_TRUE(accepted_publisher_thumbprints().empty());
  // Entries are trimmed and put in upper case, and only strings of 40 hexadecimal digits remain.
  // The number, the short "abc" and the 40 'g' characters are dropped without spoiling the valid
  // entry.
  EXPECT_EQ(accepted_publisher_thumbprints(R"({"windowsPublisherThumbprints":[" )" + lower +
                                           R"( ",7,"abc",")" + std::string(40, 'g') + R"("]})"),
            std::vector<std::string>{upper});
  EXPECT_TRUE(accepted_publisher_thumbprints(R"({"windowsPublisherThumbprints":"x"})").empty());
  EXPECT_TRUE(accepted_publisher_thumbprints("not json").empty());

  const std::vector<std::string> accepted{upper};
  // The lower-case thumbprint with a trailing '\r' must match the upper-case accepted one. A
  // trusted signature from another certificate is still refused, and so is a missing or unknown
  // answer.
  const struct {
    std::optional<std::string> answer;
    PublisherCheck verdict;
  } cases[] = {
      {"trusted " + lower + "\r", PublisherTrusted{}},
      {"trusted " + std::string(40, 'B'),
       PublisherRefused{"signed by " + std::string(40, 'B') + ", not by the publisher's certificate"}},
      {"not-trusted 0x800B0100 ", PublisherRefused{"Windows does not trust its signature (0x800B0100)"}},
      {std::nullopt, PublisherRefused{"the signature could not be checked (the setup helper did not answer)"}},
      {"what \"now\"", PublisherRefused{R"(unexpected answer from the setup helper: "what \"now\"")"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_verify_answer(accepted, c.answer), c.verdict);
  // With no accepted thumbprints the result is "not checked", even for the missing answer that is
  // refused above.
  EXPECT_EQ(parse_verify_answer({}, std::nullopt), PublisherCheck(PublisherNotChecked{}));
}

TEST(UpdatePublisherTest, AsksTheHelperBesideTheExecutable) {
  TempFolder folder;
  const auto helper = folder / "lumaro-setup.exe";
  // The script prints an empty line, the answer and one more line. The result must be the first
  // line that is not empty, with its leading spaces kept, and the echoed arguments show how the
  // helper is called.
  std::ofstream(helper) << "#!/bin/sh\necho\necho \"  $1 $2 $3\"\necho second\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  EXPECT_EQ(verify_installer_signature(folder / "lumaro", "/x/KIVO.exe"), "  verify-catalog --catalog /x/KIVO.exe");
  // Rewriting the existing file keeps its execute permission. The script sleeps for 30 seconds
  // against a limit of 200 ms, so the call must give up and return no answer.
  std::ofstream(helper) << "#!/bin/sh\nexec sleep 30\n";
  EXPECT_EQ(verify_installer_signature(folder / "lumaro", "/x", std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_EQ(verify_installer_signature(folder / "none" / "lumaro", "/x"), std::nullopt);
}

// Builds an installer with real state and files but a simulated launcher, a fixed clock and a
// signature check that just compares bytes. Tests replace single members to reach a particular
// failure.
class UpdateInstallTest : public ::testing::Test {
 protected:
  UpdateInstallTest() {
    installer_.state = std::make_shared<UpdateState>(UpdateOff{});
    installer_.data_folder = folder_.path();
    installer_.running_version = "0.1.2";
    installer_.log = log_.sink();
    installer_.launcher = launcher_;
    installer_.check_signature = [](std::string_view bytes, const PendingUpdate& update) -> std::expected<void, std::string> {
      if (bytes != update.installer) return std::unexpected(std::string("the bytes differ"));
      return {};
    };
    installer_.unix_now = [] { return std::int64_t{1700000000}; };
  }
  void pend(std::string version) { installer_.state->put_pending(PendingUpdate{"MZ installer", std::move(version), "sig"}); }

  TempFolder folder_;
  LogLines log_;
  std::shared_ptr<elevated::sim::SimElevatedLauncher> launcher_ = std::make_shared<elevated::sim::SimElevatedLauncher>();
  // Declared last so that it is destroyed first, while the log its sink comes from still exists.
  UpdateInstaller installer_;
};

TEST_F(UpdateInstallTest, StartsThePreparedInstallerAfterWritingTheMarker) {
  EXPECT_EQ(install_update(installer_), InstallResult(InstallNothingReady{}));
  pend("0.2.0");
  EXPECT_EQ(install_update(installer_), InstallResult(InstallStarted{}));
  const auto dir = folder_ / "updates" / "0.2.0";
  EXPECT_EQ(read_file(dir / "KIVO-0.2.0-x64.exe"), "MZ installer");
  EXPECT_EQ(read_file(folder_ / "update-started.ini"), "from=0.1.2\nto=0.2.0\nat=1700000000\n");
  ASSERT_EQ(launcher_->calls().size(), 1u);
  const auto call = launcher_->calls()[0];
  // The launcher gets a path to an open descriptor instead of the name in the updates folder,
  // while the working folder is still that of the version.
  EXPECT_TRUE(call.file.string().starts_with("/proc/self/fd/")) << call.file;
  EXPECT_EQ(call.parameters, "/SILENT /SUPPRESSMSGBOXES /NORESTART /LOG=" + (dir / "setup-0.2.0.log").string());
  EXPECT_EQ(call.folder, dir);
  EXPECT_FALSE(call.waited);
  EXPECT_EQ(install_update(installer_), InstallResult(InstallNothingReady{}));  // consumed
}

// Starts what it was given as a program would: reads the file while the start runs.
class ReadingLauncher final : public elevated::ElevatedLauncher {
 public:
  std::string started_bytes;
  // Installing is expected to use the start that does not wait, so this one only reports a
  // failure.
  elevated::HelperRun run_elevated_and_wait(const std::filesystem::path&, std::string_view,
                                            const std::filesystem::path&) override {
    return elevated::HelperFailed{"unused"};
  }
  elevated::ElevatedStart run_elevated(const std::filesystem::path& file, std::string_view,
                                       const std::filesystem::path&) override {
    // Read inside the call because the path names a descriptor, which is valid only as long as it
    // stays open.
    started_bytes = read_file(file);
    return elevated::ElevatedStarted{};
  }
};

TEST_F(UpdateInstallTest, TheCheckedBytesStartEvenWhenTheFileIsSwappedAfterTheCheck) {
  auto reading = std::make_shared<ReadingLauncher>();
  installer_.launcher = reading;
  const auto path = folder_ / "updates" / "0.2.0" / "KIVO-0.2.0-x64.exe";
  // The swap happens inside the check, the last moment at which the test can act between the
  // approval of the bytes and the start.
  installer_.check_signature = [&](std::string_view bytes, const PendingUpdate& update) -> std::expected<void, std::string> {
    if (bytes != update.installer) return std::unexpected(std::string("the bytes differ"));
    // Another program of the same user replaces the checked file, then writes into the new one.
    std::filesystem::remove(path);
    std::ofstream(path) << "MZ evil";
    return {};
  };
  pend("0.2.0");
  EXPECT_EQ(install_update(installer_), InstallResult(InstallStarted{}));
  // A start by file name would have read "MZ evil". The original bytes show that the start does
  // not depend on what the name now points to.
  EXPECT_EQ(reading->started_bytes, "MZ installer");
  // The log names the file in the updates folder, not the descriptor path, which would mean
  // nothing to a reader afterwards.
  EXPECT_TRUE(log_.has("update: starting " + path.string() + " /SILENT /SUPPRESSMSGBOXES /NORESTART /LOG=" +
                       (path.parent_path() / "setup-0.2.0.log").string()));
}

// The sealed copy is what a real start runs: a script installer writes to its log, a pipe the
// test waits on.
TEST_F(UpdateInstallTest, TheLinuxLauncherRunsTheSealedCopy) {
  installer_.launcher = elevated::linux_elevated_launcher();
  const auto folder = folder_ / "updates" / "0.2.0";
  std::filesystem::create_directories(folder);
  const auto log = folder / "setup-0.2.0.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // O_NONBLOCK lets the read end open before there is a writer. It must be open before the start,
  // or the script would block when it opens the pipe.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The script looks for the /LOG= argument and writes its own path, $0, to the file named there,
  // so one line proves both the argument and the path it was run from.
  installer_.state->put_pending(PendingUpdate{
      "#!/bin/sh\nfor a; do case \"$a\" in /LOG=*) echo \"ran $0\" > \"${a#/LOG=}\";; esac; done\n", "0.2.0", "sig"});
  EXPECT_EQ(install_update(installer_), InstallResult(InstallStarted{}));
  // The start returns without waiting for the script, so the test allows up to ten seconds for its
  // line.
  pollfd ready{reader, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the installer did not run";
  char line[256] = {};
  // One byte is held back so that the zero-filled buffer stays terminated.
  const ssize_t got = ::read(reader, line, sizeof line - 1);
  ::close(reader);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(std::string(line).starts_with("ran /proc/self/fd/")) << line;
}

// The launcher uses up one scripted outcome per start. A cancelled prompt counts as declined,
// another error as not started with its text, and the third call, with nothing scripted, succeeds.
TEST_F(UpdateInstallTest, DeclinedOrFailedStartKeepsTheUpdateAndDropsTheMarker) {
  pend("0.2.0");
  launcher_->script(elevated::failed_launch(elevated::ERROR_CANCELLED));
  launcher_->script(elevated::failed_launch(platform::win32::ERROR_ACCESS_DENIED, "denied"));
  EXPECT_EQ(install_update(installer_), InstallResult(InstallDeclined{}));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "update-started.ini"));
  EXPECT_EQ(install_update(installer_), InstallResult(InstallNotStarted{"denied"}));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "update-started.ini"));
  EXPECT_TRUE(log_.has("update: the administrator prompt was declined"));
  EXPECT_TRUE(log_.has("update: the installer did not start: denied"));
  EXPECT_EQ(install_update(installer_), InstallResult(InstallStarted{}));  // still pending
}

// A version that cannot be a file name would fail at each attempt, so it is dropped. Failures
// while preparing 0.3.0 keep it pending, which lets the later steps retry without adding it again.
TEST_F(UpdateInstallTest, RefusedVersionIsDroppedAndPreparationFailuresKeepIt) {
  pend("2.0.0/x");
  EXPECT_EQ(install_update(installer_), InstallResult(InstallRefusedVersion{}));
  EXPECT_TRUE(log_.has(R"(update: refused version "2.0.0/x": not a file name)"));
  EXPECT_EQ(install_update(installer_), InstallResult(InstallNothingReady{}));

  pend("0.3.0");
  const auto installer_path = folder_ / "updates" / "0.3.0" / "KIVO-0.3.0-x64.exe";
  std::filesystem::create_directories(installer_path);  // a folder in the installer's place
  const auto result = install_update(installer_);
  ASSERT_TRUE(std::holds_alternative<InstallNotPrepared>(result));
  EXPECT_EQ(install_answer(result), UpdateInstallAnswer::Failed);
  EXPECT_TRUE(log_.lines().back().starts_with("update: 0.3.0: cannot prepare " + installer_path.string() + ": "));
  EXPECT_TRUE(launcher_->calls().empty());
  // Clears the obstacle so that the next attempt gets past writing the file and reaches the
  // checks.
  std::filesystem::remove(installer_path);

  // A thumbprint in the accepted list turns the publisher check on. The helper's answer becomes
  // the reason, with "Authenticode: " in front.
  installer_.accepted = {std::string(40, 'A')};
  installer_.verify_publisher = [](const std::filesystem::path&) { return std::optional<std::string>("not-trusted 0x1"); };
  EXPECT_EQ(install_update(installer_),
            InstallResult(InstallNotPrepared{"Authenticode: Windows does not trust its signature (0x1)"}));
  // The publisher check is still set to fail, yet the reason is now the signature, which shows
  // that the signature is checked first.
  installer_.check_signature = [](std::string_view, const PendingUpdate&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("bad"));
  };
  EXPECT_EQ(install_update(installer_), InstallResult(InstallNotPrepared{"signature on the disk: bad"}));
  EXPECT_TRUE(launcher_->calls().empty());
}

TEST(UpdateFeedSignatureTest, NoKeyGivesNoCheckAndABadKeyRefusesEverything) {
  EXPECT_TRUE(UPDATE_PUBLIC_KEY.empty());
  EXPECT_FALSE(feed_signature_check());
  // A key that cannot be parsed still gives a callable check, which answers with an error even
  // though the bytes match the pending update. Without a key the function itself is empty.
  const auto bad = feed_signature_check("RWQ=");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad("MZ", PendingUpdate{"MZ", "0.2.0", "sig"}).error(),
            "the update key is not valid: the public key is not base64 of 42 bytes");
}

// The check is an empty function here, and calling it would throw. install_update must notice that
// and refuse, not skip the check.
TEST_F(UpdateInstallTest, TheProductsFeedCheckRefusesWithoutAKey) {
  installer_.check_signature = feed_signature_check();
  pend("0.2.0");
  EXPECT_EQ(install_update(installer_),
            InstallResult(InstallNotPrepared{"signature on the disk: no update feed is configured"}));
  EXPECT_TRUE(launcher_->calls().empty());
}

TEST_F(UpdateInstallTest, TheFeedCheckVerifiesTheInstallerOnTheDisk) {
  LM_SKIP_WITHOUT_MINISIGN();
  minisign_fixture::MinisignTool tool;
  installer_.check_signature = feed_signature_check(tool.make_key("feed"));
  const std::string bytes = "MZ installer";
  const std::string comment = "file:KIVO-0.2.0-x64.exe";
  // The signature covers the bytes plus "!", so it is well formed and made with the right key but
  // does not match the installer.
  installer_.state->put_pending(PendingUpdate{bytes, "0.2.0", tool.sign("feed", bytes + "!", comment)});
  EXPECT_EQ(install_update(installer_),
            InstallResult(InstallNotPrepared{"signature on the disk: the signature does not match the file"}));
  EXPECT_TRUE(log_.lines().back().ends_with(": signature on the disk: the signature does not match the file"));
  EXPECT_TRUE(launcher_->calls().empty());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "update-started.ini"));

  // Takes the place of the update that the failed check left pending, now with a signature over
  // the exact bytes.
  installer_.state->put_pending(PendingUpdate{bytes, "0.2.0", tool.sign("feed", bytes, comment)});
  EXPECT_EQ(install_update(installer_), InstallResult(InstallStarted{}));
  EXPECT_EQ(launcher_->calls().size(), 1u);
}

// While streaming, "button" waits for the disconnect and "tray" asks first, both without calling
// install. "confirmed" installs in spite of the stream. Names are case sensitive, so "Tray" is an
// error.
TEST_F(UpdateInstallTest, UpdateInstallCommandAnswers) {
  const std::optional<std::string> streaming = R"({"session":{"state":"streaming"},"otherSessions":[]})";
  int installs = 0;
  const auto install = [&] {
    ++installs;
    return install_update(installer_);
  };
  EXPECT_EQ(update_install("button", streaming, install), UpdateInstallAnswer::AfterDisconnect);
  EXPECT_EQ(update_install("tray", streaming, install), UpdateInstallAnswer::AskFirst);
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(update_install("confirmed", streaming, install), UpdateInstallAnswer::NothingReady);
  EXPECT_EQ(update_install("Tray", std::nullopt, install).error(), R"(unknown request "Tray")");
  pend("0.2.0");
  // The stream holds the waiting update back but does not use it up, so the next call without a
  // state can still start it.
  EXPECT_FALSE(install_waiting_update(installer_, streaming));
  EXPECT_TRUE(install_waiting_update(installer_, std::nullopt));
  EXPECT_EQ(update_install_answer_text(UpdateInstallAnswer::NothingReady), "nothingReady");
  installer_.state = nullptr;  // demo mode
  EXPECT_EQ(install_update(installer_), InstallResult(InstallNothingReady{}));
}

}  // namespace
}  // namespace lumaro::desktop
