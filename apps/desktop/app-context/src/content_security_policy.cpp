#include "lumaro/desktop/content_security_policy.h"

#include <algorithm>

namespace lumaro::desktop {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(' ', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

CspPolicy parse_policy(std::string_view text) {
  CspPolicy policy;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    auto parts = words(trim(text.substr(start, end - start)));
    if (!parts.empty()) {
      CspDirective directive{std::move(parts.front()), {}};
      directive.sources.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
      policy.push_back(std::move(directive));
    }
    start = end + 1;
  }
  return policy;
}

std::string policy_text(const CspPolicy& policy) {
  std::string out;
  for (const auto& directive : policy) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) out += " " + source;
  }
  return out;
}

std::string page_policy(std::string_view configured, std::span<const std::string> hash_sources,
                        std::span<const std::string> nonces, std::span<const std::string> frozen) {
  CspPolicy policy = parse_policy(configured);
  const bool script_src_frozen = std::ranges::find(frozen, std::string_view("script-src")) != frozen.end();
  if ((!hash_sources.empty() || !nonces.empty()) && !script_src_frozen) {
    auto it = std::ranges::find(policy, std::string_view("script-src"), &CspDirective::name);
    if (it == policy.end()) it = policy.insert(policy.end(), CspDirective{"script-src", {}});
    if (std::ranges::find(it->sources, std::string_view("'self'")) == it->sources.end())
      it->sources.emplace_back("'self'");
    for (const auto& nonce : nonces) it->sources.push_back("'nonce-" + nonce + "'");
    for (const auto& hash : hash_sources) it->sources.push_back(hash);
  }
  return policy_text(policy);
}

}  // namespace lumaro::desktop
