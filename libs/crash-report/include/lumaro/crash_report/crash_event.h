// Crash events in the crash-report service's event format (JSON objects): the event of a native
// crash read back from crash-pending.bin, the event of a panic, the modules attached to a
// panic's frames, and the before-send step that every event passes (operating-system context,
// then scrubbing). Pure functions over values; the scrubber is read under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/json.h"
#include "lumaro/crash_report/crash_record.h"
#include "lumaro/crash_report/scrubber.h"

namespace lumaro::crash_report {

// The module holding a code address, or nothing.
using ModuleLookup = std::function<std::optional<CrashModule>(std::uint64_t address)>;

// One frame of a captured stack: its address and, where symbols give them, its function, file
// and line.
struct StackFrame {
  std::uint64_t address = 0;
  std::optional<std::string> function;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
};

// The exception type of a record: an exception name for kind 1, a signal name for kind 2,
// "0x" and 8 upper-case hex digits or "signal {n}" for codes without a name.
std::string crash_exception_type(std::uint8_t kind, std::uint32_t code);

// "native crash in {place} (...)" with the place "{module}+0x{offset:x}" of the first frame,
// or "an unknown module".
std::string native_crash_text(const CrashRecord& record);

// The debug image of one module ("symbolic" native image).
base::JsonValue debug_image(const CrashRecord::Module& module, std::uint8_t kind, std::uint8_t arch);

// Whether frames of a module with this name count as the app's own code.
bool is_app_module(std::string_view name);

// The fatal event of a recorded native crash, with the record's time and release ("kivo@"
// and the release text of the run that crashed) and the given environment.
base::JsonValue native_crash_event(const CrashRecord& record, std::string_view environment);

// The text of a panic: the payload (or "Box<dyn Any>" when it is no text), " (at
// {file}:{line}:{column})" when there is a location and " [thread {name}]" when the thread
// has a name.
struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
std::string panic_text(const std::optional<std::string>& payload, const std::optional<PanicLocation>& location,
                       const std::optional<std::string>& thread_name);

// The fatal "panic" event with the frames of the panicking thread (innermost first as given;
// the event lists them outermost first). Release and environment are the client's.
base::JsonValue panic_event(std::string_view text, const std::vector<StackFrame>& frames);

// Adds the modules of the event's exception frames: each frame inside a found module gets the
// module's name as package (and in_app when unset); one debug image per module.
void attach_modules(base::JsonValue& event, const ModuleLookup& module_at, std::uint8_t kind, std::uint8_t arch);

// The before-send step: the "os" context set to name and version, then the whole event
// scrubbed. Never drops the event.
base::JsonValue prepare_crash_event(base::JsonValue event, std::string_view os_name, std::string_view os_version,
                                    const Scrubber& scrubber);

// "0x" and the address in lower-case hexadecimal, and back.
std::string hex_address(std::uint64_t address);
std::optional<std::uint64_t> parse_hex_address(std::string_view text);

}  // namespace lumaro::crash_report
