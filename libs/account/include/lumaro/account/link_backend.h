// LinkBackend: the device-link calls of the account service (start a link this computer shows,
// poll it, take its custom token, cancel it; approve another device's link; sign the other
// devices out). Implemented by the identity service's callable functions, the fake of
// development builds and the backend that answers "not configured".
//
// Threads: every operation blocks its calling worker thread for at most one request; an
// implementation is shared and may be called from several threads at once (a poll and a cancel
// of the same link, say). The backend keeps no link state: the service holds the LinkId, code
// and expiry between calls. Errors: the `LinkError` kinds only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumaro/account/account_error.h"
#include "lumaro/account/link_id.h"

namespace lumaro::account {

// Who asks to be signed in; the desktop app starts its own links as `computer`.
enum class LinkKind : std::uint8_t { device, computer };

// "device", "computer".
std::string_view word(LinkKind kind);

struct LinkStart {
  LinkId id;
  std::string code;              // exactly six ASCII digits
  std::uint64_t expires_at_ms;   // Unix time in milliseconds at which the link ends
  bool operator==(const LinkStart&) const = default;
};

// The answer of a poll: still pending, expired, or approved (with the approving account's
// address when the service gives one).
struct LinkPending {
  bool operator==(const LinkPending&) const = default;
};
struct LinkExpired {
  bool operator==(const LinkExpired&) const = default;
};
struct LinkApproved {
  std::optional<std::string> email;
  bool operator==(const LinkApproved&) const = default;
};
using LinkPoll = std::variant<LinkPending, LinkExpired, LinkApproved>;

class LinkBackend {
 public:
  virtual ~LinkBackend() = default;

  [[nodiscard]] virtual std::expected<LinkStart, LinkError> start_link(LinkKind kind) const = 0;
  [[nodiscard]] virtual std::expected<LinkPoll, LinkError> poll_link(const LinkId& id) const = 0;
  // The custom token of an approved link.
  [[nodiscard]] virtual std::expected<std::string, LinkError> take_link(const LinkId& id) const = 0;
  [[nodiscard]] virtual std::expected<void, LinkError> cancel_link(const LinkId& id) const = 0;
  // Approves another device's code or link with this session's ID token; gives what it approved.
  [[nodiscard]] virtual std::expected<LinkKind, LinkError> approve_link(std::string_view id_token,
                                                                        const ApprovalInput& input) const = 0;
  // Ends every other session of the account; gives a custom token to sign this computer in again.
  [[nodiscard]] virtual std::expected<std::string, LinkError> sign_out_other_devices(
      std::string_view id_token, const std::array<std::uint8_t, 32>& host_key) const = 0;
};

}  // namespace lumaro::account
