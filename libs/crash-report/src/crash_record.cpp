/*
 * Writes and reads a crash record, a little-endian binary block of fixed size. CrashRecordBuffer
 * fills its own byte array in place: reset comes first, then push_frame and push_module append
 * entries and raise the counts. read_crash_record goes the other way, checking size, magic, kinds
 * and counts before it reads any entry, and cleaning all text. Both directions use the same
 * offsets, so a layout change must be made on both sides.
 */
#include "lumaro/crash_report/crash_record.h"

#include "lumaro/base/bytes.h"
#include "lumaro/base/utf8.h"

namespace lumaro::crash_report {

namespace {

// Field offsets in the record and in a module record.
constexpr std::size_t RELEASE_AT = 8;
constexpr std::size_t TIME_AT = 40;
constexpr std::size_t KIND_AT = 48;
constexpr std::size_t ARCH_AT = 49;
// The two bytes after the arch field are unused and stay zero after reset.
constexpr std::size_t CODE_AT = 52;
constexpr std::size_t ADDRESS_AT = 56;
constexpr std::size_t FRAME_COUNT_AT = 64;
constexpr std::size_t MODULE_COUNT_AT = 68;
// Frames take eight bytes each, so there is room for (584 - 72) / 8 = 64 of them before the
// modules begin.
constexpr std::size_t FRAMES_AT = 72;
constexpr std::size_t MODULES_AT = 584;

// The width written is that of T, which is deduced from the argument, so the argument's type is
// part of the record layout. The caller keeps the field within the span.
template <class T>
void put(std::span<std::uint8_t> out, std::size_t at, T value) noexcept {
  base::store_le<T>(out.subspan(at).template first<sizeof(T)>(), value);
}

template <class T>
T get(std::span<const std::uint8_t> in, std::size_t at) noexcept {
  return base::load_le<T>(in.subspan(at).template first<sizeof(T)>());
}

// Does no bounds check of its own; callers limit n to the width of the field.
void put_bytes(std::span<std::uint8_t> out, std::size_t at, const void* data, std::size_t n) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < n; ++i) out[at + i] = p[i];
}

// Stops at the first zero byte or after n bytes, since a completely filled field has no
// terminator. The view points into the given bytes.
std::string_view field_text(std::span<const std::uint8_t> in, std::size_t at, std::size_t n) {
  const auto* p = reinterpret_cast<const char*>(in.data() + at);
  std::size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return {p, len};
}

// Accepts ASCII only, which is why clean_record_text can narrow a kept character to char without
// loss.
bool kept_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U' ' ||
         c == U'+' || c == U'-' || c == U'.' || c == U'_';
}

}  // namespace

// Keeps what follows the last slash or backslash, so "C:\app\x.dll" is stored as "x.dll". A longer
// name is cut to the field, and one that fills it has no zero at the end.
void set_module_name(std::array<char, CRASH_NAME_BYTES>& field, std::string_view text) noexcept {
  const auto cut = text.find_last_of("\\/");
  if (cut != std::string_view::npos) text.remove_prefix(cut + 1);
  field.fill('\0');
  for (std::size_t i = 0; i < text.size() && i < field.size(); ++i) field[i] = text[i];
}

void CrashRecordBuffer::reset(std::string_view release, std::uint64_t time, std::uint8_t kind, std::uint8_t arch,
                              std::uint32_t code, std::uint64_t address) noexcept {
  // Clearing everything sets both counts to 0 and ends short texts with zeros, so reset must come
  // before the first push.
  bytes_.fill(0);
  put_bytes(bytes_, 0, CRASH_RECORD_MAGIC.data(), CRASH_RECORD_MAGIC.size());
  put_bytes(bytes_, RELEASE_AT, release.data(), release.size() < CRASH_RELEASE_BYTES ? release.size() : CRASH_RELEASE_BYTES);
  put(bytes_, TIME_AT, time);
  bytes_[KIND_AT] = kind;
  bytes_[ARCH_AT] = arch;
  put(bytes_, CODE_AT, code);
  put(bytes_, ADDRESS_AT, address);
}

bool CrashRecordBuffer::push_frame(std::uint64_t address) noexcept {
  const std::uint32_t n = frame_count();
  if (n >= MAX_CRASH_FRAMES) return false;
  put(bytes_, FRAMES_AT + 8 * n, address);
  // The count rises only after the address is in place, so it covers finished entries. n must stay
  // 32 bits wide: a 64-bit value here would also overwrite the module count four bytes further on.
  put(bytes_, FRAME_COUNT_AT, n + 1);
  return true;
}

