// The text of a failed system call's code as the encoding code prints it: the system's message
// and the code in parentheses ("The parameter is incorrect. (0x80070057)"), only the code when
// there is no message. Media codes have their messages too.
#pragma once

#include <string>

#include "lumaro/platform/graphics.h"
#include "lumaro/platform/media_foundation.h"

namespace lumaro::encode {

inline std::string hresult_text(platform::HResult code) { return platform::media_error_text(code); }

}  // namespace lumaro::encode
