#include "lumaro/transport/device_search.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "lumaro/base/unique_fd.h"

namespace lumaro::transport {

namespace {

using protocol::ProtocolError;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 4> MAGIC_QUERY = {'L', 'M', 'H', 'Q'};
constexpr std::array<std::uint8_t, 4> MAGIC_ANNOUNCEMENT = {'L', 'M', 'D', 'A'};
constexpr std::array<std::uint8_t, 4> MAGIC_INVITATION = {'L', 'M', 'I', 'V'};
constexpr std::array<std::uint8_t, 4> MAGIC_ANSWER = {'L', 'M', 'I', 'A'};
constexpr std::uint8_t MAX_BATTERY = 100;

std::expected<void, ProtocolError> check_host_name(std::string_view name) {
  if (name.empty() || !is_clean_text(name)) return std::unexpected(ProtocolError::invalid_field("host name"));
  if (name.size() > MAX_SHORT_TEXT_BYTES) {
    return std::unexpected(ProtocolError::too_long(name.size(), MAX_SHORT_TEXT_BYTES));
  }
  return {};
}

socklen_t address_length(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A UDP socket of `family` bound to the unspecified address with an ephemeral port.
std::expected<base::UniqueFd, SystemError> open_ephemeral(int family) {
  base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) return std::unexpected(SystemError{errno});
  sockaddr_storage any{};
  if (family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(any);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
  } else {
    any = ipv4_socket_address(INADDR_ANY, 0);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), address_length(any)) != 0)
    return std::unexpected(SystemError{errno});
  return fd;
}

std::expected<void, SystemError> set_receive_timeout(int fd, nanoseconds wait) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "wait for ever"
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(SystemError{errno});
  return {};
}

bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && x.sin6_flowinfo == y.sin6_flowinfo && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// The shorter of the time left and the time to the next sending, at least `min_wait`.
nanoseconds next_wait(Clock::time_point now, Clock::time_point deadline, std::optional<Clock::time_point> next_send) {
  nanoseconds wait = deadline - now;
  if (next_send) wait = std::min(wait, nanoseconds(*next_send - now));
  return std::max<nanoseconds>(wait, SEARCH_MIN_WAIT);
}

}  // namespace

std::string SearchError::text() const { return kind == Kind::Protocol ? protocol.text() : system.text(); }

std::expected<base::Bytes, ProtocolError> encode_device_query(std::string_view host_name, std::uint64_t host_id) {
  if (auto ok = check_host_name(host_name); !ok) return std::unexpected(ok.error());
  base::Bytes out;
  base::ByteWriter(out)
      .bytes(MAGIC_QUERY)
      .u16(protocol::PROTOCOL_VERSION)
      .u64(host_id)
      .u8(static_cast<std::uint8_t>(host_name.size()))
      .text(host_name);
  return out;
}

std::expected<base::Bytes, ProtocolError> encode_invitation(const Invitation& invitation) {
  if (auto ok = check_host_name(invitation.host_name); !ok) return std::unexpected(ok.error());
  if (invitation.control_port == 0 && invitation.stream_port == 0) {
    return std::unexpected(ProtocolError::invalid_field("host ports"));
  }
  base::Bytes out;
  base::ByteWriter(out)
      .bytes(MAGIC_INVITATION)
      .u16(protocol::PROTOCOL_VERSION)
      .u64(invitation.device_id)
      .u64(invitation.host_id)
      .u32(invitation.invitation_number)
      .u16(invitation.control_port)
      .u16(invitation.stream_port)
      .u8(static_cast<std::uint8_t>(invitation.host_name.size()))
      .text(invitation.host_name);
  return out;
}

