// What the host publishes and looks for over DNS service discovery: the two service types, the
// host's service record with its instance label and TXT pairs, and the host's advertisement.
//
// Pure functions, except advertise_host, which registers through a DnsSd and blocks as it does.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/error.h"
#include "lumaro/base/log.h"
#include "lumaro/dns_sd/dns_sd.h"

namespace lumaro::dns_sd {

inline constexpr std::string_view HOST_SERVICE_TYPE = "_lumaroapp._udp";
inline constexpr std::string_view DEVICE_SERVICE_TYPE = "_lm-device._udp";
inline constexpr std::size_t MAX_INSTANCE_LABEL_BYTES = 63;
inline constexpr std::string_view FALLBACK_INSTANCE_LABEL = "Lumaro host";
inline constexpr std::uint8_t NO_PLATFORM = 255;

inline constexpr std::string_view NOT_ADVERTISED_PREFIX = "host: not advertised over Bonjour: ";
inline constexpr std::string_view NO_DNS_SD_TEXT = "this Windows has no DNS-SD (Windows 10 1903 or later)";

// Control characters, backslashes and dots become spaces, white space is trimmed, the rest is cut
// at a character boundary at or below 63 bytes and trimmed again; `fallback` when nothing remains.
std::string instance_label(std::string_view name, std::string_view fallback);

// "v" (the protocol version), "id" (16 lower-case hexadecimal digits), "os" ("windows", "macos",
// "linux" for codes 0..2; left out otherwise) and "name" (the host-name rule).
std::vector<TxtPair> host_txt_pairs(std::uint64_t host_id, std::string_view name, std::uint8_t platform);

// The TXT record's data as published: each pair as one length byte and "key=value"; a single 0
// byte for no pairs. Fails for a key that is empty or holds "=", or a pair above 255 bytes.
std::expected<base::Bytes, base::TextError> txt_record_data(const std::vector<TxtPair>& pairs);

// The host's record: its instance label (fallback "Lumaro host"), the host TXT pairs, the type
// "_lumaroapp._udp" and the discovery socket's port.
ServiceRecord host_service_record(std::uint64_t host_id, std::string_view name, std::uint8_t platform,
                                  std::uint16_t port);

// Registers the host's record. Without a client, or when registering fails, writes
// "host: not advertised over Bonjour: " and the reason and gives nothing. Dropping the handle
// withdraws the service.
std::unique_ptr<DnsSdRegistration> advertise_host(const std::shared_ptr<DnsSd>& dns_sd, std::uint64_t host_id,
                                                  std::string_view name, std::uint8_t platform, std::uint16_t port,
                                                  const base::Logger& log);

}  // namespace lumaro::dns_sd
