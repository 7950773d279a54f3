/*
 * Checks sealing and opening of byte blobs under a per-user key file, and how that file's folder
 * is chosen. A fixture points the key folder into a temporary directory through an environment
 * variable, and the first protect call creates the key there. Tests then alter the blob, the
 * entropy or the key file and expect a particular error code. One test forks several processes
 * before any key exists, to show that they settle on a single one.
 */
#include "lumaro/platform/protected_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/test_support/temp_folder.h"

using namespace lumaro::platform::win32;

namespace lumaro::platform::protected_data {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

base::ByteView view(std::string_view s) { return base::as_bytes(s); }

// Sets an environment variable for the scope of a test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied at once, because the setenv that follows may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Leaves old_ alone, so the destructor still restores the value from before the scope.
  void unset() { ::unsetenv(name_); }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass literals or
  // constants.
  const char* name_;
  // Empty when the variable was not set, which is different from set to an empty text: the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

class ProtectedDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither level exists yet, so creating the key has to create both folders.
    key_dir_ = root_ / "config" / "lumaro";
    env_.emplace(USER_KEY_DIR_ENV.data(), key_dir_.string());
  }
  void TearDown() override { env_.reset(); }

  fs::path key_file() const { return key_dir_ / USER_KEY_FILE_NAME; }

  test_support::TempFolder root_{"lm-protected"};
  fs::path key_dir_;
  // Optional because it can only be built once SetUp knows the folder, and so that TearDown can
  // restore the variable.
  std::optional<ScopedEnv> env_;
};

TEST_F(ProtectedDataTest, RoundTripsWithAndWithoutEntropyAndCreatesAPrivateKeyFile) {
  for (std::string_view plain : {std::string_view(""), std::string_view("x"), std::string_view("LMKR and more bytes")}) {
    for (std::string_view entropy : {std::string_view(""), std::string_view("label")}) {
      auto blob = protect_data(view(plain), view(entropy));
      ASSERT_TRUE(blob) << blob.error().text();
      // Sealing adds a fixed 45 bytes: the three texts of 0, 1 and 19 bytes give 45, 46 and 64.
      EXPECT_EQ(blob->size(), plain.size() + 45);
      auto back = unprotect_data(*blob, view(entropy));
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
  }
  struct stat st{};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the key file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir_), fs::directory_iterator()), 1);
}

TEST_F(ProtectedDataTest, SealsTheSameBytesDifferentlyEachTime) {
  auto a = protect_data(view("secret"), {});
  auto b = protect_data(view("secret"), {});
  ASSERT_TRUE(a && b);
  // Key, text and entropy are the same, so the difference must come from something new in each
  // call. Equal blobs would reveal equal secrets.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(std::string(a->begin(), a->end()).find("secret"), std::string::npos);
}

TEST_F(ProtectedDataTest, RefusesEveryAlteredOrForeignBlobAsInvalidData) {
  auto good = protect_data(view("the plain bytes"), view("entropy"));
  ASSERT_TRUE(good);
  struct Case {
    const char* what;
    base::Bytes blob;
    std::string_view entropy;
  };
  // Changes the lowest bit of one byte in a copy, leaving the good blob intact for the next case.
  auto flipped = [&](std::size_t at) {
    base::Bytes b = *good;
    b[at] ^= 0x01;
    return b;
  };
  base::Bytes longer = *good;
  longer.push_back(0);
  // The text is 15 bytes, so the good blob has 60. The 44-byte case is one short of the 45 that
  // even an empty text needs. Every case must give the same error, so a caller cannot tell which
  // part failed.
  std::vector<Case> cases = {
      {"empty", {}, "entropy"},
      {"shorter than a header, nonce and tag", base::Bytes(good->begin(), good->begin() + 44), "entropy"},
      {"cut by one byte", base::Bytes(good->begin(), good->end() - 1), "entropy"},
      {"one byte more", longer, "entropy"},
      {"magic", flipped(0), "entropy"},
      {"version", flipped(4), "entropy"},
      {"nonce", flipped(5), "entropy"},
      {"ciphertext", flipped(30), "entropy"},
      {"tag", flipped(good->size() - 1), "entropy"},
      {"other entropy", *good, "entropz"},
      {"no entropy", *good, ""},
  };
  for (const auto& c : cases) {
    auto r = unprotect_data(c.blob, view(c.entropy));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, ERROR_INVALID_DATA) << c.what;
    EXPECT_EQ(r.error().text(), "The data is invalid. (0x0000000D)") << c.what;
  }
}

