// Keyring: the host's identity key and its paired devices (at most 64), kept as one LMKR blob in
// a SecretStore.
//
// Shared by reference count between the server, the pairing context and the engine; every
// method may be called from any thread. The identity is fixed for the life of the object. Other
// processes may change the same store, so find_peer and every change first reload the blob; a
// blob that holds another identity is reported as Corrupt and never adopted, and while the
// store cannot be read or holds another identity find_peer trusts nobody.
//
// Every change (add, rename, remove) takes the store's exclusive lock first and then the
// keyring's mutex: the blob is reloaded, the change applied to the latest list and saved before
// both are dropped, so two processes changing one file never lose each other's work. Nobody
// waits for the store's lock while holding the mutex, so a busy store never holds up find_peer
// or peers. A change waits for a busy store as long as the store allows, or at most the wait
// its caller gives. A failed call leaves the list as it was (after any reload). Secret blobs
// are wiped after use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/error.h"
#include "lumaro/base/log.h"
#include "lumaro/base/mutex.h"
#include "lumaro/base/secret_bytes.h"
#include "lumaro/secret_store/secret_store.h"
#include "lumaro/transport/keys.h"

namespace lumaro::transport {

inline constexpr std::size_t MAX_PEERS = 64;

// One paired device.
struct PeerRecord {
  PublicKey key;
  std::uint64_t device_id = 0;
  std::uint64_t paired_at = 0;  // seconds since 1970-01-01 UTC (0 if the clock reads earlier)
  std::string name;             // 1..64 bytes of UTF-8 without control characters

  // A record stamped with the current time.
  static PeerRecord make(const PublicKey& key, std::uint64_t device_id, std::string name);

  bool operator==(const PeerRecord&) const = default;
};

// The reasons of KeyringError::Corrupt.
namespace keyring_reason {
inline constexpr std::string_view TRUNCATED = "truncated";
inline constexpr std::string_view NOT_A_KEYRING = "not a keyring";
inline constexpr std::string_view UNKNOWN_VERSION = "unknown format version";
inline constexpr std::string_view TOO_MANY_PEERS = "too many peers";
inline constexpr std::string_view PEER_KEY = "peer key";
inline constexpr std::string_view PEER_NAME = "peer name";
inline constexpr std::string_view TRAILING_BYTES = "trailing bytes";
inline constexpr std::string_view ANOTHER_IDENTITY = "the store holds another identity";
}  // namespace keyring_reason

struct KeyringError {
  enum class Kind : std::uint8_t { Corrupt, Store };

  Kind kind = Kind::Corrupt;
  std::string detail;  // Corrupt: the reason; Store: the store's message

  static KeyringError corrupt(std::string_view reason) { return {Kind::Corrupt, std::string(reason)}; }
  static KeyringError store(std::string message) { return {Kind::Store, std::move(message)}; }

  std::string text() const;
  bool operator==(const KeyringError&) const = default;
};

// The contents of a blob.
struct KeyringContents {
  base::SecretBytes identity;  // 32 bytes
  std::vector<PeerRecord> peers;
};

// "LMKR", version 1, identity, count, entries. The result's allocation is wiped when dropped.
base::SecretBytes write_keyring(const base::SecretBytes& identity, std::span<const PeerRecord> peers);
// Fails only with Corrupt.
std::expected<KeyringContents, KeyringError> parse_keyring(base::ByteView blob);

class Keyring {
  struct Private {};

 public:
  using Store = std::unique_ptr<secret_store::SecretStore>;
  using Result = std::expected<std::shared_ptr<Keyring>, KeyringError>;
  // A change's longest wait for a busy store; none: as long as the store allows.
  using StoreWait = std::optional<std::chrono::milliseconds>;

  // Loads the blob; with none stored, creates a new identity as `create` does (under the store's
  // lock, so that processes starting together agree on one identity). `log` takes the
  // keyring's own lines (why find_peer cannot reload).
  static Result open(Store store, base::LineSink log = {});
  // A new identity and no peers, saved at once; a failed save gives no keyring.
  static Result create(Store store, base::LineSink log = {});

  Keyring(Private, Store store, base::SecretBytes identity, std::vector<PeerRecord> peers, base::LineSink log);
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  PublicKey public_key() const { return public_key_; }
  // The 32-byte private key, for the handshake; never changes while the keyring lives.
  const base::SecretBytes& identity() const { return identity_; }

  // Reloads, then looks the key up; nothing when the reload fails. The reason is logged once,
  // and again when it changes or after a reload succeeded.
  std::optional<PeerRecord> find_peer(const PublicKey& key);
  // The list as last loaded, newest pairing first (equal times in stored order).
  std::vector<PeerRecord> peers() const;
  // Reloads, then gives the list as peers() does; a failed reload is the error.
  std::expected<std::vector<PeerRecord>, KeyringError> reload_peers();

  std::expected<void, KeyringError> add_peer(PeerRecord record, StoreWait wait = std::nullopt);
  // True when a name was changed.
  std::expected<bool, KeyringError> rename_peer(const PublicKey& key, std::string_view name,
                                                StoreWait wait = std::nullopt);
  // True when a device was removed.
  std::expected<bool, KeyringError> remove_peer(const PublicKey& key, StoreWait wait = std::nullopt);

 private:
  std::expected<secret_store::StoreLock, KeyringError> lock_store(StoreWait wait) EXCLUDES(mutex_);
  std::expected<void, KeyringError> reload_locked() REQUIRES(mutex_);
  std::expected<void, KeyringError> save_locked(std::vector<PeerRecord> peers) REQUIRES(mutex_);

  Store store_;
  const base::SecretBytes identity_;
  const PublicKey public_key_;
  const base::LineSink log_;
  mutable base::Mutex mutex_;
  std::vector<PeerRecord> peers_ GUARDED_BY(mutex_);
  std::optional<std::string> reload_failure_ GUARDED_BY(mutex_);  // logged by find_peer, until a reload succeeds
};

}  // namespace lumaro::transport
