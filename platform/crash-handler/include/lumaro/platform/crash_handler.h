// The native crash handler: records a crash that ends the process (a fault, an illegal
// instruction, an abort) into crash-pending.bin, shaped after an unhandled-exception filter.
//
// install_native_crash_handler prepares everything the handler needs (the record path, the
// release text, the loaded modules with their identities, an alternate signal stack for the
// installing thread and, through the thread start hook of lumaro/base/thread.h, for every thread
// the tree names from then on) and arms it; the handler itself allocates nothing, takes no lock
// and makes only async-signal-safe calls. Libraries loaded later join the modules the next time
// a named thread starts or module_at or capture_stack runs. A signal goes first to the handler
// that was there before; only a signal that then ends the process is recorded (an earlier
// handler that returns after putting the default action back, an abort, a default or ignored
// fault), and the default action follows. A fault an earlier handler recovers from, and a signal
// it ends the process for itself, leave no record. The record is written three times (after the
// first frame, after the modules of that frame, after the whole stack). At most one crash is
// recorded per process.
//
// State: idle, armed, recording (also the final state once a crash was recorded). Installation
// and disarming may come from any thread; installations are serialised.
//
// Errors: "the data folder's path is too long" (1024 bytes or more, or a zero byte), "a crash is
// being recorded".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/crash_report/crash_event.h"
#include "lumaro/crash_report/crash_record.h"

namespace lumaro::platform::crash_handler {

inline constexpr std::size_t MAX_RECORD_PATH_BYTES = 1024;

// The record kind and architecture this build writes.
std::uint8_t native_crash_kind();
std::uint8_t native_crash_arch();

[[nodiscard]] std::expected<void, std::string> install_native_crash_handler(const std::filesystem::path& record_path,
                                                                            std::string_view release);

// Armed to idle; whether the handler was armed.
bool disarm_native_crash_handler();

// The loaded module that holds the address (the main program named by its file name).
std::optional<crash_report::CrashModule> module_at(std::uint64_t address);

// The calling thread's stack, innermost first, without this function's frame, with function
// names where the symbols give them.
std::vector<crash_report::StackFrame> capture_stack();

// The record's number for a signal of this system (SIGBUS, SIGSYS ... as the event table
// numbers them); other signals keep their number.
std::uint32_t record_signal_number(int signal);

}  // namespace lumaro::platform::crash_handler
