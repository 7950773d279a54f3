// The test device's identity on disk, so that a device paired once stays paired across runs.
//
// The file is text, one field a line, the values in lower-case hexadecimal where they are bytes:
//
//   lumaro-test-device identity 1
//   key <the static X25519 private key, 64 digits>
//   id <the device id, 16 digits>
//   name <the device name, to the end of the line>
//   host <the public key of the host that accepted the device, 64 digits>   (once paired)
//
// Writing goes through "<file>.new" (mode 0600) and a rename, so a reader sees the old file or
// the new one, never a part. Errors: base::TextError naming the file and what was wrong; a
// missing file is an error for read_identity_file (load_or_create_identity makes one instead).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/base/error.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/transport/keys.h"

namespace lumaro::test_device {

struct StoredIdentity {
  DeviceIdentity identity;
  std::optional<transport::PublicKey> host;  // the host that accepted this device last
};

std::string identity_file_text(const StoredIdentity& stored);
std::expected<StoredIdentity, base::TextError> parse_identity_file(std::string_view text);

std::expected<StoredIdentity, base::TextError> read_identity_file(const std::filesystem::path& file);
std::expected<void, base::TextError> write_identity_file(const std::filesystem::path& file,
                                                         const StoredIdentity& stored);
// The identity in `file`; when there is none, a fresh one named `name`, written to `file` first.
std::expected<StoredIdentity, base::TextError> load_or_create_identity(const std::filesystem::path& file,
                                                                       std::string name);

}  // namespace lumaro::test_device
