// The panic hook: the app's own fatal errors (std::terminate, whether from an exception that
// nobody caught or called directly, and base::panic with its place in the source) reported at
// once from the failing thread through the current crash client, which is flushed for up to 2
// seconds before the previous terminate or panic handler runs and the process ends as it would
// without crash reporting.
//
// Nothing is reported on the thread "crash-reports", while the same thread is already
// reporting a panic, or while the current crash client slot is empty.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/crash_report/crash_event.h"

namespace lumaro::crash_report {

inline constexpr std::chrono::seconds PANIC_FLUSH_TIMEOUT{2};

struct PanicInfo {
  std::optional<std::string> payload;  // none: no text
  std::optional<PanicLocation> location;
};

struct PanicHookPlatform {
  // The calling thread's frames, innermost first, without the hook's own.
  std::function<std::vector<StackFrame>()> capture_stack;
  // Runs after a panic was handed to the client (the native handler need not record the
  // abort that follows).
  std::function<void()> after_report;
};

// Reports one panic through the current crash client; true when it was handed to the client.
bool report_panic(const PanicInfo& info, const PanicHookPlatform& platform);

// The panic of the exception in flight: its what(), or the text of a thrown string.
PanicInfo current_exception_panic();

// Installs the terminate and panic handlers once per process; later calls change nothing.
void install_panic_hook(PanicHookPlatform platform);

}  // namespace lumaro::crash_report
