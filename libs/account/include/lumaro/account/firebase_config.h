// FirebaseConfig: the configuration of the identity-service backend. The product holds none of
// its values; a development build or a test supplies them.
//
// The emulator: with `emulator` set every call goes over plain HTTP to 127.0.0.1, the accounts
// and token calls to `auth_port` (under the production host name as the first path segment, as
// the emulator expects) and the callable functions to `functions_port`.
//
// The variable KIVO_FIREBASE_EMULATOR selects it (emulator_ports_from_env):
//   unset                     no emulator
//   "" (set, empty)           the default ports 9390 (accounts, token) and 5390 (functions)
//   "A,F"                     accounts and token on port A, functions on port F (decimal,
//                             1 to 65535, no signs or spaces)
//   anything else             malformed: no emulator
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::account {

struct EmulatorPorts {
  std::uint16_t auth_port = 9390;
  std::uint16_t functions_port = 5390;
  bool operator==(const EmulatorPorts&) const = default;
};

struct FirebaseConfig {
  std::string api_key;       // sent as ?key= on every accounts and token call, as it stands
  std::string project_id;    // part of every callable-function address
  std::string region;        // the callable functions' region
  std::string continue_url;  // the e-mail sign-in page; port and state are added to it
  std::optional<EmulatorPorts> emulator;
};

// Production hosts of the identity service (and the emulator's first path segment).
inline constexpr std::string_view kAccountsHost = "identitytoolkit.googleapis.com";
inline constexpr std::string_view kSecureTokenHost = "securetoken.googleapis.com";
inline constexpr std::string_view kFunctionsDomain = "cloudfunctions.net";

inline constexpr std::string_view kEmulatorVariable = "KIVO_FIREBASE_EMULATOR";

// The value format above; `value` is none when the variable is unset.
std::optional<EmulatorPorts> parse_emulator_ports(std::optional<std::string_view> value);
// parse_emulator_ports of the process's KIVO_FIREBASE_EMULATOR.
std::optional<EmulatorPorts> emulator_ports_from_env();

}  // namespace lumaro::account
