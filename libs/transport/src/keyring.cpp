/*
 * Keeps the host's private key and its paired devices in a secret store, as one binary blob that
 * is written and parsed whole. Changes to the device list take the store lock, then mutex_, reload
 * the stored list, edit a copy and save it; memory is updated only once the save has worked.
 * Lookups reload too, so changes made by another process count at once. The store lock comes
 * first, so waiting for another process does not block readers of the list in memory.
 */
#include "lumaro/transport/keyring.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "lumaro/base/log.h"
#include "lumaro/base/mutex.h"
#include "lumaro/protocol/control_message.h"

namespace lumaro::transport {

namespace {

constexpr std::array<std::uint8_t, 4> MAGIC = {'L', 'M', 'K', 'R'};
constexpr std::uint8_t FORMAT_VERSION = 1;
// 4 + 1 + 32 + 2 bytes. Parsing relies on this sum, so it must change together with the layout in
// write_keyring.
constexpr std::size_t HEADER_LEN = 39;       // magic, version, identity, count
// 32 + 8 + 8 + 1 bytes; the name itself follows.
constexpr std::size_t ENTRY_FIXED_LEN = 49;  // key, device id, paired at, name length
constexpr std::string_view PEER_NAME_FIELD = "peer name";

std::unexpected<KeyringError> corrupt(std::string_view reason) {
  return std::unexpected(KeyringError::corrupt(reason));
}

std::unexpected<KeyringError> store_failure(const base::TextError& e) {
  return std::unexpected(KeyringError::store(e.text()));
}

// Writes the highest byte first whatever the machine's own order: a 16-bit 3 becomes 00 03.
template <class T>
void append_be(base::SecretBytes& out, T v) {
  std::array<std::uint8_t, sizeof(T)> buf{};
  base::store_be<T>(buf, v);
  out.append(buf);
}

// A system clock set before 1970 gives 0 instead of wrapping to a huge time.
std::uint64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

bool valid_name(std::string_view name) { return protocol::check_name(name, PEER_NAME_FIELD).has_value(); }

}  // namespace

PeerRecord PeerRecord::make(const PublicKey& key, std::uint64_t device_id, std::string name) {
  return PeerRecord{key, device_id, now_seconds(), std::move(name)};
}

std::string KeyringError::text() const {
  switch (kind) {
    case Kind::Corrupt: return fmt::format("the stored keys cannot be read: {}", detail);
    case Kind::Store: return fmt::format("the secret store failed: {}", detail);
  }
  return detail;
}

// Counterpart of parse_keyring; field order and widths must match it. The casts keep 16 bits of
// the peer count and 8 bits of each name length, so callers must pass lists and names already
// within the limits.
base::SecretBytes write_keyring(const base::SecretBytes& identity, std::span<const PeerRecord> peers) {
  base::SecretBytes out;
  // The 39-byte header fits in 64, and 120 per peer leaves 71 bytes for a name after the 49 fixed
  // ones.
  out.reserve(64 + 120 * peers.size());  // room for the largest entries: the blob never moves
  out.append(MAGIC);
  append_be<std::uint8_t>(out, FORMAT_VERSION);
  out.append(identity.view());
  append_be(out, static_cast<std::uint16_t>(peers.size()));
  for (const PeerRecord& p : peers) {
    out.append(p.key.view());
    append_be(out, p.device_id);
    append_be(out, p.paired_at);
    append_be(out, static_cast<std::uint8_t>(p.name.size()));
    out.append(base::as_bytes(p.name));
  }
  return out;
}

// Checks run from the outside in: magic, version, length, then entries, so a foreign or newer blob
// is named as such and not as truncated. One bad entry rejects the whole blob; no partial list is
// returned.
std::expected<KeyringContents, KeyringError> parse_keyring(base::ByteView blob) {
  namespace reason = keyring_reason;
  const std::size_t n = blob.size();
  if (n < MAGIC.size()) return corrupt(reason::TRUNCATED);
  if (!std::equal(MAGIC.begin(), MAGIC.end(), blob.begin())) return corrupt(reason::NOT_A_KEYRING);
  // A blob of exactly four bytes has no version byte, so this must come before blob[4] is read.
  if (n == MAGIC.size()) return corrupt(reason::TRUNCATED);
  if (blob[4] != FORMAT_VERSION) return corrupt(reason::UNKNOWN_VERSION);
  if (n < HEADER_LEN) return corrupt(reason::TRUNCATED);

  // Skips magic and version. The header check leaves at least 34 bytes, enough for the key and
  // count, so both results can be dereferenced unchecked.
  base::ByteReader r(blob.subspan(5));
  KeyringContents out;
  out.identity = base::SecretBytes::from(*r.bytes(KEY_LEN));
  const std::uint16_t count = *r.u16();
  // Checked before reserve, so a damaged count cannot cause an oversized allocation.
  if (count > MAX_PEERS) return corrupt(reason::TOO_MANY_PEERS);
  out.peers.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    // This one check covers the unchecked reads of key, device id, time and name length below.
    if (r.remaining() < ENTRY_FIXED_LEN) return corrupt(reason::TRUNCATED);
    PeerRecord p;
    KeyBytes key{};
    (void)r.copy_to(key);
    p.key = PublicKey(key);
    p.device_id = *r.u64();
    p.paired_at = *r.u64();
    const std::uint8_t len = *r.u8();
    if (len == 0 || len > protocol::MAX_PEER_NAME_LEN) return corrupt(reason::PEER_NAME);
    // The name lies outside the 49 bytes checked above and may still run past the end.
    auto name = r.bytes(len);
    if (!name) return corrupt(reason::TRUNCATED);
    p.name.assign(name->begin(), name->end());
    if (!valid_name(p.name)) return corrupt(reason::PEER_NAME);
    if (!is_valid_public_key(p.key)) return corrupt(reason::PEER_KEY);
    out.peers.push_back(std::move(p));
  }
  // Bytes left over mean the count and the content disagree, so the blob is refused.
  if (!r.at_end()) return corrupt(reason::TRAILING_BYTES);
  return out;
}

