/*
 * Builds the JSON events for native crashes and panics and completes them before they are sent.
 * native_crash_event works from a parsed crash record that lists its own modules, while
 * panic_event starts from live stack frames and attach_modules adds module data to such an event
 * through a lookup. Both kinds of event share the same exception shape, hex address text and debug
 * image format. prepare_crash_event comes last: it adds the operating system and scrubs the
 * result.
 */
#include "lumaro/crash_report/crash_event.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace lumaro::crash_report {

using base::JsonValue;

namespace {

// The one Windows code for which native_crash_text also prints the record's address.
constexpr std::uint32_t ACCESS_VIOLATION = 0xC0000005;

struct NamedCode {
  std::uint32_t code;
  std::string_view name;
};

constexpr NamedCode EXCEPTION_NAMES[] = {
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xE06D7363, "C++ exception"},
};

constexpr NamedCode SIGNAL_NAMES[] = {
    {record_signal::ILL, "SIGILL"}, {record_signal::TRAP, "SIGTRAP"}, {record_signal::ABRT, "SIGABRT"},
    {record_signal::EMT, "SIGEMT"}, {record_signal::FPE, "SIGFPE"},   {record_signal::BUS, "SIGBUS"},
    {record_signal::SEGV, "SIGSEGV"}, {record_signal::SYS, "SIGSYS"},
};

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The service's debug-id form: a UUID in lower-case groups, "-{age:x}" when the age is not 0.
std::string debug_id(std::array<std::uint8_t, 16> uuid, std::uint32_t age) {
  // Sixteen bytes give 32 hex digits, cut below into groups of 8, 4, 4, 4 and 12.
  const std::string hex = lower_hex(uuid);
  std::string out = fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                                hex.substr(16, 4), hex.substr(20));
  // The age is in hex without padding, so an age of 26 adds "-1a".
  if (age != 0) out += fmt::format("-{:x}", age);
  return out;
}

// Returns the first module whose range holds the address. The pointer goes into the given vector,
// so it is stale once that vector grows.
const CrashRecord::Module* module_for(const std::vector<CrashRecord::Module>& modules, std::uint64_t address) {
  for (const auto& m : modules) {
    // Subtracting after the lower-bound check avoids base + size, which could wrap near the top of
    // the address space. The end is exclusive: base 0x1000 and size 0x200 cover 0x11ff but not
    // 0x1200, and a size of 0 covers nothing.
    if (m.base <= address && address - m.base < m.size) return &m;
  }
  return nullptr;
}

// Accepts both shapes of the member: an object with a "values" list, or the list itself.
JsonValue::Array* exception_values(JsonValue& event) {
  auto* exception = event.find("exception");
  if (exception == nullptr) return nullptr;
  if (auto* values = exception->find("values")) return values->as_array();
  return exception->as_array();
}

JsonValue* stack_frames(JsonValue& exception) {
  auto* trace = exception.find("stacktrace");
  if (trace == nullptr) return nullptr;
  auto* frames = trace->find("frames");
  // Returns the frames only when they are an array, so callers can dereference as_array without a
  // check of their own.
  return frames != nullptr && frames->is_array() ? frames : nullptr;
}

// Replaces an existing value, or appends the member when the key is new. The target must be an
// object.
void set_member(JsonValue& object, std::string_view key, JsonValue value) {
  if (auto* existing = object.find(key)) {
    *existing = std::move(value);
  } else {
    object.as_object()->push_back({std::string(key), std::move(value)});
  }
}

JsonValue fatal_exception(std::string type, std::string value, std::string_view mechanism, JsonValue::Array frames) {
  return JsonValue::object({
      {"type", JsonValue(std::move(type))},
      {"value", JsonValue(std::move(value))},
      {"mechanism", JsonValue::object({{"type", JsonValue(mechanism)}, {"handled", JsonValue(false)}})},
      {"stacktrace", JsonValue::object({{"frames", JsonValue(std::move(frames))}})},
  });
}

}  // namespace

std::string hex_address(std::uint64_t address) { return fmt::format("0x{:x}", address); }

std::optional<std::uint64_t> parse_hex_address(std::string_view text) {
  // Allows the prefix plus 1 to 16 digits. Sixteen digits are exactly 64 bits, so the shifts below
  // cannot push a digit out.
  if (text.size() < 3 || text.size() > 18 || (text.substr(0, 2) != "0x" && text.substr(0, 2) != "0X")) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text.substr(2)) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // Each digit moves the earlier ones up by four bits: "0x1F" goes from 1 to 1 * 16 + 15 = 31.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string crash_exception_type(std::uint8_t kind, std::uint32_t code) {
  if (kind == CRASH_KIND_SIGNAL) {
    for (const auto& s : SIGNAL_NAMES) {
      if (s.code == code) return std::string(s.name);
    }
    // A signal outside the table keeps its number in the text, so different unknown signals stay
    // apart.
    return fmt::format("signal {}", code);
  }
  // Any kind other than a signal is looked up as a Windows code, and an unlisted one is shown as
  // eight upper-case hex digits.
  for (const auto& e : EXCEPTION_NAMES) {
    if (e.code == code) return std::string(e.name);
  }
  return fmt::format("0x{:08X}", code);
}

