#include "lumaro/transport/keyring.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
using ::testing::Field;

PublicKey fresh_key() { return public_key_of(random_private_key()); }

PeerRecord peer(std::uint64_t device_id, std::uint64_t paired_at, std::string name = "Tablet") {
  return PeerRecord{fresh_key(), device_id, paired_at, std::move(name)};
}

base::SecretBytes identity_bytes(std::uint8_t fill) {
  base::SecretBytes s(KEY_LEN);
  for (std::size_t i = 0; i < KEY_LEN; ++i) s[i] = static_cast<std::uint8_t>(fill + i);
  return s;
}

base::Bytes to_bytes(const base::SecretBytes& s) { return base::Bytes(s.view().begin(), s.view().end()); }

std::vector<std::uint64_t> device_ids(const std::vector<PeerRecord>& peers) {
  std::vector<std::uint64_t> ids;
  for (const auto& p : peers) ids.push_back(p.device_id);
  return ids;
}

// --- Blob format -------------------------------------------------------------------------------

TEST(KeyringBlobTest, LaysOutTheHeaderAndEntriesBigEndian) {
  PeerRecord p{fresh_key(), 0x0102030405060708, 0x1112131415161718, "Pad"};
  base::SecretBytes blob = write_keyring(identity_bytes(0x40), std::vector<PeerRecord>{p});
  base::Bytes b = to_bytes(blob);
  ASSERT_EQ(b.size(), 39u + 49 + 3);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "LMKR");
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[5], 0x40);
  EXPECT_EQ(b[36], 0x40 + 31);
  EXPECT_EQ(b[37], 0);
  EXPECT_EQ(b[38], 1);
  EXPECT_TRUE(std::equal(p.key.bytes().begin(), p.key.bytes().end(), b.begin() + 39));
  EXPECT_EQ(b[39 + 32], 0x01);
  EXPECT_EQ(b[39 + 39], 0x08);
  EXPECT_EQ(b[39 + 40], 0x11);
  EXPECT_EQ(b[39 + 48], 3);
  EXPECT_EQ(std::string(b.end() - 3, b.end()), "Pad");
  EXPECT_GE(blob.capacity(), 64u + 120);
}

TEST(KeyringBlobTest, RoundTrips) {
  std::vector<std::vector<PeerRecord>> lists = {
      {},
      {peer(1, 5, "x")},
      {peer(7, 9, std::string(64, 'n')), peer(8, 0, "Pixel \xc2\xa0 \xf0\x9f\x93\xb1"), peer(9, ~0ULL, "iPad")},
  };
  std::vector<PeerRecord> full;
  for (std::uint64_t i = 0; i < MAX_PEERS; ++i) full.push_back(peer(i, i, std::string(64, 'a')));
  lists.push_back(full);
  for (const auto& peers : lists) {
    base::SecretBytes blob = write_keyring(identity_bytes(3), peers);
    auto parsed = parse_keyring(blob.view());
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_TRUE(parsed->identity.equals(identity_bytes(3).view()));
    EXPECT_EQ(parsed->peers, peers);
  }
}

