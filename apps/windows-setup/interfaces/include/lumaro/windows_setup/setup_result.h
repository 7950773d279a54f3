// The result type of every fallible setup operation: the value, or one lower-case sentence that
// names what failed (the texts each operation documents).
#pragma once

#include <expected>
#include <string>

#include "lumaro/base/error.h"

namespace lumaro::windows_setup {

using SetupError = base::TextError;

template <class T>
using SetupResult = std::expected<T, SetupError>;

// The failure with the given text.
inline std::unexpected<SetupError> setup_failure(std::string text) {
  return std::unexpected(SetupError{std::move(text)});
}

}  // namespace lumaro::windows_setup