std::string native_crash_text(const CrashRecord& record) {
  std::string place = "an unknown module";
  // Needs at least one frame, which read_crash_record ensures. The first frame is taken as the
  // place of the crash: address 0x1234 in a module based at 0x1000 reads as the module name
  // followed by "+0x234". The offset does not depend on where the module was loaded.
  if (const auto* m = module_for(record.modules, record.frames.front())) {
    place = fmt::format("{}+0x{:x}", m->name, record.frames.front() - m->base);
  }
  if (record.kind == CRASH_KIND_SIGNAL) {
    return fmt::format("native crash in {} (signal {}, address 0x{:x})", place, record.code, record.address);
  }
  if (record.code == ACCESS_VIOLATION) {
    return fmt::format("native crash in {} (code 0x{:08X}, address 0x{:x})", place, record.code, record.address);
  }
  return fmt::format("native crash in {} (code 0x{:08X})", place, record.code);
}

JsonValue debug_image(const CrashRecord::Module& module, std::uint8_t kind, std::uint8_t arch) {
  JsonValue image = JsonValue::object({
      {"type", JsonValue("symbolic")},
      {"code_file", JsonValue(module.name)},
      {"image_addr", JsonValue(hex_address(module.base))},
      {"image_size", JsonValue(module.size)},
      {"arch", JsonValue(arch == CRASH_ARCH_ARM64 ? "arm64" : "x86_64")},
  });
  auto& members = *image.as_object();
  if (kind == CRASH_KIND_WINDOWS) {
    // The CodeView GUID as a Windows GUID: its first three fields are little-endian.
    auto guid = module.id;
    // The first field has four bytes and the next two have two each, so 33 22 11 00 55 44 77 66
    // becomes 00112233-4455-6677. The last eight bytes keep their order. The swaps work on a copy,
    // so the module's own id is unchanged.
    std::reverse(guid.begin(), guid.begin() + 4);
    std::reverse(guid.begin() + 4, guid.begin() + 6);
    std::reverse(guid.begin() + 6, guid.begin() + 8);
    // The time stamp is padded to eight digits but the size is not: 0x5f and 0x1000 give
    // "0000005f1000".
    members.push_back({"code_id", JsonValue(fmt::format("{:08x}{:x}", module.time_stamp, module.size))});
    members.push_back({"debug_id", JsonValue(debug_id(guid, module.age))});
    if (!module.debug_file.empty()) members.push_back({"debug_file", JsonValue(module.debug_file)});
  } else {
    members.push_back({"code_id", JsonValue(lower_hex(module.id))});
    // The id bytes are used in stored order, and an age of 0 leaves the suffix off.
    members.push_back({"debug_id", JsonValue(debug_id(module.id, 0))});
  }
  return image;
}

// The match is case-sensitive and looks only at the start of the name.
bool is_app_module(std::string_view name) { return name.starts_with("lumaro"); }

JsonValue native_crash_event(const CrashRecord& record, std::string_view environment) {
  JsonValue::Array frames;
  // The record starts with the crashing frame, while the event lists the outermost call first, so
  // the walk runs backwards.
  for (auto it = record.frames.rbegin(); it != record.frames.rend(); ++it) {
    JsonValue frame = JsonValue::object({{"instruction_addr", JsonValue(hex_address(*it))}});
    // A frame outside the known modules is still listed, with its address alone.
    if (const auto* m = module_for(record.modules, *it)) {
      frame.as_object()->push_back({"package", JsonValue(m->name)});
      frame.as_object()->push_back({"in_app", JsonValue(is_app_module(m->name))});
    }
    frames.push_back(std::move(frame));
  }
  JsonValue::Array images;
  for (const auto& m : record.modules) images.push_back(debug_image(m, record.kind, record.arch));
  return JsonValue::object({
      {"level", JsonValue("fatal")},
      {"platform", JsonValue("native")},
      {"timestamp", JsonValue(record.time)},
      {"release", JsonValue("kivo@" + record.release)},
      {"environment", JsonValue(environment)},
      {"exception",
       JsonValue::object({{"values", JsonValue::array({fatal_exception(
                                         crash_exception_type(record.kind, record.code), native_crash_text(record),
                                         record.kind == CRASH_KIND_SIGNAL ? "signalhandler" : "seh",
                                         std::move(frames))})}})},
      {"debug_meta", JsonValue::object({{"images", JsonValue(std::move(images))}})},
  });
}

