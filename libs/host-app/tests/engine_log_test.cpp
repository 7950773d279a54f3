#include "lumaro/host_app/engine_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lumaro/host_app/file_helpers.h"
#include "lumaro/test_support/full_disk.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::host_app {
namespace {

using test_support::TempFolder;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

WallClock at_seconds(std::int64_t seconds) {
  return [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
}

TEST(UtcTimeTextTest, DatesAndTimesOfTheDay) {
  EXPECT_EQ(utc_time_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_time_text(86399), "1970-01-01T23:59:59Z");
  EXPECT_EQ(utc_time_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_time_text(253402300800), "9999-12-31T00:00:00Z");  // year 10000
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

TEST(EngineLogTest, LinesCarryTheTimeAndInvalidUtf8IsReplaced) {
  TempFolder folder;
  auto log = open_engine_log(folder / "logs" / "deep", at_seconds(86399));
  ASSERT_TRUE(log) << log.error().text();
  (*log)->write_line("app: started");
  (*log)->write_line("a\xffz\nb");
  EXPECT_EQ((*log)->path(), folder / "logs" / "deep" / "lumaro.log");
  EXPECT_EQ(read_all((*log)->path()),
            "1970-01-01T23:59:59Z app: started\n1970-01-01T23:59:59Z a\xEF\xBF\xBDz\nb\n");
}

TEST(EngineLogTest, OpeningAFileAtTheLimitMovesItAside) {
  const LogFileSpec spec{"t.log", "t.old.log", 100};
  for (const std::size_t size : {std::size_t{100}, std::size_t{99}}) {
    SCOPED_TRACE(size);
    TempFolder folder;
    std::ofstream(folder / "t.old.log") << "older";
    std::ofstream(folder / "t.log") << std::string(size, 'x');
    auto log = EngineLog::open(folder.path(), spec, at_seconds(0));
    ASSERT_TRUE(log);
    if (size == 100) {
      EXPECT_EQ(read_all(folder / "t.old.log"), std::string(100, 'x'));
      EXPECT_EQ(read_all(folder / "t.log"), "");
    } else {
      EXPECT_EQ(read_all(folder / "t.old.log"), "older");
      (*log)->write_line("y");  // 23 bytes past 99: rotates
      EXPECT_EQ(read_all(folder / "t.old.log"), std::string(99, 'x'));
    }
  }
}

TEST(EngineLogTest, TheThirdLineOfFortyBytesStartsAFreshFile) {
  TempFolder folder;
  auto log = EngineLog::open(folder.path(), {"t.log", "t.old.log", 100}, at_seconds(0));
  ASSERT_TRUE(log);
  const std::string text(18, 'a');  // 21 + 18 + 1 = 40 bytes a line
  for (int i = 0; i < 3; ++i) (*log)->write_line(text);
  const std::string line = "1970-01-01T00:00:00Z " + text + "\n";
  EXPECT_EQ(read_all(folder / "t.old.log"), line + line);
  EXPECT_EQ(read_all(folder / "t.log"), line);
  // A line longer than the limit gets a file of its own.
  (*log)->write_line(std::string(200, 'b'));
  EXPECT_EQ(read_all(folder / "t.old.log"), line);
  EXPECT_EQ(read_all(folder / "t.log").size(), 222u);
}

std::filesystem::perms perms_of(const std::filesystem::path& p) { return std::filesystem::status(p).permissions(); }
constexpr auto OWNER_RW = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Logs, settings and the instance lock are the user's alone, also where an older build left the
// log folder and its log open to others.
TEST(EngineLogTest, TheLogFolderAndFilesAreTheUsersAlone) {
  TempFolder folder;
  const auto logs = folder / "logs";
  std::filesystem::create_directories(logs);
  std::filesystem::permissions(logs, std::filesystem::perms(0755));
  std::ofstream(logs / "lumaro.log") << "older line\n";
  std::filesystem::permissions(logs / "lumaro.log", std::filesystem::perms(0644));
  auto log = open_engine_log(logs, at_seconds(0));
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_EQ(perms_of(logs), std::filesystem::perms::owner_all);
  EXPECT_EQ(perms_of(logs / "lumaro.log"), OWNER_RW);
  auto fresh = open_engine_log(folder / "new" / "logs", at_seconds(0));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(perms_of(folder / "new"), std::filesystem::perms::owner_all);
  EXPECT_EQ(perms_of((*fresh)->path()), OWNER_RW);

  ASSERT_TRUE(write_file_atomically(folder / "data" / "settings.ini", "paired"));
  EXPECT_EQ(perms_of(folder / "data"), std::filesystem::perms::owner_all);
  EXPECT_EQ(perms_of(folder / "data" / "settings.ini"), OWNER_RW);
  std::filesystem::permissions(folder / "data" / "settings.ini", std::filesystem::perms(0644));
  ASSERT_TRUE(write_file_atomically(folder / "data" / "settings.ini", "again"));
  EXPECT_EQ(perms_of(folder / "data" / "settings.ini"), OWNER_RW);
  ASSERT_TRUE(InstanceLock::acquire(folder / "data" / "instance.lock"));
  EXPECT_EQ(perms_of(folder / "data" / "instance.lock"), OWNER_RW);
}

TEST(EngineLogTest, AFolderThatIsAFileFailsTheOpen) {
  TempFolder folder;
  std::ofstream(folder / "plain") << "x";
  auto log = open_engine_log(folder / "plain");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().code, ENOTDIR);
}

TEST(InstanceLockTest, ASecondAcquireIsRefusedUntilTheFirstIsClosed) {
  TempFolder folder;
  const auto path = folder / "data" / "instance.lock";
  {
    auto first = InstanceLock::acquire(path);
    ASSERT_TRUE(first) << first.error().text();
    auto second = InstanceLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, InstanceLockError::Kind::AlreadyRunning);
    EXPECT_EQ(second.error().text(), "KIVO is already running");
    // Another process is refused as well.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(InstanceLock::acquire(path) ? 0 : 7);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
  }
  EXPECT_TRUE(InstanceLock::acquire(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(InstanceLockTest, AnyOtherFailureIsFailedWithTheSystemsText) {
  TempFolder folder;
  std::ofstream(folder / "file") << "x";
  auto lock = InstanceLock::acquire(folder / "file" / "instance.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, InstanceLockError::Kind::Failed);
  EXPECT_EQ(lock.error().text(), "cannot take the single-instance lock: " + IoError{ENOTDIR}.text());
}

TEST(WriteFileAtomicallyTest, MakesTheFolderAndReplacesTheTargetWhole) {
  TempFolder folder;
  const auto path = folder / "a" / "b" / "settings.ini";
  ASSERT_TRUE(write_file_atomically(path, "one"));
  ASSERT_TRUE(write_file_atomically(path, "two"));
  EXPECT_EQ(read_all(path), "two");
  EXPECT_FALSE(std::filesystem::exists(folder / "a" / "b" / "settings.ini.new"));
  // A target that cannot be replaced keeps its contents, and no temporary file stays.
  std::filesystem::create_directories(folder / "dir" / "inner");
  auto refused = write_file_atomically(folder / "dir", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::filesystem::exists(folder / "dir" / "inner"));
  EXPECT_FALSE(std::filesystem::exists(folder / "dir.new"));
}

TEST(WriteFileAtomicallyTest, AFullDiskLeavesTheOldFileAndNoTemporaryOne) {
  TempFolder folder;
  const auto path = folder / "settings.ini";
  ASSERT_TRUE(write_file_atomically(path, "old"));
  std::expected<void, IoError> written;
  {
    test_support::FullDisk full(4);
    written = write_file_atomically(path, "longer than four bytes");
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EFBIG);
  EXPECT_EQ(read_all(path), "old");
  EXPECT_FALSE(std::filesystem::exists(folder / "settings.ini.new"));
}

TEST(EngineLogTest, ALineThatDoesNotFitOnTheDiskIsDroppedWhole) {
  TempFolder folder;
  auto log = open_engine_log(folder.path(), at_seconds(0));
  ASSERT_TRUE(log) << log.error().text();
  (*log)->write_line("app: first");  // 32 bytes
  {
    test_support::FullDisk full(40);
    (*log)->write_line("app: cut after eight bytes");
    (*log)->write_line("app: nothing of this");
  }
  (*log)->write_line("app: room again");
  EXPECT_EQ(read_all((*log)->path()), "1970-01-01T00:00:00Z app: first\n1970-01-01T00:00:00Z app: room again\n");
}

TEST(EnvVarNonemptyTest, EmptyAndInvalidValuesAreAbsent) {
  ::setenv("LM_TEST_ENV_SET", "value", 1);
  ::setenv("LM_TEST_ENV_EMPTY", "", 1);
  ::setenv("LM_TEST_ENV_BAD", "a\xff", 1);
  ::unsetenv("LM_TEST_ENV_UNSET");
  EXPECT_EQ(env_var_nonempty("LM_TEST_ENV_SET"), "value");
  EXPECT_EQ(env_var_nonempty("LM_TEST_ENV_EMPTY"), std::nullopt);
  EXPECT_EQ(env_var_nonempty("LM_TEST_ENV_BAD"), std::nullopt);
  EXPECT_EQ(env_var_nonempty("LM_TEST_ENV_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace lumaro::host_app
