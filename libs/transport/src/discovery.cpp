#include "lumaro/transport/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits.h>
#include <utility>

#include <fmt/format.h>

#include "lumaro/base/thread.h"
#include "lumaro/base/utf8.h"

namespace lumaro::transport {

namespace {

using protocol::ProtocolError;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 4> QUERY_RECORD = {'L', 'M', 'D', 'Q'};
constexpr std::array<std::uint8_t, 4> QUERY_INFO = {'L', 'M', 'D', 'D'};
constexpr std::array<std::uint8_t, 4> MAGIC_RECORD = {'L', 'M', 'D', 'R'};
constexpr std::array<std::uint8_t, 4> MAGIC_INFO = {'L', 'M', 'D', 'I'};

// Every character of `s`; a byte that starts no valid sequence becomes U+FFFD.
std::u32string decode_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(base::decode_utf8_lossy(s, i));
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_white_space(std::string_view s) {
  // Only ASCII and the few multi-byte White_Space characters occur; decode at both ends.
  const std::u32string chars = decode_lossy(s);
  std::size_t front = 0;
  std::size_t front_bytes = 0;
  while (front < chars.size() && is_white_space(chars[front])) front_bytes += base::utf8_length(chars[front++]);
  std::size_t back = chars.size();
  std::size_t back_bytes = 0;
  while (back > front && is_white_space(chars[back - 1])) back_bytes += base::utf8_length(chars[--back]);
  return s.substr(front_bytes, s.size() - front_bytes - back_bytes);
}

std::expected<void, ProtocolError> check_host_name(std::string_view name) {
  if (name.empty() || !is_clean_text(name)) return std::unexpected(ProtocolError::invalid_field("host name"));
  if (name.size() > MAX_HOST_NAME_BYTES) {
    return std::unexpected(ProtocolError::too_long(name.size(), MAX_HOST_NAME_BYTES));
  }
  return {};
}

socklen_t address_length(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// IPv4 0.0.0.0 with its port, else nothing.
std::optional<std::uint16_t> ipv4_any_port(const std::optional<sockaddr_storage>& address) {
  if (!address || address->ss_family != AF_INET) return std::nullopt;
  const auto& in = reinterpret_cast<const sockaddr_in&>(*address);
  if (in.sin_addr.s_addr != htonl(INADDR_ANY)) return std::nullopt;
  return ntohs(in.sin_port);
}

// One query kind's token bucket.
struct QueryBucket {
  double level = DISCOVERY_BURST;
  Clock::time_point last;

  // Refills for the time since the last update and takes one token when there is one.
  bool admit(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - last).count();
    if (elapsed > 0) level = std::min(level + DISCOVERY_REFILL_PER_SECOND * elapsed, DISCOVERY_BURST);
    last = now;
    if (level < 1.0) return false;
    level -= 1.0;
    return true;
  }
};

}  // namespace

std::string SystemError::text() const { return fmt::format("{} (os error {})", std::strerror(code), code); }

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) { return base::is_white_space(c); }

bool is_clean_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = base::decode_utf8(text, i);
    if (!c || is_control_char(*c)) return false;
  }
  return true;
}

std::string clean_display_text(std::string_view text, std::size_t max_bytes, std::u32string_view also_blank) {
  std::u32string chars = decode_lossy(text);
  for (char32_t& c : chars) {
    if (is_control_char(c) || also_blank.find(c) != std::u32string_view::npos) c = U' ';
  }
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;

  std::size_t bytes = 0;
  std::size_t cut = begin;
  while (cut < end && bytes + base::utf8_length(chars[cut]) <= max_bytes) bytes += base::utf8_length(chars[cut++]);
  while (cut > begin && is_white_space(chars[cut - 1])) --cut;

  std::string out;
  out.reserve(bytes);
  for (std::size_t i = begin; i < cut; ++i) base::append_utf8(out, chars[i]);
  return out;
}

std::string host_display_name(std::string_view text) {
  std::string name = clean_display_text(text, MAX_HOST_NAME_BYTES);
  if (name.empty()) return std::string(FALLBACK_HOST_NAME);
  return name;
}

