#include "lumaro/dns_sd/service_record.h"

#include <fmt/format.h>

#include "lumaro/protocol/protocol_error.h"
#include "lumaro/transport/discovery.h"

namespace lumaro::dns_sd {

namespace {

std::string_view platform_name(std::uint8_t platform) {
  switch (platform) {
    case transport::PLATFORM_WINDOWS:
      return "windows";
    case transport::PLATFORM_MACOS:
      return "macos";
    case transport::PLATFORM_LINUX:
      return "linux";
    default:
      return {};
  }
}

}  // namespace

std::string instance_label(std::string_view name, std::string_view fallback) {
  std::string label = transport::clean_display_text(name, MAX_INSTANCE_LABEL_BYTES, U"\\.");
  if (label.empty()) return std::string(fallback);
  return label;
}

std::vector<TxtPair> host_txt_pairs(std::uint64_t host_id, std::string_view name, std::uint8_t platform) {
  std::vector<TxtPair> txt;
  txt.push_back({"v", fmt::format("{}", protocol::PROTOCOL_VERSION)});
  txt.push_back({"id", fmt::format("{:016x}", host_id)});
  if (const std::string_view os = platform_name(platform); !os.empty()) txt.push_back({"os", std::string(os)});
  txt.push_back({"name", transport::host_display_name(name)});
  return txt;
}

std::expected<base::Bytes, base::TextError> txt_record_data(const std::vector<TxtPair>& pairs) {
  base::Bytes out;
  if (pairs.empty()) {
    out.push_back(0);
    return out;
  }
  for (const TxtPair& pair : pairs) {
    if (pair.key.empty() || pair.key.find('=') != std::string::npos) {
      return std::unexpected(base::TextError{fmt::format("the TXT key \"{}\" is not valid", pair.key)});
    }
    const std::size_t length = pair.key.size() + 1 + pair.value.size();
    if (length > 255) {
      return std::unexpected(base::TextError{fmt::format("the TXT pair {} has {} bytes, more than 255", pair.key, length)});
    }
    base::ByteWriter(out).u8(static_cast<std::uint8_t>(length)).text(pair.key).text("=").text(pair.value);
  }
  return out;
}

ServiceRecord host_service_record(std::uint64_t host_id, std::string_view name, std::uint8_t platform,
                                  std::uint16_t port) {
  return ServiceRecord{instance_label(name, FALLBACK_INSTANCE_LABEL), host_txt_pairs(host_id, name, platform),
                       std::string(HOST_SERVICE_TYPE), port};
}

std::unique_ptr<DnsSdRegistration> advertise_host(const std::shared_ptr<DnsSd>& dns_sd, std::uint64_t host_id,
                                                  std::string_view name, std::uint8_t platform, std::uint16_t port,
                                                  const base::Logger& log) {
  if (!dns_sd) {
    log.line(fmt::format("{}{}", NOT_ADVERTISED_PREFIX, NO_DNS_SD_TEXT));
    return nullptr;
  }
  auto registration = dns_sd->register_service(host_service_record(host_id, name, platform, port));
  if (!registration) {
    log.line(fmt::format("{}{}", NOT_ADVERTISED_PREFIX, registration.error().text()));
    return nullptr;
  }
  return std::move(*registration);
}

}  // namespace lumaro::dns_sd
