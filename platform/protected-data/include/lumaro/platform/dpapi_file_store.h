// DpapiFileStore: a SecretStore over one file that holds the blob protected for the signed-in
// user, bound to an entropy label.
//
// Nothing is touched on disk at construction, and the store keeps no handle or blob between
// calls. save writes the protected blob to the target path with its extension replaced by "tmp",
// syncs it and renames it over the target. Saves and set-asides hold an exclusive lock on the
// sibling lock file (the target's name with ".lock" appended), which other processes of the
// same user honour too; lock_exclusive extends that lock over a caller's load-change-save.
// Error texts: "<path>: <system text>" for file failures (always the target's path on save),
// "CryptUnprotectData: ..." and "CryptProtectData: ..." for protection failures.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "lumaro/secret_store/secret_store.h"

namespace lumaro::platform::protected_data {

// Entropy labels, fixed for good: a blob opens only with the label it was saved with.
inline constexpr std::string_view HOST_KEYS_ENTROPY_LABEL = "lumaro-host-keyring-protection-1";
inline constexpr std::string_view ACCOUNT_ENTROPY_LABEL = "lumaro-account-token-v1";
static_assert(HOST_KEYS_ENTROPY_LABEL.size() == 32);
static_assert(ACCOUNT_ENTROPY_LABEL.size() == 23);

// How long a save or lock_exclusive waits for another holder before it gives up.
inline constexpr std::chrono::milliseconds DEFAULT_LOCK_TIMEOUT{10'000};

class DpapiFileStore final : public secret_store::SecretStore {
 public:
  // `entropy` is not copied: it must outlive the store (the labels above do).
  DpapiFileStore(std::filesystem::path path, std::string_view entropy,
                 std::chrono::milliseconds lock_timeout = DEFAULT_LOCK_TIMEOUT);

  secret_store::LoadResult load() override;
  secret_store::SaveResult save(base::ByteView plain) override;
  secret_store::SetAsideResult set_aside() override;
  secret_store::LockResult lock_exclusive() override;
  // Waits for another holder at most `max_wait`, and never longer than the store's own time-out.
  secret_store::LockResult lock_exclusive_within(std::chrono::milliseconds max_wait) override;

  const std::filesystem::path& path() const { return path_; }

  // host-keys.bin -> host-keys.tmp; a name without an extension gets ".tmp".
  static std::filesystem::path temporary_path(const std::filesystem::path& target);
  // host-keys.bin -> host-keys.bin.lock
  static std::filesystem::path lock_path(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  std::string_view entropy_;
  std::chrono::milliseconds lock_timeout_;
};

}  // namespace lumaro::platform::protected_data