std::expected<std::string, ProtocolError> read_short_text(base::ByteReader& reader, std::string_view field,
                                                         bool may_be_empty) {
  auto length = reader.u8();
  if (!length) return std::unexpected(ProtocolError::truncated(length.error()));
  if (*length > MAX_SHORT_TEXT_BYTES) return std::unexpected(ProtocolError::too_long(*length, MAX_SHORT_TEXT_BYTES));
  auto bytes = reader.bytes(*length);
  if (!bytes) return std::unexpected(ProtocolError::truncated(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if ((text.empty() && !may_be_empty) || !is_clean_text(text)) return std::unexpected(ProtocolError::invalid_field(field));
  return text;
}

std::optional<InviteAnswer> parse_invite_answer(base::ByteView datagram, const Invitation& invitation) {
  if (datagram.size() != INVITE_ANSWER_BYTES) return std::nullopt;
  base::ByteReader r(datagram);
  auto magic = r.bytes(MAGIC_ANSWER.size());
  auto version = r.u16();
  auto device_id = r.u64();
  auto number = r.u32();
  auto answer = r.u8();
  if (!magic || !std::equal(magic->begin(), magic->end(), MAGIC_ANSWER.begin())) return std::nullopt;
  if (!version || *version != protocol::PROTOCOL_VERSION) return std::nullopt;
  if (!device_id || *device_id != invitation.device_id) return std::nullopt;
  if (!number || *number != invitation.invitation_number) return std::nullopt;
  if (!answer || (*answer != 1 && *answer != 2)) return std::nullopt;
  return *answer == 1 ? InviteAnswer::Answer1 : InviteAnswer::Answer2;
}

std::expected<DiscoveredDevice, ProtocolError> parse_device_announcement(base::ByteView datagram) {
  const std::size_t magic_seen = std::min(datagram.size(), MAGIC_ANNOUNCEMENT.size());
  if (!std::equal(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(magic_seen),
                  MAGIC_ANNOUNCEMENT.begin())) {
    return std::unexpected(ProtocolError::bad_magic());
  }
  base::ByteReader r(datagram);
  if (auto magic = r.bytes(MAGIC_ANNOUNCEMENT.size()); !magic) return std::unexpected(ProtocolError::truncated(magic.error()));
  auto version = r.u16();
  if (!version) return std::unexpected(ProtocolError::truncated(version.error()));
  if (*version != protocol::PROTOCOL_VERSION) return std::unexpected(ProtocolError::unsupported_version(*version));

  DiscoveredDevice d;
  auto id = r.u64();
  if (!id) return std::unexpected(ProtocolError::truncated(id.error()));
  auto width = r.u16();
  if (!width) return std::unexpected(ProtocolError::truncated(width.error()));
  auto height = r.u16();
  if (!height) return std::unexpected(ProtocolError::truncated(height.error()));
  auto refresh = r.u32();
  if (!refresh) return std::unexpected(ProtocolError::truncated(refresh.error()));
  if (*width < 1 || *width > protocol::MAX_DISPLAY_SIDE) return std::unexpected(ProtocolError::invalid_field("panel width"));
  if (*height < 1 || *height > protocol::MAX_DISPLAY_SIDE) {
    return std::unexpected(ProtocolError::invalid_field("panel height"));
  }
  if (*refresh < protocol::MIN_RATE_MHZ || *refresh > protocol::MAX_RATE_MHZ) {
    return std::unexpected(ProtocolError::invalid_field("refresh rate"));
  }
  auto battery = r.u8();
  if (!battery) return std::unexpected(ProtocolError::truncated(battery.error()));
  if (*battery > MAX_BATTERY && *battery != NO_BATTERY) return std::unexpected(ProtocolError::invalid_field("battery"));

  auto name = read_short_text(r, "device name", false);
  if (!name) return std::unexpected(name.error());
  auto model = read_short_text(r, "device model", true);
  if (!model) return std::unexpected(model.error());
  if (!r.at_end()) return std::unexpected(ProtocolError::trailing_bytes());

  d.device_id = *id;
  d.display.width = *width;
  d.display.height = *height;
  d.display.refresh_mhz = *refresh;
  if (*battery != NO_BATTERY) d.battery = *battery;
  d.name = std::move(*name);
  d.model = std::move(*model);
  return d;
}

std::expected<std::vector<FoundDevice>, SearchError> search_devices(std::span<const sockaddr_storage> targets,
                                                                    std::string_view host_name, std::uint64_t host_id,
                                                                    nanoseconds timeout) {
  auto query = encode_device_query(host_name, host_id);
  if (!query) return std::unexpected(SearchError::from(query.error()));
  if (targets.empty()) return std::vector<FoundDevice>{};

  auto opened = open_ephemeral(AF_INET);
  if (!opened) return std::unexpected(SearchError::from(opened.error()));
  const base::UniqueFd socket = std::move(*opened);
  const int yes = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes) != 0) {
    return std::unexpected(SearchError::from(SystemError{errno}));
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeout;
  const nanoseconds step = timeout / 6;
  int sendings = 0;
  std::vector<FoundDevice> found;
  std::array<std::uint8_t, ANNOUNCEMENT_READ_BYTES> buffer{};

  while (true) {
    Clock::time_point now = Clock::now();
    if (sendings < SEARCH_SENDINGS && now >= start + sendings * step) {
      for (const sockaddr_storage& target : targets) {
        // An IPv6 target fails from this IPv4 socket, like any other failed send.
        (void)::sendto(socket.get(), query->data(), query->size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&target), address_length(target));
      }
      ++sendings;
      now = Clock::now();
    }
    if (now >= deadline) break;
    std::optional<Clock::time_point> next_send;
    if (sendings < SEARCH_SENDINGS) next_send = start + sendings * step;
    if (auto set = set_receive_timeout(socket.get(), next_wait(now, deadline, next_send)); !set) {
      return std::unexpected(SearchError::from(set.error()));
    }

    sockaddr_storage source{};
    socklen_t source_len = sizeof source;
    const ssize_t n = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source),
                                 &source_len);
    if (n < 0 || source.ss_family != AF_INET) continue;
    auto device = parse_device_announcement(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    if (!device) continue;
    if (found.size() >= MAX_SEARCH_DEVICES) continue;
    const bool known = std::any_of(found.begin(), found.end(),
                                   [&](const FoundDevice& f) { return f.device.device_id == device->device_id; });
    if (known) continue;
    found.push_back({std::move(*device), reinterpret_cast<const sockaddr_in&>(source)});
  }

  std::stable_sort(found.begin(), found.end(), [](const FoundDevice& a, const FoundDevice& b) {
    // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
    return a.device.name < b.device.name;
  });
  return found;
}

