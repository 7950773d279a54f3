/*
 * Identifies a loaded 64-bit PE module by its base, size, time stamp, debug id and names.
 * identify_pe_module checks the headers, then follows the debug and export directories through
 * Image, which limits reads to SizeOfImage. Addresses from the headers serve directly as offsets
 * into the bytes, so these must be laid out as in memory, not as in the file on disk. Without an
 * export name, the module takes the executable's known name or one made from its debug file.
 */
#include "lumaro/crash_report/pe_module.h"

#include <string_view>

#include "lumaro/base/bytes.h"

namespace lumaro::crash_report {

namespace {

constexpr std::size_t NEW_HEADER_OFFSET_AT = 0x3C;
constexpr std::uint32_t MAX_NEW_HEADER_OFFSET = 3960;
constexpr std::uint16_t PE32_PLUS_MAGIC = 0x20B;
// The PE32+ optional header up to its data directories, which follow as 8-byte entries.
constexpr std::size_t OPTIONAL_HEADER_FIXED = 112;
constexpr std::uint32_t EXPORT_DIRECTORY = 0;
constexpr std::uint32_t DEBUG_DIRECTORY = 6;
constexpr std::uint32_t DEBUG_ENTRY_SIZE = 28;
constexpr std::uint32_t MAX_DEBUG_ENTRIES = 16;
constexpr std::uint32_t CODEVIEW = 2;
constexpr std::size_t MAX_NAME_READ = 256;
// With the four bytes of ".dll" the name takes at most 64 bytes.
constexpr std::size_t PDB_STEM_BYTES = 60;

// The image's bytes up to SizeOfImage, read only where a range lies wholly inside.
class Image {
 public:
  // span::first needs a count within the span, so the smaller size wins: 0x3000 bytes with a
  // SizeOfImage of 0x5000 stay 0x3000.
  Image(std::span<const std::uint8_t> bytes, std::uint64_t size_of_image) noexcept
      : bytes_(bytes.first(size_of_image < bytes.size() ? static_cast<std::size_t>(size_of_image) : bytes.size())) {}

  // Subtracts instead of adding, since at + n could wrap: at = 2^64 - 1 with n = 2 would give 1
  // and pass.
  bool holds(std::uint64_t at, std::uint64_t n) const noexcept { return at <= bytes_.size() && n <= bytes_.size() - at; }

  // Does no bounds check of its own; callers first call holds for the range.
  template <class T>
  T get(std::uint64_t at) const noexcept {
    return base::load_le<T>(bytes_.subspan(static_cast<std::size_t>(at)).template first<sizeof(T)>());
  }

