// The Win32 number of a file-system failure, for file_system_error_text.
#pragma once

#include <cstdint>
#include <system_error>

namespace lumaro::windows_setup::detail {

// The nearest Win32 code of a system error; 31 (ERROR_GEN_FAILURE) when none is near.
std::uint32_t win32_of(const std::error_code& ec);

}  // namespace lumaro::windows_setup::detail
