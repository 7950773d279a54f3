// open_host_keys: the host's keyring file opened into the shared keys object (the pairing window
// that holds the keyring, the host's name and id and the pairing settings; closed, no
// cool-down, no failures, no observer). The file is a DpapiFileStore bound to the keyring's
// fixed entropy label, the same in the desktop app's host and in lumaro-cast, so that either
// reads what the other stored. This is the one place that makes the keyring's store.
//
// Lenient opening sets an unreadable file aside and starts with new keys; strict opening fails
// and leaves it alone (load_host_keys). Lines go to `log`; the error is the keyring's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lumaro/base/log.h"
#include "lumaro/transport/pairing_window.h"

namespace lumaro::engine_platform {

inline constexpr std::string_view HOST_KEYS_FILE_NAME = "host-keys.bin";

// The desktop app's pairing settings, which lumaro-cast takes over.
inline constexpr transport::PairingSettings HOST_PAIRING_SETTINGS{
    std::chrono::seconds(300), std::chrono::seconds(60), true, true, 3, 9};

enum class KeysOpening : std::uint8_t { Lenient, Strict };

std::expected<std::shared_ptr<transport::PairingWindow>, std::string> open_host_keys(
    const std::filesystem::path& path, std::string host_name, std::uint64_t host_id,
    transport::PairingSettings settings, const base::LineSink& log, KeysOpening opening = KeysOpening::Lenient);

}  // namespace lumaro::engine_platform
