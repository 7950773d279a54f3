/*
 * Exercises a store that keeps one protected blob in one file, working on real files, threads and
 * forked processes. Tests save, load or set aside through short-lived stores that share nothing
 * but the path, so what passes between calls has to go through the disk. The protection key lives
 * in a folder named by an environment variable, which must be set before the first save. The
 * failure tests pin down exact error texts and check that the old file survives a failed save. The
 * last tests cover the lock: nested use on one thread, exclusion of others, and read-change-save
 * cycles.
 */
#include "lumaro/platform/dpapi_file_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/test_support/temp_folder.h"

namespace lumaro::platform::protected_data {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

base::ByteView view(std::string_view s) { return base::as_bytes(s); }
std::string str(base::ByteView b) { return std::string(b.begin(), b.end()); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A temporary folder per test, with the user's protection key kept inside it.
class DpapiFileStoreTest : public ::testing::Test {
 protected:
  // Neither folder named here is created, so the first save has to make both the data folder and
  // the key.
  void SetUp() override {
    ::setenv("LM_USER_KEY_DIR", (root_ / "user-key").c_str(), 1);
    target_ = root_ / "data" / "host-keys.bin";
  }
  void TearDown() override { ::unsetenv("LM_USER_KEY_DIR"); }

  // Built afresh from the current target_ on each call, so a test can change target_ and the next
  // store() follows it.
  DpapiFileStore store(std::string_view label = HOST_KEYS_ENTROPY_LABEL) { return DpapiFileStore(target_, label); }

  test_support::TempFolder root_{"lm-store"};
  fs::path target_;
};

TEST_F(DpapiFileStoreTest, LoadOfAMissingFileOrFolderIsNoBlobAndTouchesNothing) {
  auto loaded = store().load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(loaded->has_value());
  // The parent folder never existed, so a lock file or folder made by load() would show up here.
  EXPECT_FALSE(fs::exists(target_.parent_path()));
}

TEST_F(DpapiFileStoreTest, SaveCreatesTheFolderChainAndLeavesOneProtectedFile) {
  target_ = root_ / "a" / "b" / "host-keys.bin";
  ASSERT_TRUE(store().save(view("LMKR plain")));
  auto loaded = store().load();
  // There are two layers to check: the outer result says whether the read worked, the inner
  // optional whether there was a blob. Hence the double dereference below.
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(str(**loaded), "LMKR plain");

  std::string on_disk = read_file(target_);
  EXPECT_EQ(on_disk.find("LMKR"), std::string::npos);
  // The plain text is 10 bytes, so the file must be 55.
  EXPECT_EQ(on_disk.size(), std::string("LMKR plain").size() + 45);  // one sealed blob, nothing more
  EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "host-keys.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store().save(view("second")));  // replaces
  EXPECT_EQ(str(**store().load()), "second");
}

TEST_F(DpapiFileStoreTest, UnreadableBlobsFailWithTheProtectionText) {
  // Only the first case below uses this blob; the other two overwrite it, so that case has to stay
  // first.
  ASSERT_TRUE(store(ACCOUNT_ENTROPY_LABEL).save(view("account session")));
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: keep the account blob
  };
  for (const Case& c : {Case{"other label", std::nullopt}, Case{"empty file", ""}, Case{"foreign file", "not a blob"}}) {
    if (c.content) write_file(target_, *c.content);
    auto loaded = store(HOST_KEYS_ENTROPY_LABEL).load();
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().text(), "CryptUnprotectData: The data is invalid. (0x0000000D)") << c.what;
  }
}

TEST_F(DpapiFileStoreTest, ReadFailuresOtherThanMissingNameThePath) {
  fs::create_directories(target_);  // a folder where the file should be
  auto loaded = store().load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), target_.string() + ": Is a directory");
}

TEST_F(DpapiFileStoreTest, FailedSavesNameTheTargetAndKeepTheOldFile) {
  ASSERT_TRUE(store().save(view("old")));
  // The child folder makes the temporary path a non-empty directory, which can be neither opened
  // for writing nor simply unlinked. The error must still name the target, the path the caller
  // knows.
  fs::create_directories(DpapiFileStore::temporary_path(target_) / "blocker");  // the temporary cannot be written
  auto saved = store().save(view("new"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), target_.string() + ": Is a directory");
  EXPECT_EQ(str(**store().load()), "old");

  target_ = root_ / "file" / "host-keys.bin";
  // A regular file stands where the parent folder should be, so the folder chain cannot be made.
  // Only the path prefix is checked, which leaves the system's wording open.
  write_file(root_ / "file", "a file, not a folder");
  saved = store().save(view("new"));
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), StartsWith(target_.string() + ": "));
}