bool CrashRecordBuffer::push_module(const CrashModule& module) noexcept {
  const std::uint32_t n = module_count();
  // A full table leaves the record unchanged and reports false.
  if (n >= MAX_CRASH_MODULES) return false;
  const std::size_t at = MODULES_AT + CRASH_MODULE_SIZE * n;
  put(bytes_, at, module.base);
  put(bytes_, at + 8, module.size);
  put_bytes(bytes_, at + 16, module.id.data(), module.id.size());
  put(bytes_, at + 32, module.age);
  put(bytes_, at + 36, module.time_stamp);
  put_bytes(bytes_, at + 40, module.name.data(), module.name.size());
  put_bytes(bytes_, at + 104, module.debug_file.data(), module.debug_file.size());
  put(bytes_, MODULE_COUNT_AT, n + 1);
  return true;
}

std::uint32_t CrashRecordBuffer::frame_count() const noexcept { return get<std::uint32_t>(bytes_, FRAME_COUNT_AT); }

// The index is not checked and must be below frame_count.
std::uint64_t CrashRecordBuffer::frame(std::size_t index) const noexcept {
  return get<std::uint64_t>(bytes_, FRAMES_AT + 8 * index);
}

std::uint32_t CrashRecordBuffer::module_count() const noexcept {
  return get<std::uint32_t>(bytes_, MODULE_COUNT_AT);
}

// Searches the raw bytes directly, with the same wrap-free range test as module_for and without
// building any module objects.
bool CrashRecordBuffer::has_module_for(std::uint64_t address) const noexcept {
  const std::uint32_t n = module_count();
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t at = MODULES_AT + CRASH_MODULE_SIZE * i;
    const auto base = get<std::uint64_t>(bytes_, at);
    const auto size = get<std::uint64_t>(bytes_, at + 8);
    if (base <= address && address - base < size) return true;
  }
  return false;
}

std::string clean_record_text(std::string_view raw) {
  raw = raw.substr(0, raw.find('\0'));
  std::string out;
  for (std::size_t pos = 0; pos < raw.size();) {
    // Decoding moves pos past the whole character, so a two-byte letter becomes one underscore,
    // not two. In the same way "bin/a" becomes "bin_a".
    const char32_t c = base::decode_utf8_lossy(raw, pos);
    out += kept_char(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

CrashRecord::Module parsed_module(const CrashModule& module) {
  return {module.base,
          module.size,
          module.id,
          module.age,
          module.time_stamp,
          clean_record_text(std::string_view(module.name.data(), module.name.size())),
          clean_record_text(std::string_view(module.debug_file.data(), module.debug_file.size()))};
}

std::optional<CrashRecord> read_crash_record(std::span<const std::uint8_t> bytes) {
  // With the exact size known, the fixed offsets used below lie inside the span.
  if (bytes.size() != CRASH_RECORD_SIZE) return std::nullopt;
  if (field_text(bytes, 0, 8) != CRASH_RECORD_MAGIC) return std::nullopt;
  CrashRecord record;
  record.kind = bytes[KIND_AT];
  record.arch = bytes[ARCH_AT];
  if (record.kind < 1 || record.kind > 2 || record.arch < 1 || record.arch > 2) return std::nullopt;
  const auto frames = get<std::uint32_t>(bytes, FRAME_COUNT_AT);
  const auto modules = get<std::uint32_t>(bytes, MODULE_COUNT_AT);
  // The counts come from the file, so they are limited before they drive the loops. At least one
  // frame is required because native_crash_text reads the first one.
  if (modules > MAX_CRASH_MODULES || frames < 1 || frames > MAX_CRASH_FRAMES) return std::nullopt;
  record.release = clean_record_text(field_text(bytes, RELEASE_AT, CRASH_RELEASE_BYTES));
  record.time = get<std::uint64_t>(bytes, TIME_AT);
  record.code = get<std::uint32_t>(bytes, CODE_AT);
  record.address = get<std::uint64_t>(bytes, ADDRESS_AT);
  for (std::uint32_t i = 0; i < frames; ++i) record.frames.push_back(get<std::uint64_t>(bytes, FRAMES_AT + 8 * i));
  for (std::uint32_t i = 0; i < modules; ++i) {
    const std::size_t at = MODULES_AT + CRASH_MODULE_SIZE * i;
    CrashRecord::Module m;
    m.base = get<std::uint64_t>(bytes, at);
    m.size = get<std::uint64_t>(bytes, at + 8);
    for (std::size_t k = 0; k < m.id.size(); ++k) m.id[k] = bytes[at + 16 + k];
    m.age = get<std::uint32_t>(bytes, at + 32);
    m.time_stamp = get<std::uint32_t>(bytes, at + 36);
    m.name = clean_record_text(field_text(bytes, at + 40, CRASH_NAME_BYTES));
    m.debug_file = clean_record_text(field_text(bytes, at + 104, CRASH_NAME_BYTES));
    record.modules.push_back(std::move(m));
  }
  return record;
}

}  // namespace lumaro::crash_report