// public_key_ is derived from the member identity_, as the parameter has been moved from by then;
// identity_ must therefore be declared before public_key_.
Keyring::Keyring(Private, Store store, base::SecretBytes identity, std::vector<PeerRecord> peers, base::LineSink log)
    : store_(std::move(store)),
      identity_(std::move(identity)),
      public_key_(public_key_of(identity_)),
      log_(std::move(log)),
      peers_(std::move(peers)) {}

Keyring::Result Keyring::open(Store store, base::LineSink log) {
  auto loaded = store->load();
  if (!loaded) return store_failure(loaded.error());
  if (!loaded->has_value()) {
    // Another process may be creating the file right now: look again under the lock, and create
    // only if it is still missing.
    auto lock = store->lock_exclusive();
    if (!lock) return store_failure(lock.error());
    loaded = store->load();
    if (!loaded) return store_failure(loaded.error());
    // The lock taken above is still held while create takes it again, so lock_exclusive has to
    // allow nesting on one store.
    if (!loaded->has_value()) return create(std::move(store), std::move(log));
  }
  // Unreadable content is reported and left in the store; replacing it is up to the caller.
  auto contents = parse_keyring(**loaded);
  if (!contents) return std::unexpected(contents.error());
  return std::make_shared<Keyring>(Private{}, std::move(store), std::move(contents->identity),
                                   std::move(contents->peers), std::move(log));
}

// Overwrites whatever is stored, so callers first make sure nothing there is still needed. The new
// identity is saved before the keyring is returned; a failed save yields no keyring.
Keyring::Result Keyring::create(Store store, base::LineSink log) {
  auto lock = store->lock_exclusive();
  if (!lock) return store_failure(lock.error());
  base::SecretBytes identity = random_private_key();
  base::SecretBytes blob = write_keyring(identity, {});
  if (auto saved = store->save(blob.view()); !saved) return store_failure(saved.error());
  return std::make_shared<Keyring>(Private{}, std::move(store), std::move(identity), std::vector<PeerRecord>{},
                                   std::move(log));
}

// Without a wait it uses the plain exclusive lock; with one, the attempt is limited to that time.
// Call it before taking mutex_.
std::expected<secret_store::StoreLock, KeyringError> Keyring::lock_store(StoreWait wait) {
  auto lock = wait ? store_->lock_exclusive_within(*wait) : store_->lock_exclusive();
  if (!lock) return store_failure(lock.error());
  return std::move(*lock);
}

// Needs mutex_ held. On failure peers_ stays as it was.
std::expected<void, KeyringError> Keyring::reload_locked() {
  auto loaded = store_->load();
  if (!loaded) return store_failure(loaded.error());
  // An empty store counts as success and keeps the list in memory, which the next save writes
  // back.
  if (!loaded->has_value()) return {};
  auto contents = parse_keyring(**loaded);
  if (!contents) return std::unexpected(contents.error());
  // Our own private key needs no derivation to be known as ours; any other is judged by its
  // public key.
  if (!contents->identity.equals(identity_.view()) && public_key_of(contents->identity) != public_key_) {
    return corrupt(keyring_reason::ANOTHER_IDENTITY);
  }
  peers_ = std::move(contents->peers);
  // Forgetting the last failure lets find_peer log the same problem again if it returns after a
  // recovery.
  reload_failure_.reset();
  return {};
}

// Needs mutex_ and the store lock. peers_ changes only after the save, so memory does not run
// ahead of the store.
std::expected<void, KeyringError> Keyring::save_locked(std::vector<PeerRecord> peers) {
  base::SecretBytes blob = write_keyring(identity_, peers);
  if (auto saved = store_->save(blob.view()); !saved) return store_failure(saved.error());
  peers_ = std::move(peers);
  return {};
}

