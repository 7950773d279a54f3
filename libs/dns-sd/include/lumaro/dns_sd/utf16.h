// UTF-8 and UTF-16 conversions for texts that cross the DNS service table.
#pragma once

#include "lumaro/base/utf16.h"

namespace lumaro::dns_sd {

using base::utf16_to_utf8;
using base::utf16_to_utf8_lossy;
using base::utf8_to_utf16;

}  // namespace lumaro::dns_sd
