// host_log: the host's log line. It goes to standard error, then to the process's host-log hook
// when one is installed (the desktop app installs one that feeds its engine log). The hook is
// held under a process-wide reader-writer lock: lines from any thread, a hook change at any time.
#pragma once

#include <functional>
#include <string_view>

#include "lumaro/base/log.h"

namespace lumaro::serve {

using HostLogHook = std::function<void(std::string_view line)>;

void host_log(std::string_view line);
// host_log as a line sink, for the parts of the host that log through one.
base::LineSink host_log_sink();
// Replaces the hook; an empty function removes it.
void set_host_log_hook(HostLogHook hook);

}  // namespace lumaro::serve
