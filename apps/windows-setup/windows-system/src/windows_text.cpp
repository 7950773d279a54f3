/*
 * Turns error numbers into the messages that the setup code shows. Codes from device and
 * certificate calls are first brought to one HRESULT form, so a plain Win32 number and its wrapped
 * form read alike, and device errors may gain a hint on what to do. File errors take another path:
 * win32_of maps errno values to Win32 numbers, and file_system_error_text words them without the
 * HRESULT step.
 */
#include <cerrno>

#include <fmt/format.h>

#include "file_error.h"
#include "lumaro/platform/win32.h"
#include "lumaro/windows_setup/windows_system.h"

namespace lumaro::windows_setup {

namespace {

constexpr std::string_view kTrustHint =
    " (the package's signature is not trusted on this PC: a test-signed package needs test-signing mode and the "
    "test certificate, see installer\\windows\\README.md)";

std::uint32_t as_hresult(std::uint32_t code) {
  // 0 and codes with the top bit set pass unchanged; the rest are wrapped by their low 16 bits, so
  // 5 becomes 0x80070005 while 0x800B0109 stays as it is.
  if (code == 0 || (code & 0x80000000u) != 0) return code;
  return 0x80070000u + (code & 0xFFFFu);
}

std::string message_of(std::uint32_t code) {
  std::string m(platform::win32::system_message(code));
  while (!m.empty() && (m.back() == ' ' || m.back() == '\n' || m.back() == '\r' || m.back() == '\t')) m.pop_back();
  return m;
}

// Windows' text for the code with the code in brackets, or the code alone.
std::string windows_text(std::uint32_t code) {
  const std::string m = message_of(code);
  if (m.empty()) return fmt::format("0x{:08X}", code);
  return fmt::format("{} (0x{:08X})", m, code);
}

}  // namespace

std::string setup_error_text(std::string_view what, std::uint32_t code) {
  const std::uint32_t hr = as_hresult(code);
  // Undoes the wrapping for the switch, so that 5 and 0x80070005 both reach case 5. Codes with
  // another upper half, such as 0xE000022F, are compared whole.
  const std::uint32_t c = (hr >> 16) == 0x8007 ? (hr & 0xFFFF) : hr;
  std::string_view hint;
  switch (c) {
    case 0xE000022F:
    case 0xE0000240:
    case 0xE0000242:
    case 0xE0000243:
    case 0xE0000244:
    case 0x800B0100:
    case 0x800B0109:
    case 0x800B010A: hint = kTrustHint; break;
    case 5: hint = " (run elevated)"; break;
    default: break;
  }
  return fmt::format("{}: {} (0x{:08X}){}", what, windows_text(hr), hr, hint);
}

std::string trust_error_text(std::string_view context, std::uint32_t code) {
  const std::uint32_t hr = as_hresult(code);
  return fmt::format("{}: {} (0x{:08X})", context, windows_text(hr), hr);
}

namespace detail {

// Must be called only with a real error: an empty error_code has the value 0 and would fall to the
// default, 31, like any errno without a case here.
std::uint32_t win32_of(const std::error_code& ec) {
  switch (ec.value()) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case EEXIST: return 183;
    case ENOTEMPTY: return 145;
    case EBUSY: return 32;
    case ENOSPC: return 112;
    default: return 31;
  }
}

}  // namespace detail

std::string file_system_error_text(std::uint32_t code) {
  std::string m = message_of(code);
  // A number without a system text still gives a usable message: 9999 would read "Unknown error
  // 9999 (os error 9999)".
  if (m.empty()) m = fmt::format("Unknown error {}", code);
  return fmt::format("{} (os error {})", m, code);
}

}  // namespace lumaro::windows_setup