std::uint64_t host_id_for_name(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<std::string> normalize_language_tag(std::string_view tag) {
  std::string t(trim_white_space(tag));
  std::replace(t.begin(), t.end(), '_', '-');
  if (t.size() < 2 || t.size() > MAX_LANGUAGE_TAG_BYTES) return std::nullopt;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t dash = t.find('-', start);
    const std::string_view part = std::string_view(t).substr(start, dash == std::string::npos ? std::string::npos
                                                                                              : dash - start);
    if (first) {
      if (part.size() < 2 || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_ascii_letter)) {
        return std::nullopt;
      }
    } else if (part.empty() || part.size() > 8 ||
               !std::all_of(part.begin(), part.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); })) {
      return std::nullopt;
    }
    if (dash == std::string::npos) break;
    first = false;
    start = dash + 1;
  }
  return t;
}

sockaddr_storage ipv4_socket_address(std::uint32_t host_order_address, std::uint16_t port) {
  sockaddr_storage out{};
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(host_order_address);
  return out;
}

DiscoveryConfig DiscoveryConfig::for_name(std::string_view raw_name) {
  DiscoveryConfig config;
  config.name = host_display_name(raw_name);
  config.host_id = host_id_for_name(config.name);
  return config;
}

DiscoveryConfig DiscoveryConfig::defaults() { return for_name(computer_host_name()); }

std::string computer_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name, ::strnlen(name, sizeof name));
}

std::optional<HostRecord> host_record_for_listeners(const DiscoveryConfig& config,
                                                    const std::optional<sockaddr_storage>& network_listener,
                                                    const std::optional<sockaddr_storage>& stream_listener) {
  HostRecord record{config.name, config.host_id, ipv4_any_port(network_listener).value_or(0),
                    ipv4_any_port(stream_listener).value_or(0)};
  if (record.control_port == 0 && record.stream_port == 0) return std::nullopt;
  return record;
}

std::expected<base::Bytes, ProtocolError> encode_host_record(const HostRecord& record) {
  if (auto ok = check_host_name(record.name); !ok) return std::unexpected(ok.error());
  if (record.control_port == 0 && record.stream_port == 0) {
    return std::unexpected(ProtocolError::invalid_field("host ports"));
  }
  base::Bytes out;
  base::ByteWriter w(out);
  w.bytes(MAGIC_RECORD)
      .u16(protocol::PROTOCOL_VERSION)
      .u64(record.host_id)
      .u16(record.control_port)
      .u16(record.stream_port)
      .u8(static_cast<std::uint8_t>(record.name.size()))
      .text(record.name);
  return out;
}

std::expected<base::Bytes, ProtocolError> encode_host_info(std::uint64_t host_id, std::optional<std::string_view> language,
                                                          std::uint8_t platform) {
  const std::string_view tag = language.value_or(std::string_view{});
  if (tag.size() > 255) return std::unexpected(ProtocolError::too_long(tag.size(), 255));
  if (platform == 255) return std::unexpected(ProtocolError::invalid_field("platform"));
  base::Bytes out;
  base::ByteWriter w(out);
  w.bytes(MAGIC_INFO)
      .u16(protocol::PROTOCOL_VERSION)
      .u64(host_id)
      .u8(static_cast<std::uint8_t>(platform + 1))
      .u8(static_cast<std::uint8_t>(tag.size()))
      .text(tag);
  return out;
}

std::expected<sockaddr_storage, SystemError> DiscoverySocket::local_address() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::unexpected(SystemError{errno});
  return a;
}

std::uint16_t DiscoverySocket::local_port() const {
  auto a = local_address();
  if (!a) return 0;
  if (a->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(*a).sin_port);
  if (a->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(*a).sin6_port);
  return 0;
}

std::expected<DiscoverySocket, SystemError> bind_discovery_socket(const sockaddr_storage& bind) {
  if (bind.ss_family != AF_INET && bind.ss_family != AF_INET6) return std::unexpected(SystemError{EAFNOSUPPORT});
  const int fd = ::socket(bind.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(SystemError{errno});
  DiscoverySocket socket(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind), address_length(bind)) != 0) {
    return std::unexpected(SystemError{errno});
  }
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(DISCOVERY_READ_TIMEOUT);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(SystemError{errno});
  return socket;
}

std::optional<DiscoveryQuery> parse_discovery_query(base::ByteView datagram) {
  if (datagram.size() != DISCOVERY_QUERY_BYTES) return std::nullopt;
  if (std::equal(QUERY_RECORD.begin(), QUERY_RECORD.end(), datagram.begin())) return DiscoveryQuery::HostRecord;
  if (std::equal(QUERY_INFO.begin(), QUERY_INFO.end(), datagram.begin())) return DiscoveryQuery::HostInfo;
  return std::nullopt;
}

