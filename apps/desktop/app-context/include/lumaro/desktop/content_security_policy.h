// The page's content-security policy: the configured text, its parsed form and the policy sent
// with each HTML answer.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::desktop {

// The configured policy: ten directives joined by "; ". The page reaches the shell through the
// web view's script message handler, never over a connection, so connect-src allows the app's
// own origin only: an IPC origin such as http://ipc.localhost would let the page reach whatever
// listens on 127.0.0.1:80.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; connect-src 'self'; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
  bool operator==(const CspDirective&) const = default;
};
using CspPolicy = std::vector<CspDirective>;  // in the configured order

// Splits at ";", trims each piece and splits it at blanks; the first word names the directive.
// Empty pieces are skipped.
CspPolicy parse_policy(std::string_view text);
// Directives joined by "; ", each followed by its sources, all separated by single blanks.
std::string policy_text(const CspPolicy& policy);

// The policy of one page: when there are nonce or hash sources, script-src gets 'self' (if it
// lacks it), then the nonces as 'nonce-N', then the hash sources. Directives named in `frozen`
// are left exactly as configured.
std::string page_policy(std::string_view configured, std::span<const std::string> hash_sources,
                        std::span<const std::string> nonces, std::span<const std::string> frozen);

}  // namespace lumaro::desktop