TEST(KeyringBlobTest, RefusesDamagedBlobsWithTheFirstFailingReason) {
  const base::Bytes empty_ring = to_bytes(write_keyring(identity_bytes(1), {}));  // 39 bytes
  const base::Bytes one_peer = to_bytes(write_keyring(identity_bytes(1), std::vector<PeerRecord>{peer(1, 1, "abcde")}));
  auto with = [](base::Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](const base::Bytes& b, std::size_t n) { return base::Bytes(b.begin(), b.begin() + n); };
  auto plus = [](base::Bytes b, const base::Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
  };
  const std::size_t name_len_at = 39 + 48;
  const std::size_t name_at = 39 + 49;
  base::Bytes zero_key = one_peer;
  std::fill(zero_key.begin() + 39, zero_key.begin() + 71, 0);
  base::Bytes count_65 = with(with(empty_ring, 37, 0), 38, 65);
  for (int i = 0; i < 65; ++i) {  // the data would be there
    base::Bytes entry(one_peer.begin() + 39, one_peer.end());
    count_65.insert(count_65.end(), entry.begin(), entry.end());
  }

  struct Case {
    const char* what;
    base::Bytes blob;
    std::string_view reason;
  };
  std::vector<Case> cases = {
      {"empty", {}, keyring_reason::TRUNCATED},
      {"three bytes of magic", {'L', 'M', 'K'}, keyring_reason::TRUNCATED},
      {"other magic", with(empty_ring, 3, 'Q'), keyring_reason::NOT_A_KEYRING},
      {"other magic, short", {'X', 'M', 'K', 'R', 1}, keyring_reason::NOT_A_KEYRING},
      {"magic only", cut(empty_ring, 4), keyring_reason::TRUNCATED},
      {"version 2", with(empty_ring, 4, 2), keyring_reason::UNKNOWN_VERSION},
      {"version 2, short", {'L', 'M', 'K', 'R', 2}, keyring_reason::UNKNOWN_VERSION},
      {"version 0", with(empty_ring, 4, 0), keyring_reason::UNKNOWN_VERSION},
      {"36 bytes", cut(empty_ring, 36), keyring_reason::TRUNCATED},
      {"38 bytes", cut(empty_ring, 38), keyring_reason::TRUNCATED},
      {"39 bytes and one more", plus(empty_ring, base::Bytes{0}), keyring_reason::TRAILING_BYTES},
      {"count 65", count_65, keyring_reason::TOO_MANY_PEERS},
      {"count 1, no entry", with(empty_ring, 38, 1), keyring_reason::TRUNCATED},
      {"entry of 48 bytes", cut(one_peer, 39 + 48), keyring_reason::TRUNCATED},
      {"name length 0", with(one_peer, name_len_at, 0), keyring_reason::PEER_NAME},
      {"name length 65", plus(with(one_peer, name_len_at, 65), base::Bytes(60, 'a')),
       keyring_reason::PEER_NAME},
      {"name cut short", cut(one_peer, one_peer.size() - 1), keyring_reason::TRUNCATED},
      {"name not UTF-8", with(one_peer, name_at, 0xff), keyring_reason::PEER_NAME},
      {"name with a tab", with(one_peer, name_at + 2, '\t'), keyring_reason::PEER_NAME},
      {"name with U+007F", with(one_peer, name_at + 4, 0x7f), keyring_reason::PEER_NAME},
      {"all-zero key", zero_key, keyring_reason::PEER_KEY},
      {"one peer and one more byte", plus(one_peer, base::Bytes{'z'}), keyring_reason::TRAILING_BYTES},
  };
  for (const auto& c : cases) {
    auto parsed = parse_keyring(c.blob);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), KeyringError::corrupt(c.reason)) << c.what;
  }
  auto exact = parse_keyring(empty_ring);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->peers.empty());
}

TEST(KeyringErrorTest, Texts) {
  EXPECT_EQ(KeyringError::corrupt("peer key").text(), "the stored keys cannot be read: peer key");
  EXPECT_EQ(KeyringError::store("disk gone").text(), "the secret store failed: disk gone");
}

// --- Keyring over a fake store -------------------------------------------------------------------

class KeyringTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeSecretStore> store() { return std::make_unique<FakeSecretStore>(state_); }
  std::shared_ptr<Keyring> open() {
    auto k = Keyring::open(store());
    EXPECT_TRUE(k) << k.error().text();
    return k ? *k : nullptr;
  }
  std::vector<PeerRecord> stored_peers() {
    std::lock_guard lock(state_->mutex);
    return parse_keyring(*state_->blob)->peers;
  }

  std::shared_ptr<FakeSecretStoreState> state_ = std::make_shared<FakeSecretStoreState>();
};

