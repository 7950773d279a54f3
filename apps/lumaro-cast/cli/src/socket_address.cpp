/*
 * Converts socket addresses between text and `SocketAddress`, and on to the `sockaddr_storage`
 * that socket calls take. A leading "[" selects the IPv6 form `[address%scope]:port`; other text
 * is read as `a.b.c.d:port`. IPv4 is parsed by hand to keep its rules strict, while IPv6 is
 * filtered and then left to `inet_pton`. The helpers return empty optionals, and `parse` turns
 * each failure into the same message.
 */
#include "lumaro/cli/socket_address.h"

#include <arpa/inet.h>

#include <optional>

#include <fmt/format.h>

namespace lumaro::cli {

namespace {

constexpr std::string_view kSyntax = "invalid socket address syntax";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One or more ASCII digits (leading zeros allowed) whose value is at most `max`.
std::optional<std::uint64_t> digits_value(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` never exceeds `max` before the next multiplication. The
    // largest limit used here is 0xFFFFFFFF, and ten times that is far from wrapping 64 bits.
    if (value > max) return std::nullopt;
  }
  return value;
}

// Port 0 is accepted, and so are leading zeros: "00080" is 80. A sign is refused.
std::optional<std::uint16_t> port_of(std::string_view text) {
  auto value = digits_value(text, 0xFFFF);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// a.b.c.d, each part 0..255 in at most three digits and without a leading zero.
std::optional<std::array<std::uint8_t, 4>> ipv4_of(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The last part takes the whole remainder, so in "1.2.3.4.5" it is "4.5" and fails the digit
    // check.
    const std::size_t dot = i + 1 < out.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    auto value = digits_value(part, 255);
    if (!value) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*value);
    // Steps over the dot too, except after the last part, where there is none and one more
    // character would run past the end.
    text.remove_prefix(dot == text.size() ? dot : dot + 1);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ipv6_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_hex_digit(c) && c != ':' && c != '.') return std::nullopt;
  }
  // `inet_pton` needs a terminated string, which a `string_view` does not promise.
  const std::string s(text);
  std::array<std::uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return SocketAddress{transport::IpAddress::v4_of(ip), port, 0};
}

std::expected<SocketAddress, base::TextError> SocketAddress::parse(std::string_view text) {
  const auto refuse = [] { return std::unexpected(base::TextError{std::string(kSyntax)}); };
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return refuse();
    std::string_view inside = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    std::uint32_t scope = 0;
    // The scope must be a number: "[fe80::1%3]:80" gives scope 3, while "%eth0" or a bare "%" is
    // refused. It is cut off here because the address filter does not accept "%".
    if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
      auto value = digits_value(inside.substr(percent + 1), 0xFFFFFFFF);
      if (!value) return refuse();
      scope = static_cast<std::uint32_t>(*value);
      inside = inside.substr(0, percent);
    }
    auto ip = ipv6_of(inside);
    if (!ip || after.empty() || after.front() != ':') return refuse();
    auto port = port_of(after.substr(1));
    if (!port) return refuse();
    return SocketAddress{transport::IpAddress::v6_of(*ip), *port, scope};
  }
  // Splitting at the first colon also refuses IPv6 without brackets: "::1:80" leaves an empty IPv4
  // part.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return refuse();
  auto ip = ipv4_of(text.substr(0, colon));
  auto port = port_of(text.substr(colon + 1));
  if (!ip || !port) return refuse();
  return v4(*ip, *port);
}

sockaddr_storage SocketAddress::to_sockaddr() const {
  sockaddr_storage out = transport::make_socket_address(ip, port);
  // The cast is valid only for IPv6, where the storage holds a `sockaddr_in6`. The scope is set
  // afterwards because `make_socket_address` is given just the address and port.
  if (ip.v6) reinterpret_cast<sockaddr_in6&>(out).sin6_scope_id = scope_id;
  return out;
}

std::string SocketAddress::to_string() const {
  if (!ip.v6) return fmt::format("{}:{}", ip.to_string(), port);
  // Scope 0 means none and is left out, so the text reads back to the same value.
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace lumaro::cli
