/*
 * Checks how load_host_keys opens a host's keyring, or starts a new one, and what it logs and
 * returns on the way. The fixture runs it on a real protected file in a temporary folder, while
 * the last two tests use an in-memory store whose load, save and set-aside steps can be made to
 * fail. The main split is the strict flag: with it, unreadable keys are an error and stay where
 * they are; without it they are moved aside and a new identity is written. In both modes the old
 * bytes must survive, so the tests compare them before and after.
 */
#include "lumaro/transport/host_keys.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/platform/dpapi_file_store.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::transport {
namespace {

namespace fs = std::filesystem;
using platform::protected_data::DpapiFileStore;
using secret_store::FakeSecretStore;
using secret_store::FakeSecretStoreState;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Binary mode keeps the bytes exact for the before and after comparisons. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The line expected after a successful load. It is built from the returned keyring, so a match
// also shows that the logged fingerprint belongs to the keys in use.
std::string key_line(const Keyring& k, std::size_t peers, std::string_view path) {
  return fmt::format("pairing: this host's key is {}, {} paired device(s), keys in {}", key_fingerprint(k.public_key()),
                     peers, path);
}

class HostKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LM_USER_KEY_DIR", (root_ / "user-key").c_str(), 1);
    // The LumaroApp folder is deliberately not created here: saving has to create it, and one test
    // puts a plain file in its place.
    path_ = root_ / "LumaroApp" / "host-keys.bin";
  }
  // The variable belongs to the whole process, so it must not point later tests at a folder that
  // is gone.
  void TearDown() override { ::unsetenv("LM_USER_KEY_DIR"); }

  SecretStoreMaker maker() {
    // Each call makes a new store on the same path, so a second load shares nothing with the first
    // but the file. The lambda holds this and must not outlive the fixture.
    return [this] { return std::make_unique<DpapiFileStore>(path_, platform::protected_data::HOST_KEYS_ENTROPY_LABEL); };
  }
  base::LineSink sink() {
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }
  auto load(bool strict) { return load_host_keys(maker(), path_.string(), strict, sink()); }

  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> out;
    // The parent folder must exist, or the iterator throws. Tests that call this have saved a file
    // there first.
    for (const auto& e : fs::directory_iterator(path_.parent_path()))
      if (e.path().filename().string().starts_with("host-keys.bin.unreadable-")) out.push_back(e.path());
    return out;
  }

  test_support::TempFolder root_{"lm-host-keys"};
  fs::path path_;
  std::vector<std::string> lines_;
};