TEST_F(DpapiFileStoreTest, AProtectionFailureLeavesTheFileUntouched) {
  ASSERT_TRUE(store().save(view("old")));
  std::string before = read_file(target_);
  // This replaces the whole mode, giving 0404. The owner can still read the key, so the refusal
  // comes from the bit for others and not from a failed open. The save above had to run first, or
  // there would be no key file to change.
  fs::permissions(root_ / "user-key" / "protected-data.key", fs::perms::owner_read | fs::perms::others_read);
  auto saved = store().save(view("new"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "CryptProtectData: Access is denied. (0x00000005)");
  EXPECT_EQ(read_file(target_), before);
}

TEST_F(DpapiFileStoreTest, SetAsideMovesTheFileToATimeStampedName) {
  ASSERT_TRUE(store().save(view("blob")));
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The clock is read on both sides of the call because the stamp is in whole seconds: 1000, 1000,
  // 1001 is a valid outcome, so both bounds are inclusive.
  long long before = now();
  auto aside = store().set_aside();
  long long after = now();
  ASSERT_TRUE(aside) << aside.error().text();
  std::string prefix = target_.string() + ".unreadable-";
  ASSERT_THAT(*aside, StartsWith(prefix));
  // std::stoll throws when no digit follows the prefix, which also fails the test.
  long long stamp = std::stoll(aside->substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(fs::exists(*aside));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(store().load()->has_value());

  // The file has already moved, so a second call finds nothing. The failure must not create
  // folders either, as the last check shows.
  auto again = store().set_aside();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), target_.string() + ": No such file or directory");
  target_ = root_ / "no-folder" / "host-keys.bin";
  EXPECT_EQ(store().set_aside().error().text(), target_.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "no-folder"));
}

TEST(DpapiFileStorePathsTest, TemporaryAndLockNames) {
  struct Case {
    const char* target;
    const char* tmp;
  };
  // The last extension is replaced, or .tmp is appended when there is none. A target already
  // ending in .tmp gets a second one; otherwise the temporary would be the target itself and a
  // failed write would destroy it.
  for (const Case& c : {Case{"/d/host-keys.bin", "/d/host-keys.tmp"}, Case{"/d/account", "/d/account.tmp"},
                        Case{"/d/x.tar.gz", "/d/x.tar.tmp"}, Case{"/d/keys.tmp", "/d/keys.tmp.tmp"},
                        Case{"host-keys.bin", "host-keys.tmp"}}) {
    EXPECT_EQ(DpapiFileStore::temporary_path(c.target).string(), c.tmp) << c.target;
  }
  // The lock name keeps the full file name, extension included, unlike the temporary.
  EXPECT_EQ(DpapiFileStore::lock_path("/d/host-keys.bin").string(), "/d/host-keys.bin.lock");
}

TEST_F(DpapiFileStoreTest, TheLockIsReentrantOnOneThreadAndExcludesOtherThreads) {
  DpapiFileStore holder = store();
  auto held = holder.lock_exclusive();
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(holder.save(view("saved under my own lock")));  // takes the lock again

  // A separate store on the same path that waits at most 50 ms for the lock, so the expected
  // timeout comes quickly.
  DpapiFileStore other(target_, HOST_KEYS_ENTROPY_LABEL, 50ms);
  std::optional<std::string> other_error;
  // Joined at once, so other_error is written before it is read. The timeout also shows that the
  // nested save above did not release the outer lock when it finished.
  std::thread([&] {
    auto r = other.save(view("from another thread"));
    if (!r) other_error = r.error().text();
  }).join();
  ASSERT_TRUE(other_error);
  EXPECT_EQ(*other_error, target_.string() + ": timed out waiting for another user of the file to finish");

  // Resets the lock inside the result, not the result itself, and so lets the other thread in.
  held->reset();
  std::thread([&] { EXPECT_TRUE(other.save(view("now it may"))); }).join();
  EXPECT_EQ(str(**store().load()), "now it may");
}

TEST_F(DpapiFileStoreTest, TheLockExcludesOtherProcesses) {
  int go[2];
  // The pipe orders the two processes: the child blocks in read() until the parent holds the lock.
  // Without it the child might try first and succeed.
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    // The exit code is inverted: 0 means the lock was refused, as wanted, 1 that it was obtained.
    // _exit leaves without unwinding into the parent's test code.
    DpapiFileStore child(target_, HOST_KEYS_ENTROPY_LABEL, 50ms);
    ::_exit(child.lock_exclusive() ? 1 : 0);
  }
  // Taken after the fork, so the child does not start with a copy of a held lock.
  auto held = store().lock_exclusive();
  ASSERT_TRUE(held);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child got the lock";
  ::close(go[0]);
  ::close(go[1]);
}

// Processes that each read, change and save under the lock never lose each other's changes.
TEST_F(DpapiFileStoreTest, LockedReadModifySaveAcrossProcessesLosesNothing) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 25;
  // Gives the first reader a number to parse; a child treats a missing blob as a failure.
  ASSERT_TRUE(store().save(view("0")));
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DpapiFileStore s(target_, HOST_KEYS_ENTROPY_LABEL);
      for (int r = 0; r < kRounds; ++r) {
        // Held until the end of the round, over both load and save. Without it two processes could
        // both read 7 and both write 8, losing one step. The save inside takes the lock again,
        // which works because it is reentrant.
        auto lock = s.lock_exclusive();
        if (!lock) ::_exit(2);
        auto loaded = s.load();
        if (!loaded || !loaded->has_value()) ::_exit(3);
        int n = std::stoi(str(**loaded));
        if (!s.save(view(std::to_string(n + 1)))) ::_exit(4);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Prints the raw wait status, in which the exit code sits in the high byte: a child that left
    // with 3 shows as 768 on Linux.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // 4 processes times 25 rounds gives 100; a lower number means an update was lost.
  EXPECT_EQ(str(**store().load()), std::to_string(kProcesses * kRounds));
}

}  // namespace
}  // namespace lumaro::platform::protected_data