TEST_F(ProtectedDataTest, ABlobOfAnotherUserKeyDoesNotOpenAndNoKeyIsMadeOnUnprotect) {
  auto blob = protect_data(view("mine"), {});
  ASSERT_TRUE(blob);
  fs::path other = root_ / "other-user";
  // Overrides the fixture's setting until the test body ends; its destructor puts that setting
  // back before TearDown runs.
  ScopedEnv as_other(USER_KEY_DIR_ENV.data(), other.string());
  auto r = unprotect_data(*blob, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ERROR_INVALID_DATA);
  // Opening must not create a key: a new one could not open an existing blob anyway.
  EXPECT_FALSE(fs::exists(other));

  ASSERT_TRUE(protect_data(view("theirs"), {}));  // a key of its own now, still not ours
  EXPECT_FALSE(unprotect_data(*blob, {}));
}

TEST_F(ProtectedDataTest, RefusesAKeyFileOthersCanReadOrOfTheWrongSize) {
  ASSERT_TRUE(protect_data(view("x"), {}));
  auto blob = protect_data(view("x"), {});
  ASSERT_TRUE(blob);

  // Mode 0640: the single group bit is enough for a refusal, both when opening and when sealing.
  fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto loose = unprotect_data(*blob, {});
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(loose.error().text(), "Access is denied. (0x00000005)");
  EXPECT_EQ(protect_data(view("x"), {}).error().code, ERROR_ACCESS_DENIED);

  // The mode is put right first, so that the wrong size is the only thing left to refuse.
  fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
  // One byte short of the 32 a key has. Sealing must fail too and not quietly make a new key,
  // which would strand the older blobs.
  fs::resize_file(key_file(), 31);
  EXPECT_EQ(unprotect_data(*blob, {}).error().code, ERROR_FILE_CORRUPT);
  EXPECT_EQ(protect_data(view("x"), {}).error().code, ERROR_FILE_CORRUPT);

  fs::remove(key_file());
  // The link's target does not exist. Following the link would create the key outside the key
  // folder, so it is refused instead.
  fs::create_symlink(root_ / "elsewhere", key_file());
  EXPECT_EQ(protect_data(view("x"), {}).error().code, ERROR_ACCESS_DENIED);
}

TEST_F(ProtectedDataTest, ProcessesThatStartTogetherAgreeOnOneKey) {
  constexpr int kChildren = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    // No key exists at this point, so the children compete to create it. One that sealed with a
    // key which then lost would leave a blob the parent cannot open.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string plain = "child " + std::to_string(i);
      auto blob = protect_data(view(plain), view("e"));
      if (!blob) ::_exit(2);
      // Written to root_ and not to the key folder, whose entries are counted at the end.
      std::ofstream out(root_ / ("blob-" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
      // Closed before the stream is tested, so a failed final flush also ends in exit code 3.
      out.close();
      ::_exit(out ? 0 : 3);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int i = 0; i < kChildren; ++i) {
    std::ifstream in(root_ / ("blob-" + std::to_string(i)), std::ios::binary);
    base::Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plain = unprotect_data(blob, view("e"));
    ASSERT_TRUE(plain) << i << ": " << plain.error().text();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "child " + std::to_string(i));
  }
  // Only the key may remain; a file left by a process that lost the race would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir_), fs::directory_iterator()), 1);
}

TEST(ProtectedDataErrorTest, PrintsTheMessageAndTheCode) {
  EXPECT_EQ(ProtectedDataError{ERROR_INVALID_PARAMETER}.text(), "The parameter is incorrect. (0x00000057)");
  // A code with no known message prints as the bare number, without parentheses.
  EXPECT_EQ(ProtectedDataError{0x8009000Bu}.text(), "0x8009000B");
}

TEST(UserKeyDirTest, FollowsTheOverrideThenTheConfigFolderThenHome) {
  ScopedEnv override_dir(USER_KEY_DIR_ENV.data(), "/k");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/x");
  ScopedEnv home("HOME", "/h");
  EXPECT_EQ(user_key_dir(), "/k");
  override_dir.unset();
  // The override is used as it stands, while the config folder gets "lumaro" appended.
  EXPECT_EQ(user_key_dir(), "/x/lumaro");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(user_key_dir(), "/h/.config/lumaro");
  xdg.unset();
  EXPECT_EQ(user_key_dir(), "/h/.config/lumaro");
}

}  // namespace
}  // namespace lumaro::platform::protected_data