std::expected<void, ProtocolError> run_discovery_responder(const DiscoverySocket& socket, const HostRecord& record,
                                                          std::optional<std::string_view> language,
                                                          std::uint8_t platform, const StopCheck& should_stop,
                                                          const SteadyNow& now) {
  auto host_record = encode_host_record(record);
  if (!host_record) return std::unexpected(host_record.error());
  auto host_info = encode_host_info(record.host_id, language, platform);
  if (!host_info) return std::unexpected(host_info.error());

  const auto clock = [&] { return now ? now() : Clock::now(); };
  const Clock::time_point start = clock();
  QueryBucket record_bucket{DISCOVERY_BURST, start};
  QueryBucket info_bucket{DISCOVERY_BURST, start};

  std::array<std::uint8_t, DISCOVERY_QUERY_BYTES + 1> buffer{};
  while (!should_stop || !should_stop()) {
    sockaddr_storage source{};
    socklen_t source_len = sizeof source;
    const ssize_t n = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source),
                                 &source_len);
    if (n < 0) continue;
    const auto query = parse_discovery_query(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    if (!query) continue;
    const bool wants_record = *query == DiscoveryQuery::HostRecord;
    QueryBucket& bucket = wants_record ? record_bucket : info_bucket;
    if (!bucket.admit(clock())) continue;
    const base::Bytes& answer = wants_record ? *host_record : *host_info;
    (void)::sendto(socket.fd(), answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&source),
                   source_len);
  }
  return {};
}

std::expected<std::jthread, SystemError> start_discovery_thread(const DiscoverySocket& socket, HostRecord record,
                                                                std::optional<std::string> language,
                                                                std::uint8_t platform, StopCheck should_stop,
                                                                base::Logger log) {
  auto started = base::start_thread("discovery", [&socket, record = std::move(record), language = std::move(language),
                                                   platform, should_stop = std::move(should_stop), log = std::move(log)] {
    auto result = run_discovery_responder(socket, record, language, platform, should_stop);
    if (!result) log.line(fmt::format("{}{}", DISCOVERY_FAILED_PREFIX, result.error().text()));
  });
  if (!started) return std::unexpected(SystemError{started.error().code});
  return std::move(*started);
}

std::vector<sockaddr_in> broadcast_targets_from(std::span<const InterfaceAddress> interfaces, std::uint16_t port) {
  const auto target = [port](std::uint32_t address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(address);
    return in;
  };
  std::vector<sockaddr_in> out{target(INADDR_BROADCAST)};
  for (const InterfaceAddress& i : interfaces) {
    if (i.ipv6) continue;
    if (i.status != InterfaceAddress::Status::Up && i.status != InterfaceAddress::Status::Unknown) continue;
    if ((i.address >> 24) == 127) continue;
    std::uint32_t broadcast = 0;
    if (i.broadcast && *i.broadcast != 0) {
      broadcast = *i.broadcast;
    } else {
      if (std::popcount(i.netmask) >= 31) continue;
      broadcast = i.address | ~i.netmask;
    }
    const bool listed = std::any_of(out.begin(), out.end(),
                                    [&](const sockaddr_in& t) { return t.sin_addr.s_addr == htonl(broadcast); });
    if (!listed) out.push_back(target(broadcast));
  }
  return out;
}

std::optional<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress entry;
    // The kernel sets IFF_RUNNING for the operational states up and unknown.
    const bool running = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
    entry.status = running ? InterfaceAddress::Status::Up : InterfaceAddress::Status::Down;
    entry.ipv6 = family == AF_INET6;
    if (!entry.ipv6) {
      entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
        entry.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      }
      if ((a->ifa_flags & IFF_BROADCAST) != 0 && a->ifa_broadaddr != nullptr &&
          a->ifa_broadaddr->sa_family == AF_INET) {
        entry.broadcast = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr);
      }
    }
    out.push_back(entry);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<sockaddr_in> broadcast_targets(std::uint16_t port) {
  auto interfaces = list_interface_addresses();
  if (!interfaces) return broadcast_targets_from({}, port);
  return broadcast_targets_from(*interfaces, port);
}

}  // namespace lumaro::transport