std::expected<InviteAnswer, SearchError> invite_device(const sockaddr_storage& device, const Invitation& invitation,
                                                       nanoseconds timeout, const StopCheck& should_stop) {
  auto datagram = encode_invitation(invitation);
  if (!datagram) return std::unexpected(SearchError::from(datagram.error()));

  auto opened = open_ephemeral(device.ss_family == AF_INET6 ? AF_INET6 : AF_INET);
  if (!opened) return std::unexpected(SearchError::from(opened.error()));
  const base::UniqueFd socket = std::move(*opened);

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeout;
  const nanoseconds step = timeout / 3;
  int sent = 0;
  std::array<std::uint8_t, INVITE_ANSWER_READ_BYTES> buffer{};

  while (true) {
    if (should_stop && should_stop()) return InviteAnswer::NoAnswer;
    Clock::time_point now = Clock::now();
    if (sent < INVITE_SENDINGS && now >= start + sent * step) {
      (void)::sendto(socket.get(), datagram->data(), datagram->size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&device), address_length(device));
      ++sent;
      now = Clock::now();
    }
    if (now >= deadline) return InviteAnswer::NoAnswer;
    std::optional<Clock::time_point> next_send;
    if (sent < INVITE_SENDINGS) next_send = start + sent * step;
    const nanoseconds wait = std::min<nanoseconds>(next_wait(now, deadline, next_send), INVITE_MAX_WAIT);
    if (auto set = set_receive_timeout(socket.get(), wait); !set) return std::unexpected(SearchError::from(set.error()));

    sockaddr_storage source{};
    socklen_t source_len = sizeof source;
    const ssize_t n = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source),
                                 &source_len);
    if (n < 0 || !same_socket_address(source, device)) continue;
    auto answer = parse_invite_answer(base::ByteView(buffer.data(), static_cast<std::size_t>(n)), invitation);
    if (answer) return *answer;
  }
}

}  // namespace lumaro::transport