TEST_F(KeyringTest, AnEmptyStoreGetsANewIdentitySavedAtOnce) {
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(state_->saves, 1);
  EXPECT_TRUE(first->peers().empty());
  EXPECT_EQ(first->public_key(), public_key_of(first->identity()));
  auto again = open();
  EXPECT_EQ(again->public_key(), first->public_key());
  EXPECT_EQ(state_->saves, 1);
}

TEST_F(KeyringTest, OpenAndCreateReportStoreFailures) {
  state_->save_error = "disk full";
  auto created = Keyring::open(store());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "the secret store failed: disk full");

  state_->load_error = "CryptUnprotectData: nope";
  EXPECT_EQ(Keyring::open(store()).error(), KeyringError::store("CryptUnprotectData: nope"));

  state_->load_error.reset();
  state_->blob = base::Bytes{'L', 'M', 'K', 'R', 9};
  EXPECT_EQ(Keyring::open(store()).error(), KeyringError::corrupt(keyring_reason::UNKNOWN_VERSION));
}

TEST_F(KeyringTest, AddPeerChecksTheRecordFirst) {
  auto k = open();
  struct Case {
    const char* what;
    PeerRecord record;
    std::string_view reason;
  };
  std::vector<Case> cases = {
      {"empty name", peer(1, 1, ""), keyring_reason::PEER_NAME},
      {"65-byte name", peer(1, 1, std::string(65, 'a')), keyring_reason::PEER_NAME},
      {"name with a tab", peer(1, 1, "a\tb"), keyring_reason::PEER_NAME},
      {"name with U+0085", peer(1, 1, "a\xc2\x85"), keyring_reason::PEER_NAME},
      {"all-zero key", PeerRecord{PublicKey{}, 1, 1, "ok"}, keyring_reason::PEER_KEY},
  };
  for (const auto& c : cases) {
    auto added = k->add_peer(c.record);
    ASSERT_FALSE(added) << c.what;
    EXPECT_EQ(added.error(), KeyringError::corrupt(c.reason)) << c.what;
  }
  EXPECT_EQ(state_->saves, 1);
  EXPECT_TRUE(k->add_peer(peer(1, 1, std::string(64, 'a'))));
}

TEST_F(KeyringTest, PairingAgainMovesForwardAndReplacesTheSameDevice) {
  auto k = open();
  PeerRecord phone = peer(10, 100, "Phone");
  ASSERT_TRUE(k->add_peer(phone));
  ASSERT_TRUE(k->add_peer(peer(11, 50, "Other")));

  PeerRecord again = phone;  // same key, an older clock
  again.paired_at = 90;
  ASSERT_TRUE(k->add_peer(again));
  EXPECT_THAT(k->peers(), ElementsAre(Field(&PeerRecord::paired_at, 101), Field(&PeerRecord::device_id, 11)));

  PeerRecord new_key = peer(10, 200, "Phone reset");  // same device, new key
  ASSERT_TRUE(k->add_peer(new_key));
  EXPECT_EQ(k->peers().size(), 2u);
  EXPECT_EQ(k->find_peer(new_key.key), new_key);
  EXPECT_FALSE(k->find_peer(phone.key));

  PeerRecord last = peer(12, std::numeric_limits<std::uint64_t>::max(), "Late");
  ASSERT_TRUE(k->add_peer(last));
  ASSERT_TRUE(k->add_peer(last));  // saturates
  EXPECT_EQ(k->find_peer(last.key)->paired_at, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(stored_peers().size(), 3u);
}

TEST_F(KeyringTest, The65thDeviceRemovesTheEarliestPairing) {
  auto k = open();
  // Device 5 and 6 share the earliest time; 5 is nearer the front and goes first.
  for (std::uint64_t i = 0; i < MAX_PEERS; ++i) ASSERT_TRUE(k->add_peer(peer(i, (i == 5 || i == 6) ? 1 : 10 + i)));
  ASSERT_EQ(k->peers().size(), MAX_PEERS);
  ASSERT_TRUE(k->add_peer(peer(100, 1000)));
  auto ids = device_ids(k->peers());
  EXPECT_EQ(ids.size(), MAX_PEERS);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 5), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 6), 1);
  ASSERT_TRUE(k->add_peer(peer(101, 1001)));
  ids = device_ids(k->peers());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 6), 0);
  EXPECT_EQ(stored_peers().size(), MAX_PEERS);
}