std::optional<PeerRecord> Keyring::find_peer(const PublicKey& key) {
  // Carries the message out of the locked block, so the log sink runs without mutex_ and may
  // itself use the keyring.
  std::optional<std::string> line;
  {
    base::MutexLock guard(mutex_);
    if (auto reloaded = reload_locked(); reloaded) {
      auto it = std::find_if(peers_.begin(), peers_.end(), [&](const PeerRecord& p) { return p.key == key; });
      if (it == peers_.end()) return std::nullopt;
      return *it;
    } else if (std::string reason = reloaded.error().text(); reason != reload_failure_) {
      // Logged only when the reason differs from the last one, so repeated lookups on a broken
      // store give one line.
      line = fmt::format("keyring: cannot reload the paired devices: {}", reason);
      reload_failure_ = std::move(reason);
    }
  }
  // A store that cannot be read, or holds another identity, vouches for nobody.
  if (line && log_) log_(*line);
  return std::nullopt;
}

namespace {

// Newest pairing first, equal times in stored order.
std::vector<PeerRecord> newest_first(std::vector<PeerRecord> peers) {
  std::stable_sort(peers.begin(), peers.end(),
                   [](const PeerRecord& a, const PeerRecord& b) { return a.paired_at > b.paired_at; });
  return peers;
}

}  // namespace

// Returns the list as last loaded or saved, without touching the store; reload_peers reads the
// store first. Sorting a copy leaves the stored order alone.
std::vector<PeerRecord> Keyring::peers() const {
  std::vector<PeerRecord> copy;
  {
    base::MutexLock guard(mutex_);
    copy = peers_;
  }
  return newest_first(std::move(copy));
}

std::expected<std::vector<PeerRecord>, KeyringError> Keyring::reload_peers() {
  std::vector<PeerRecord> copy;
  {
    base::MutexLock guard(mutex_);
    if (auto reloaded = reload_locked(); !reloaded) return std::unexpected(reloaded.error());
    copy = peers_;
  }
  return newest_first(std::move(copy));
}

// Adds a device or replaces its earlier record, as one read-change-write under the store lock.
std::expected<void, KeyringError> Keyring::add_peer(PeerRecord record, StoreWait wait) {
  if (!valid_name(record.name)) return corrupt(keyring_reason::PEER_NAME);
  // A small-order key would make the stored blob unreadable at the next start.
  if (!is_valid_public_key(record.key)) return corrupt(keyring_reason::PEER_KEY);

  auto lock = lock_store(wait);
  if (!lock) return std::unexpected(lock.error());
  base::MutexLock guard(mutex_);
  // Starting from the stored list keeps devices that another process added since the last load.
  if (auto reloaded = reload_locked(); !reloaded) return reloaded;

  std::vector<PeerRecord> list = peers_;
  // Pairing again must count as newer even if the clock went back: with 100 stored and 90 now, the
  // record gets 101. The largest value stays as it is, since adding 1 would wrap to 0.
  for (const PeerRecord& p : list) {
    if (p.key == record.key && p.paired_at >= record.paired_at) {
      record.paired_at =
          p.paired_at == std::numeric_limits<std::uint64_t>::max() ? p.paired_at : p.paired_at + 1;
    }
  }
  // Matches on either field, so a device returning with a new key replaces its old entry, and one
  // new record can remove two.
  std::erase_if(list, [&](const PeerRecord& p) { return p.key == record.key || p.device_id == record.device_id; });
  list.push_back(std::move(record));
  // Drops the earliest pairing until the list fits; among equal times the one stored first goes.
  while (list.size() > MAX_PEERS) {
    auto oldest = std::min_element(list.begin(), list.end(), [](const PeerRecord& a, const PeerRecord& b) {
      return a.paired_at < b.paired_at;
    });
    list.erase(oldest);
  }
  return save_locked(std::move(list));
}

// Returns false without saving when the key is unknown or already has this name. Position and
// pairing time are kept.
std::expected<bool, KeyringError> Keyring::rename_peer(const PublicKey& key, std::string_view name, StoreWait wait) {
  if (!valid_name(name)) return corrupt(keyring_reason::PEER_NAME);

  auto lock = lock_store(wait);
  if (!lock) return std::unexpected(lock.error());
  base::MutexLock guard(mutex_);
  if (auto reloaded = reload_locked(); !reloaded) return std::unexpected(reloaded.error());

  std::vector<PeerRecord> list = peers_;
  auto it = std::find_if(list.begin(), list.end(), [&](const PeerRecord& p) { return p.key == key && p.name != name; });
  if (it == list.end()) return false;
  it->name = std::string(name);
  if (auto saved = save_locked(std::move(list)); !saved) return std::unexpected(saved.error());
  return true;
}

// Returns false without saving when the key is not in the store's current list. After true,
// lookups no longer find the device, in other processes on the same store as well.
std::expected<bool, KeyringError> Keyring::remove_peer(const PublicKey& key, StoreWait wait) {
  auto lock = lock_store(wait);
  if (!lock) return std::unexpected(lock.error());
  base::MutexLock guard(mutex_);
  if (auto reloaded = reload_locked(); !reloaded) return std::unexpected(reloaded.error());

  std::vector<PeerRecord> list = peers_;
  if (std::erase_if(list, [&](const PeerRecord& p) { return p.key == key; }) == 0) return false;
  if (auto saved = save_locked(std::move(list)); !saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace lumaro::transport