std::string panic_text(const std::optional<std::string>& payload, const std::optional<PanicLocation>& location,
                       const std::optional<std::string>& thread_name) {
  // With all parts present the text reads like "boom (at a.rs:3:5) [thread main]"; a missing
  // location or thread name is simply left out.
  std::string text = payload ? *payload : "Box<dyn Any>";
  if (location) text += fmt::format(" (at {}:{}:{})", location->file, location->line, location->column);
  if (thread_name) text += fmt::format(" [thread {}]", *thread_name);
  return text;
}

JsonValue panic_event(std::string_view text, const std::vector<StackFrame>& frames) {
  JsonValue::Array listed;
  // Reversed for the same reason as in native_crash_event. Function, file and line are added only
  // when known.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    JsonValue frame = JsonValue::object({{"instruction_addr", JsonValue(hex_address(it->address))}});
    auto& members = *frame.as_object();
    if (it->function) members.push_back({"function", JsonValue(*it->function)});
    if (it->file) members.push_back({"filename", JsonValue(*it->file)});
    if (it->line) members.push_back({"lineno", JsonValue(*it->line)});
    listed.push_back(std::move(frame));
  }
  // No time, platform or release is set here; capture_event supplies them as defaults.
  return JsonValue::object({
      {"level", JsonValue("fatal")},
      {"exception", JsonValue::object({{"values", JsonValue::array({fatal_exception(
                                                       "panic", std::string(text), "panic", std::move(listed))})}})},
  });
}

// Works in two passes: the first collects the modules behind the frames, the second writes them
// into the frames. Pointers from module_for are kept only in the second pass, when the vector no
// longer grows. Without a lookup function no module is found and the event stays unchanged.
void attach_modules(JsonValue& event, const ModuleLookup& module_at, std::uint8_t kind, std::uint8_t arch) {
  auto* exceptions = exception_values(event);
  if (exceptions == nullptr) return;
  std::vector<CrashRecord::Module> modules;
  auto frame_address = [](const JsonValue& frame) -> std::optional<std::uint64_t> {
    const auto* addr = frame.find("instruction_addr");
    if (addr == nullptr || !addr->is_string()) return std::nullopt;
    return parse_hex_address(*addr->as_string());
  };
  for (auto& exception : *exceptions) {
    auto* frames = stack_frames(exception);
    if (frames == nullptr) continue;
    for (const auto& frame : *frames->as_array()) {
      const auto address = frame_address(frame);
      // An address inside a module already found needs no new lookup, so many frames in one module
      // cost one call and give one image.
      if (!address || module_for(modules, *address) != nullptr || !module_at) continue;
      if (auto found = module_at(*address)) modules.push_back(parsed_module(*found));
    }
  }
  for (auto& exception : *exceptions) {
    auto* frames = stack_frames(exception);
    if (frames == nullptr) continue;
    for (auto& frame : *frames->as_array()) {
      const auto address = frame_address(frame);
      const auto* m = address ? module_for(modules, *address) : nullptr;
      if (m == nullptr || !frame.is_object()) continue;
      set_member(frame, "package", JsonValue(m->name));
      // An "in_app" value that is already there wins, whereas "package" is overwritten.
      if (frame.find("in_app") == nullptr) frame.as_object()->push_back({"in_app", JsonValue(is_app_module(m->name))});
    }
  }
  if (modules.empty() || !event.is_object()) return;
  if (event.find("debug_meta") == nullptr) {
    // Appending to the event may move its members, so the exceptions pointer from above must not
    // be used from here on.
    event.as_object()->push_back({"debug_meta", JsonValue::object({{"images", JsonValue(JsonValue::Array{})}})});
  }
  auto* meta = event.find("debug_meta");
  if (meta->find("images") == nullptr && meta->is_object()) {
    meta->as_object()->push_back({"images", JsonValue(JsonValue::Array{})});
  }
  // New images go after existing ones. A "debug_meta" or "images" of another type is left alone.
  if (auto* images = meta->find("images"); images != nullptr && images->is_array()) {
    for (const auto& m : modules) images->as_array()->push_back(debug_image(m, kind, arch));
  }
}

JsonValue prepare_crash_event(JsonValue event, std::string_view os_name, std::string_view os_version,
                              const Scrubber& scrubber) {
  if (!event.is_object()) return event;
  if (event.find("contexts") == nullptr) event.as_object()->push_back({"contexts", JsonValue(JsonValue::Object{})});
  auto* contexts = event.find("contexts");
  // A "contexts" value that is not an object is replaced, because set_member needs an object to
  // write to.
  if (!contexts->is_object()) *contexts = JsonValue(JsonValue::Object{});
  set_member(*contexts, "os",
             JsonValue::object({{"type", JsonValue("os")}, {"name", JsonValue(os_name)}, {"version", JsonValue(os_version)}}));
  // Scrubbing comes last so that it also covers the context added above.
  scrub_event(scrubber, event);
  return event;
}

}  // namespace lumaro::crash_report
