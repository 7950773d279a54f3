// Readable gtest output for the account kinds.
#pragma once

#include <ostream>

#include "lumaro/account/account_error.h"

namespace lumaro::account {

inline void PrintTo(AuthError e, std::ostream* os) { *os << word(e); }
inline void PrintTo(LinkError e, std::ostream* os) { *os << word(e); }

}  // namespace lumaro::account