TEST_F(HostKeysTest, AMissingFileStartsANewIdentityAndReopensIt) {
  auto first = load(false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_THAT(lines_, ElementsAre(key_line(**first, 0, path_.string())));
  EXPECT_TRUE(fs::exists(path_));
  // The peer is added after the load line was logged, so that line says 0 devices. The second load
  // finds 1, which shows that add_peer wrote the change to the file.
  ASSERT_TRUE((*first)->add_peer(PeerRecord{public_key_of(random_private_key()), 1, 1, "Tablet"}));

  lines_.clear();
  // Strict mode makes no difference for a file that reads well.
  auto again = load(true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->public_key(), (*first)->public_key());
  EXPECT_THAT(lines_, ElementsAre(key_line(**again, 1, path_.string())));
}

TEST_F(HostKeysTest, UnreadableFilesAreKeptAsideAndANewIdentityStarts) {
  struct Case {
    const char* what;
    std::string plain;  // saved through the store; empty: raw bytes that do not unprotect
    std::string reason;
  };
  std::vector<Case> cases = {
      {"other magic", "XXXX and more", "the stored keys cannot be read: not a keyring"},
      {"unknown version", std::string("LMKR\x07", 5), "the stored keys cannot be read: unknown format version"},
      {"not protected", "",
       "the secret store failed: CryptUnprotectData: The data is invalid. (0x0000000D)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the file set aside by the previous case would still be there and the count of
    // one below would fail.
    fs::remove_all(path_.parent_path());
    lines_.clear();
    if (c.plain.empty()) {
      fs::create_directories(path_.parent_path());
      std::ofstream(path_, std::ios::binary) << "plain bytes, never protected";
    } else {
      // Saved through the store, so unprotecting succeeds and the failure comes from parsing the
      // keyring. The raw file above fails a step earlier.
      ASSERT_TRUE(maker()()->save(base::as_bytes(c.plain)));
    }
    // The protected bytes as they lie on disk. The file set aside must match them exactly, so it
    // is moved or copied without being decoded.
    const std::string before = read_file(path_);

    auto k = load(false);
    ASSERT_TRUE(k) << k.error().text();
    auto aside = set_aside_files();
    ASSERT_THAT(aside, SizeIs(1));
    EXPECT_EQ(read_file(aside[0]), before);
    EXPECT_THAT(lines_, ElementsAre(fmt::format("pairing: cannot read the keys in {} ({}); they are kept as {}, and "
                                                "this host starts with new keys: every device must pair again",
                                                path_.string(), c.reason, aside[0].string()),
                                    key_line(**k, 0, path_.string())));
    // Opens the file without load_host_keys, to show that the new identity was written to disk and
    // not just returned.
    auto reopened = Keyring::open(maker()());
    ASSERT_TRUE(reopened) << reopened.error().text();
    EXPECT_EQ((*reopened)->public_key(), (*k)->public_key());
  }
}

// A first start whose new keys cannot be written says so: there was nothing to read or keep aside.
TEST_F(HostKeysTest, NewKeysThatCannotBeWrittenAreReportedAsSuch) {
  { std::ofstream(root_ / "LumaroApp") << "a file where the folder should be"; }
  // A plain file stands where the folder belongs, so saving fails. Strictness does not matter,
  // because it concerns keys that exist and cannot be read.
  for (const bool strict : {false, true}) {
    auto k = load(strict);
    ASSERT_FALSE(k);
    // Just the start is compared, since the rest is the system's own wording.
    EXPECT_THAT(k.error().text(), StartsWith(fmt::format("cannot create the keys in {}: the secret store failed: ",
                                                         path_.string())));
    EXPECT_THAT(k.error().text(), ::testing::Not(::testing::HasSubstr("keep them aside")));
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(HostKeysTest, StrictStartsFailAndLeaveTheFileInPlace) {
  // Protected correctly but without a keyring's magic, so the failure is in the content. The save
  // also creates the folder that set_aside_files lists.
  ASSERT_TRUE(maker()()->save(base::as_bytes(std::string_view("XXXX"))));
  const std::string before = read_file(path_);
  auto k = load(true);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(),
            fmt::format("cannot read the keys in {}: the stored keys cannot be read: not a keyring", path_.string()));
  // Unchanged bytes and no file set aside: strict mode neither moves the old keys nor writes new
  // ones.
  EXPECT_EQ(read_file(path_), before);
  EXPECT_TRUE(set_aside_files().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST(HostKeysFakeStoreTest, WhenTheFileCannotBeKeptAsideNothingChanges) {
  auto state = std::make_shared<FakeSecretStoreState>();
  state->blob = base::Bytes{'N', 'O', 'P', 'E'};
  // Makes the set-aside step fail. Starting over would now overwrite the old keys, so the load has
  // to give up although it is not strict.
  state->set_aside_error = "C:\\k\\host-keys.bin: The process cannot access the file.";
  std::vector<std::string> lines;
  auto k = load_host_keys([&] { return std::make_unique<FakeSecretStore>(state); }, "C:\\k\\host-keys.bin", false,
                          [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(),
            "cannot read the keys in C:\\k\\host-keys.bin (the stored keys cannot be read: not a keyring), and cannot "
            "keep them aside to start over (C:\\k\\host-keys.bin: The process cannot access the file.); nothing was "
            "changed");
  EXPECT_EQ(state->blob, (base::Bytes{'N', 'O', 'P', 'E'}));
  // Checked besides the blob, since a save followed by a restore would leave the same bytes.
  EXPECT_EQ(state->saves, 0);
  EXPECT_TRUE(lines.empty());
}

TEST(HostKeysFakeStoreTest, AFailingStoreIsUnreadableTooAndAFailedCreateIsReported) {
  auto state = std::make_shared<FakeSecretStoreState>();
  state->blob = base::Bytes{1, 2, 3};
  std::vector<std::string> lines;
  // The stores made here share one state object, so errors set between the loads take effect and
  // the blob carries over.
  auto make = [&] { return std::make_unique<FakeSecretStore>(state); };
  auto log = [&](std::string_view l) { lines.emplace_back(l); };

  // Here the store itself fails before there are bytes to parse. That counts as unreadable just
  // like bad content, and strict mode returns the store's reason.
  state->load_error = "CryptUnprotectData: Access is denied. (0x00000005)";
  auto strict = load_host_keys(make, "keys", true, log);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(),
            "cannot read the keys in keys: the secret store failed: CryptUnprotectData: Access is denied. (0x00000005)");
  EXPECT_EQ(state->blob, (base::Bytes{1, 2, 3}));

  // The load error is still set, so the non-strict load moves the old keys aside, which works, and
  // then fails to save the new ones.
  state->save_error = "keys: There is not enough space on the disk.";
  auto k = load_host_keys(make, "keys", false, log);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), "the secret store failed: keys: There is not enough space on the disk.");
  EXPECT_THAT(state->set_aside_blobs, ElementsAre(base::Bytes{1, 2, 3}));
  // The notice about the old keys is logged before the new ones are saved, so it stays even though
  // the load fails. The line with the host's key is missing, as there is no keyring to describe.
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], StartsWith("pairing: cannot read the keys in keys (the secret store failed: CryptUnprotectData"));
}

}  // namespace
}  // namespace lumaro::transport
