// crash-pending.bin: the fixed-size record that a native crash handler writes while the
// process dies, and its reader for the next start.
//
// The record is 4616 bytes, integers little-endian: magic "KIVOCRS1", a 32-byte release text,
// the crash time, kind (1 Windows exception, 2 POSIX signal), architecture, code, crash address,
// up to 64 frame addresses (innermost first) and up to 24 module records of 168 bytes.
//
// CrashRecordBuffer is the writer's side: a static buffer whose operations never allocate,
// lock or fail, so that a signal handler may use them. read_crash_record checks and parses a
// stored record; it never fails loudly (a bad record is no record).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::crash_report {

inline constexpr std::size_t CRASH_RECORD_SIZE = 4616;
inline constexpr std::size_t CRASH_MODULE_SIZE = 168;
inline constexpr std::size_t MAX_CRASH_FRAMES = 64;
inline constexpr std::size_t MAX_CRASH_MODULES = 24;
inline constexpr std::size_t CRASH_RELEASE_BYTES = 32;
inline constexpr std::size_t CRASH_NAME_BYTES = 64;
inline constexpr std::string_view CRASH_RECORD_MAGIC = "KIVOCRS1";
inline constexpr std::string_view CRASH_RECORD_FILE = "crash-pending.bin";

inline constexpr std::uint8_t CRASH_KIND_WINDOWS = 1;  // code: an exception code; PE identities
inline constexpr std::uint8_t CRASH_KIND_SIGNAL = 2;   // code: a signal number; plain UUIDs
inline constexpr std::uint8_t CRASH_ARCH_X86_64 = 1;
inline constexpr std::uint8_t CRASH_ARCH_ARM64 = 2;

// Signal numbers as kind-2 records store them (the event's signal table), whatever the
// writing system numbers them.
namespace record_signal {
inline constexpr std::uint32_t ILL = 4;
inline constexpr std::uint32_t TRAP = 5;
inline constexpr std::uint32_t ABRT = 6;
inline constexpr std::uint32_t EMT = 7;
inline constexpr std::uint32_t FPE = 8;
inline constexpr std::uint32_t BUS = 10;
inline constexpr std::uint32_t SEGV = 11;
inline constexpr std::uint32_t SYS = 12;
}  // namespace record_signal

// One module record as it stands in the file. Names are zero-padded, without a terminator when
// all 64 bytes are used.
struct CrashModule {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 16> id{};  // CodeView GUID (kind 1) or module UUID (kind 2)
  std::uint32_t age = 0;
  std::uint32_t time_stamp = 0;
  std::array<char, CRASH_NAME_BYTES> name{};
  std::array<char, CRASH_NAME_BYTES> debug_file{};

  bool contains(std::uint64_t address) const { return base <= address && address - base < size; }
};

// Sets a zero-padded name field to the first 64 bytes of `text` after its last '\' or '/'.
void set_module_name(std::array<char, CRASH_NAME_BYTES>& field, std::string_view text) noexcept;

// The writer's record. Every operation is async-signal-safe: plain stores into `bytes`.
class CrashRecordBuffer {
 public:
  // Zeroes the record and fills the header with frame count 0 and module count 0. `release`
  // is stored cut to 32 bytes.
  void reset(std::string_view release, std::uint64_t time, std::uint8_t kind, std::uint8_t arch,
             std::uint32_t code, std::uint64_t address) noexcept;
  // Appends a frame; false when 64 are stored.
  bool push_frame(std::uint64_t address) noexcept;
  // Appends a module; false when 24 are stored.
  bool push_module(const CrashModule& module) noexcept;

  std::uint32_t frame_count() const noexcept;
  std::uint64_t frame(std::size_t index) const noexcept;
  std::uint32_t module_count() const noexcept;
  // Whether a stored module's range holds the address.
  bool has_module_for(std::uint64_t address) const noexcept;

  // The module pass: for each stored frame outside every stored module, asks `lookup` (a
  // function `bool(std::uint64_t address, CrashModule& out)`) and appends what it yields, up
  // to 24 modules.
  template <class Lookup>
  void add_modules(Lookup&& lookup) noexcept {
    const std::uint32_t frames = frame_count();
    for (std::uint32_t i = 0; i < frames && module_count() < MAX_CRASH_MODULES; ++i) {
      const std::uint64_t address = frame(i);
      if (has_module_for(address)) continue;
      CrashModule module;
      if (lookup(address, module)) push_module(module);
    }
  }

  std::span<const std::uint8_t, CRASH_RECORD_SIZE> data() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, CRASH_RECORD_SIZE> bytes_{};
};

// A parsed record; texts are cleaned (see clean_record_text).
struct CrashRecord {
  struct Module {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 16> id{};
    std::uint32_t age = 0;
    std::uint32_t time_stamp = 0;
    std::string name;
    std::string debug_file;
    bool operator==(const Module&) const = default;
  };

  std::string release;
  std::uint64_t time = 0;
  std::uint8_t kind = 0;
  std::uint8_t arch = 0;
  std::uint32_t code = 0;
  std::uint64_t address = 0;
  std::vector<std::uint64_t> frames;
  std::vector<Module> modules;
  bool operator==(const CrashRecord&) const = default;
};

// The text up to its first zero byte, decoded with invalid UTF-8 replaced, then every
// character other than an ASCII letter or digit, ' ', '+', '-', '.' and '_' as one '_'.
std::string clean_record_text(std::string_view raw);

// The parsed module with cleaned names.
CrashRecord::Module parsed_module(const CrashModule& module);

// The record, or nothing when the bytes are not exactly 4616 long, the magic differs, kind or
// architecture is outside 1 to 2, more than 24 modules or a frame count outside 1 to 64.
std::optional<CrashRecord> read_crash_record(std::span<const std::uint8_t> bytes);

}  // namespace lumaro::crash_report