  // A text from `at` up to a zero byte, at most 256 bytes, never past the image.
  std::string_view text(std::uint64_t at) const noexcept {
    if (at >= bytes_.size()) return {};
    const auto* p = reinterpret_cast<const char*>(bytes_.data() + at);
    const std::size_t room = bytes_.size() - static_cast<std::size_t>(at);
    std::size_t n = 0;
    while (n < room && n < MAX_NAME_READ && p[n] != '\0') ++n;
    return {p, n};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

struct Directory {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

// Takes the first CodeView entry with an "RSDS" record and leaves out unchanged if there is none.
// A size of 100 gives 100 / 28 = 3 whole entries; the rest is ignored.
void read_codeview(const Image& image, Directory debug, CrashModule& out) noexcept {
  const std::uint32_t entries = debug.size / DEBUG_ENTRY_SIZE < MAX_DEBUG_ENTRIES ? debug.size / DEBUG_ENTRY_SIZE
                                                                                  : MAX_DEBUG_ENTRIES;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint64_t at = std::uint64_t{debug.address} + std::uint64_t{i} * DEBUG_ENTRY_SIZE;
    // Later entries lie further on, so none of them can fit either.
    if (!image.holds(at, DEBUG_ENTRY_SIZE)) return;
    const auto type = image.get<std::uint32_t>(at + 12);
    const auto data = image.get<std::uint32_t>(at + 20);
    // The 24 bytes are the signature (4), the GUID (16) and the age (4); the debug file's path
    // starts right after them.
    if (type != CODEVIEW || data == 0 || !image.holds(data, 24)) continue;
    if (image.get<std::uint32_t>(data) != 0x53445352u) continue;  // "RSDS"
    for (std::size_t k = 0; k < out.id.size(); ++k) out.id[k] = image.get<std::uint8_t>(data + 4 + k);
    out.age = image.get<std::uint32_t>(data + 20);
    set_module_name(out.debug_file, image.text(std::uint64_t{data} + 24));
    return;
  }
}

bool empty_name(const std::array<char, CRASH_NAME_BYTES>& name) noexcept { return name[0] == '\0'; }

// The debug file's name without a final ".pdb", cut to 60 bytes, with ".dll".
void name_after_pdb(CrashModule& out) noexcept {
  std::size_t n = 0;
  while (n < out.debug_file.size() && out.debug_file[n] != '\0') ++n;
  // Views debug_file, which stays unchanged while name is overwritten. "core.pdb" becomes
  // "core.dll", and an empty debug_file leaves just ".dll".
  const std::string_view stem(out.debug_file.data(), n);
  n = stem.ends_with(".pdb") ? n - 4 : n;
  if (n > PDB_STEM_BYTES) n = PDB_STEM_BYTES;
  out.name.fill('\0');
  for (std::size_t i = 0; i < n; ++i) out.name[i] = out.debug_file[i];
  constexpr std::string_view dll = ".dll";
  for (std::size_t i = 0; i < dll.size(); ++i) out.name[n + i] = dll[i];
}

}  // namespace

std::optional<CrashModule> identify_pe_module(std::span<const std::uint8_t> bytes, std::uint64_t base,
                                              const OwnExecutable& own) noexcept {
  const Image headers(bytes, bytes.size());
  // holds comes first, because bytes[0] and bytes[1] are read unchecked. The header must reach
  // past the 4-byte offset at 0x3C, which makes 64 bytes.
  if (!headers.holds(0, NEW_HEADER_OFFSET_AT + 4) || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  const auto pe = headers.get<std::uint32_t>(NEW_HEADER_OFFSET_AT);
  if (pe > MAX_NEW_HEADER_OFFSET) return std::nullopt;
  // Skips the 4-byte signature and the 20-byte file header.
  const std::uint64_t optional_at = std::uint64_t{pe} + 24;
  // Covers all the fixed fields read below; the last of them ends at optional_at + 112.
  if (!headers.holds(pe, 24 + OPTIONAL_HEADER_FIXED)) return std::nullopt;
  if (headers.get<std::uint32_t>(pe) != 0x00004550u) return std::nullopt;  // "PE\0\0"
  if (headers.get<std::uint16_t>(optional_at) != PE32_PLUS_MAGIC) return std::nullopt;

  CrashModule out;
  out.base = base;
  out.time_stamp = headers.get<std::uint32_t>(pe + 8);
  out.size = headers.get<std::uint32_t>(optional_at + 56);
  const auto directories = headers.get<std::uint32_t>(optional_at + 108);
  const Image image(bytes, out.size);
  // Gives an empty Directory when the header declares fewer entries or the entry lies outside the
  // image. The debug entry, index 6, sits at 112 + 48 = 160 bytes into the optional header.
  auto directory = [&](std::uint32_t index) -> Directory {
    const std::uint64_t at = optional_at + OPTIONAL_HEADER_FIXED + 8ull * index;
    if (index >= directories || !image.holds(at, 8)) return {};
    return {image.get<std::uint32_t>(at), image.get<std::uint32_t>(at + 4)};
  };

  if (const Directory debug = directory(DEBUG_DIRECTORY); debug.address != 0) read_codeview(image, debug, out);
  if (const Directory exports = directory(EXPORT_DIRECTORY); exports.address != 0 && image.holds(exports.address, 16)) {
    // The export directory holds the address of the module's own name at offset 12; zero means no
    // name.
    if (const auto name = image.get<std::uint32_t>(std::uint64_t{exports.address} + 12); name != 0) {
      set_module_name(out.name, image.text(name));
    }
  }
  if (empty_name(out.name)) {
    if (base == own.base && !empty_name(own.name)) {
      out.name = own.name;
    } else {
      name_after_pdb(out);
    }
  }
  return out;
}

}  // namespace lumaro::crash_report
