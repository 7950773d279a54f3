// Data protection for the signed-in user, in place of the system's per-user protection service.
//
// protect_data seals a blob so that only the same user (and only with the same optional entropy)
// can open it again; unprotect_data opens it. Both are stateless and thread-safe, and fail with a
// Win32-style error number whose text is the system's message and the code.
//
// Linux implementation: XChaCha20-Poly1305 under a random 32-byte key of the user, kept in the
// file protected-data.key (mode 0600, owner only) of the user's configuration folder
// ($LM_USER_KEY_DIR, else $XDG_CONFIG_HOME/lumaro, else ~/.config/lumaro). The key file is created
// atomically on the first protect; unprotect never creates it. The entropy is authenticated as
// associated data. unprotect_data hands the plain bytes out in a SecretBytes, wiped when dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lumaro/base/bytes.h"
#include "lumaro/base/secret_bytes.h"
#include "lumaro/platform/win32.h"

namespace lumaro::platform::protected_data {

// The environment variable that moves the user's key folder (tests point it at a temporary one).
inline constexpr std::string_view USER_KEY_DIR_ENV = "LM_USER_KEY_DIR";
inline constexpr std::string_view USER_KEY_FILE_NAME = "protected-data.key";

struct ProtectedDataError {
  win32::Win32Error code = win32::ERROR_INTERNAL_ERROR;

  // win32::win32_error_text(code): "The data is invalid. (0x0000000D)".
  std::string text() const;
  bool operator==(const ProtectedDataError&) const = default;
};

// Seals `plain` for the current user. `entropy` may be empty. Inputs longer than 2^32 - 1 bytes
// fail with ERROR_INVALID_PARAMETER; a key file that cannot be made or read fails with the
// matching file error.
std::expected<base::Bytes, ProtectedDataError> protect_data(base::ByteView plain, base::ByteView entropy);

// Opens a blob sealed by protect_data with the same entropy. A damaged, foreign or empty blob,
// another user's blob, a different entropy, or a missing user key fail with ERROR_INVALID_DATA.
std::expected<base::SecretBytes, ProtectedDataError> unprotect_data(base::ByteView blob, base::ByteView entropy);

// The folder that holds the user's key, as the rules above choose it; empty when neither the
// environment nor the user database names a home folder.
std::string user_key_dir();

}  // namespace lumaro::platform::protected_data