TEST_F(KeyringTest, PeersAreNewestFirstWithTiesInStoredOrder) {
  auto k = open();
  for (auto [id, at] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 5}, {2, 9}, {3, 5}, {4, 7}})
    ASSERT_TRUE(k->add_peer(peer(id, at)));
  EXPECT_THAT(device_ids(k->peers()), ElementsAre(2, 4, 1, 3));
  EXPECT_THAT(device_ids(stored_peers()), ElementsAre(1, 2, 3, 4));
}

TEST_F(KeyringTest, RenameAndRemoveAnswerWhetherAnythingChanged) {
  auto k = open();
  PeerRecord p = peer(1, 1, "Old");
  ASSERT_TRUE(k->add_peer(p));
  int saves = state_->saves;

  EXPECT_EQ(k->rename_peer(p.key, ""), std::unexpected(KeyringError::corrupt(keyring_reason::PEER_NAME)));
  EXPECT_EQ(k->rename_peer(fresh_key(), "New"), false);
  EXPECT_EQ(k->rename_peer(p.key, "Old"), false);
  EXPECT_EQ(state_->saves, saves);
  EXPECT_EQ(k->rename_peer(p.key, "New"), true);
  EXPECT_EQ(stored_peers().at(0).name, "New");

  EXPECT_EQ(k->remove_peer(fresh_key()), false);
  EXPECT_EQ(state_->saves, saves + 1);
  EXPECT_EQ(k->remove_peer(p.key), true);
  EXPECT_TRUE(stored_peers().empty());
  EXPECT_TRUE(k->peers().empty());
}

TEST_F(KeyringTest, AFailedSaveLeavesTheListAsItWas) {
  auto k = open();
  PeerRecord p = peer(1, 1);
  ASSERT_TRUE(k->add_peer(p));
  state_->save_error = "E:\\host-keys.bin: Access is denied.";
  auto added = k->add_peer(peer(2, 2));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "the secret store failed: E:\\host-keys.bin: Access is denied.");
  EXPECT_FALSE(k->remove_peer(p.key));
  EXPECT_FALSE(k->rename_peer(p.key, "Renamed"));
  EXPECT_THAT(k->peers(), ElementsAre(p));
}

TEST_F(KeyringTest, ChangesFromElsewhereAreSeenAndAnotherIdentityIsNeverAdopted) {
  auto mine = open();
  auto other_process = open();  // same store, same identity
  PeerRecord p = peer(1, 1);
  ASSERT_TRUE(other_process->add_peer(p));
  EXPECT_TRUE(mine->peers().empty());  // no reload
  EXPECT_EQ(mine->find_peer(p.key), p);
  const PeerRecord q = peer(2, 2);
  ASSERT_TRUE(mine->add_peer(q));
  EXPECT_EQ(stored_peers().size(), 2u);  // built on the other's change

  {
    std::lock_guard lock(state_->mutex);
    state_->blob = to_bytes(write_keyring(random_private_key(), std::vector<PeerRecord>{p}));
  }
  // Nobody is trusted while the store holds another identity.
  EXPECT_FALSE(mine->find_peer(p.key));
  EXPECT_FALSE(mine->find_peer(q.key));
  auto another = KeyringError::corrupt(keyring_reason::ANOTHER_IDENTITY);
  EXPECT_EQ(mine->add_peer(peer(3, 3)).error(), another);
  EXPECT_EQ(mine->rename_peer(p.key, "x").error(), another);
  EXPECT_EQ(mine->remove_peer(p.key).error(), another);
  EXPECT_EQ(mine->peers().size(), 2u);
}

