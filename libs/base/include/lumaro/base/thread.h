// Naming threads as they show in debuggers and `ps -L`.
#pragma once

#include <string_view>

namespace lumaro::base {

// Names the calling thread; names longer than 15 bytes are cut (the kernel's limit).
void set_current_thread_name(std::string_view name);

}  // namespace lumaro::base
