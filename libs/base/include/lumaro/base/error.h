// The error-result idiom: every fallible operation returns std::expected<T, E>, where E is a
// small value whose one `text()` function gives the lower-case sentence that names the failure.
// Any such E prints with fmt as its text.
#pragma once

#include <concepts>
#include <expected>
#include <string>

#include <fmt/format.h>

namespace lumaro::base {

template <class E>
concept HasText = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
};

// A failure that is only a text (for areas whose errors are plain sentences).
struct TextError {
  std::string message;
  std::string text() const { return message; }
  bool operator==(const TextError&) const = default;
};

}  // namespace lumaro::base

template <lumaro::base::HasText E>
struct fmt::formatter<E> : fmt::formatter<std::string> {
  auto format(const E& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