// A reload that fails answers nothing, whatever the list held, and says why in the keyring's log:
// once, and again when the reason changes or after the store was readable again.
TEST_F(KeyringTest, AFailedReloadTrustsNobodyAndSaysWhyOnce) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  auto opened = Keyring::open(store(), [&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(opened);
  Keyring& k = **opened;
  const PeerRecord p = peer(1, 1);
  ASSERT_TRUE(k.add_peer(p));
  const std::string unreadable = "keyring: cannot reload the paired devices: the secret store failed: "
                                 "CryptUnprotectData: The data is invalid.";
  const std::string foreign = "keyring: cannot reload the paired devices: the stored keys cannot be read: the store "
                              "holds another identity";
  const base::Bytes good = *state_->blob;

  struct Step {
    const char* what;
    std::function<void()> change;
    bool found;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"an unreadable store", [&] { state_->load_error = "CryptUnprotectData: The data is invalid."; }, false,
       {unreadable}},
      {"still unreadable", [] {}, false, {unreadable}},
      {"another identity",
       [&] {
         state_->load_error.reset();
         state_->blob = to_bytes(write_keyring(random_private_key(), std::vector<PeerRecord>{p}));
       },
       false, {unreadable, foreign}},
      {"readable again", [&] { state_->blob = good; }, true, {unreadable, foreign}},
      {"unreadable again", [&] { state_->load_error = "CryptUnprotectData: The data is invalid."; }, false,
       {unreadable, foreign, unreadable}},
  };
  for (const Step& step : steps) {
    {
      std::lock_guard lock(state_->mutex);
      step.change();
    }
    EXPECT_EQ(k.find_peer(p.key).has_value(), step.found) << step.what;
    std::lock_guard lock(lines_mutex);
    EXPECT_EQ(lines, step.lines) << step.what;
  }
  EXPECT_THAT(k.peers(), ElementsAre(p));  // the list itself stays as it was
}

// While another user holds the store's lock, a change waits for it without holding up look-ups
// and listings, and a change with a shorter wait gives up with the store's own text.
TEST_F(KeyringTest, ABusyStoreHoldsUpOnlyTheChangesThatWaitForIt) {
  auto k = open();
  const PeerRecord p = peer(1, 1, "Paired");
  ASSERT_TRUE(k->add_peer(p));
  state_->lock_wait = std::chrono::seconds(30);

  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    FakeSecretStore other(state_);
    auto lock = other.lock_exclusive();
    EXPECT_TRUE(lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  // A change with a bound gives up within it, with the store's text.
  auto hurried = k->add_peer(peer(2, 2), std::chrono::milliseconds(10));
  ASSERT_FALSE(hurried);
  EXPECT_EQ(hurried.error().text(), std::string("the secret store failed: ") + FakeSecretStore::BUSY_TEXT);

  // One that waits as long as the store allows is under way while the look-ups answer.
  const PeerRecord q = peer(3, 3, "Pairing");
  auto waiting = std::async(std::launch::async, [&] { return k->add_peer(q); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(k->find_peer(p.key), p);
  EXPECT_THAT(k->peers(), ElementsAre(p));
  EXPECT_EQ(k->reload_peers(), std::vector<PeerRecord>{p});
  // The lock is let go only now: the change went through because nothing above waited for it.
  release.set_value();
  holder.join();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(k->find_peer(q.key), q);
}

TEST(PeerRecordTest, MakeStampsTheCurrentTime) {
  auto before = static_cast<std::uint64_t>(std::time(nullptr));
  PeerRecord p = PeerRecord::make(fresh_key(), 7, "Tab");
  auto after = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_GE(p.paired_at, before);
  EXPECT_LE(p.paired_at, after);
  EXPECT_EQ(p.device_id, 7u);
  EXPECT_EQ(p.name, "Tab");
}

// --- Keyring over the protected file -----------------------------------------------------------

class KeyringFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LM_USER_KEY_DIR", (root_ / "user-key").c_str(), 1);
    path_ = root_ / "LumaroApp" / "host-keys.bin";
  }
  void TearDown() override { ::unsetenv("LM_USER_KEY_DIR"); }

  std::unique_ptr<DpapiFileStore> store() {
    return std::make_unique<DpapiFileStore>(path_, platform::protected_data::HOST_KEYS_ENTROPY_LABEL);
  }

  // Runs `body` in `n` child processes at once; each child's exit status is body's result.
  template <class Body>
  std::vector<int> in_processes(int n, Body body) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(body(i));
      pids.push_back(pid);
    }
    std::vector<int> codes;
    for (pid_t pid : pids) {
      int status = 0;
      if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) codes.push_back(-1);
      else codes.push_back(WEXITSTATUS(status));
    }
    return codes;
  }

  test_support::TempFolder root_{"lm-keyring"};
  fs::path path_;
};

TEST_F(KeyringFileTest, SurvivesAReopen) {
  PublicKey host;
  std::vector<PeerRecord> added;
  {
    auto k = Keyring::open(store());
    ASSERT_TRUE(k) << k.error().text();
    host = (*k)->public_key();
    for (std::uint64_t i = 0; i < 3; ++i) {
      added.push_back(peer(i, 100 + i, "Device " + std::to_string(i)));
      ASSERT_TRUE((*k)->add_peer(added.back()));
    }
  }
  auto again = Keyring::open(store());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->public_key(), host);
  EXPECT_THAT((*again)->peers(), ElementsAre(added[2], added[1], added[0]));
  EXPECT_FALSE(fs::exists(root_ / "LumaroApp" / "host-keys.tmp"));
}

TEST_F(KeyringFileTest, ProcessesStartingTogetherShareOneIdentity) {
  constexpr int kProcesses = 6;
  auto codes = in_processes(kProcesses, [&](int i) {
    auto k = Keyring::open(store());
    if (!k) return 2;
    std::ofstream(root_ / ("key-" + std::to_string(i))) << hex_key((*k)->public_key());
    return 0;
  });
  EXPECT_THAT(codes, ::testing::Each(0));
  std::set<std::string> keys;
  for (int i = 0; i < kProcesses; ++i) {
    std::ifstream in(root_ / ("key-" + std::to_string(i)));
    keys.insert(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  EXPECT_EQ(keys.size(), 1u);
  auto k = Keyring::open(store());
  ASSERT_TRUE(k);
  EXPECT_EQ(*keys.begin(), hex_key((*k)->public_key()));
}

// Two hosts pairing devices at the same time over one keys file: no pairing is lost and the
// file can be read at every moment.
TEST_F(KeyringFileTest, ConcurrentProcessesAddingPeersLoseNothing) {
  constexpr int kWriters = 2;
  constexpr int kPeersEach = 20;
  auto created = Keyring::open(store());
  ASSERT_TRUE(created) << created.error().text();
  const PublicKey host = (*created)->public_key();

  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto k = Keyring::open(store());
      if (!k) ::_exit(2);
      for (int i = 0; i < kPeersEach; ++i) {
        auto id = static_cast<std::uint64_t>(w * 1000 + i);
        if (!(*k)->add_peer(peer(id, 1000 + id, fmt::format("w{} d{}", w, i)))) ::_exit(3);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }

  // Meanwhile this process keeps reading the file: every read must parse, with our identity.
  int running = kWriters;
  int reads = 0;
  std::vector<int> codes;
  while (running > 0 && reads < 100000) {
    auto loaded = store()->load();
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(loaded->has_value());
    auto parsed = parse_keyring(**loaded);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ(public_key_of(parsed->identity), host);
    ++reads;
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        pid = -1;
        --running;
      }
    }
  }
  for (pid_t pid : writers) {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  EXPECT_THAT(codes, ElementsAre(0, 0));

  auto k = Keyring::open(store());
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ((*k)->public_key(), host);
  std::set<std::uint64_t> ids;
  for (const auto& p : (*k)->peers()) ids.insert(p.device_id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kPeersEach));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kPeersEach; ++i) EXPECT_TRUE(ids.count(static_cast<std::uint64_t>(w * 1000 + i))) << w << "/" << i;
}

}  // namespace
}  // namespace lumaro::transport
