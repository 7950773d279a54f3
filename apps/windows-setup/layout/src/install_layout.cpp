/*
 * Builds the paths of the install folder and answers small questions about paths, INF contents and
 * multi-string registry data. Each path builder goes through join_path, and the folder and file
 * names in the one package table decide where the packages lie. Path comparison and the INF test
 * share one lossy decoder, so malformed UTF-8 becomes replacement characters, not an error. The
 * two multi-string functions undo each other for lists of valid, non-empty texts.
 */
#include "lumaro/windows_setup/install_layout.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include "lumaro/base/utf16.h"
#include "lumaro/base/utf8.h"
#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {
namespace {

// Row order matters: accessory_package and display_package pick rows 0 and 1 by position. The
// table is built on first use and never changed, so references and spans into it stay valid.
const std::vector<DriverPackage>& packages() {
  static const std::vector<DriverPackage> table = {
      {"USB accessory driver", "aoa-winusb", "aoa-winusb.inf", "aoa-winusb.cat", {"aoa-winusb.inf", "aoa-winusb.cat"},
       std::nullopt, 0},
      {"virtual display driver", "idd", "LumaroIdd.inf", "lumaroidd.cat",
       {"LumaroIdd.dll", "LumaroIdd.inf", "lumaroidd.cat"}, display_hardware_id, 0},
  };
  return table;
}

// Full Unicode lower case of one code point, through the C.UTF-8 locale's case tables.
char32_t unicode_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  // Made once and kept for the whole run. If the locale cannot be made, letters beyond ASCII stay
  // as they are, so "Ä" and "ä" then compare as different while "A" and "a" still match.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

std::u32string decode_lossy(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out += base::decode_utf8_lossy(text, pos);
  return out;
}

}  // namespace

const DriverPackage& accessory_package() { return packages()[0]; }
const DriverPackage& display_package() { return packages()[1]; }
std::span<const DriverPackage> driver_packages() { return packages(); }

std::string file_name_of(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  // An empty first part gets no separator, so the result is b alone; "C:\" already ends with one
  // and gives "C:\lumaro-cast.exe".
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += b;
  return out;
}

std::string app_program_path(std::string_view f) { return join_path(f, "lumaro.exe"); }
std::string host_program_path(std::string_view f) { return join_path(f, "lumaro-cast.exe"); }
std::string drivers_folder(std::string_view f) { return join_path(f, "drivers"); }
std::string signing_folder(std::string_view f) { return join_path(drivers_folder(f), "local-signing"); }

std::string shipped_package_folder(std::string_view f, const DriverPackage& p) {
  return join_path(drivers_folder(f), p.folder);
}

std::string local_signing_folder(std::string_view f, const DriverPackage& p) {
  return join_path(signing_folder(f), p.folder);
}

std::string accessory_inf_path(std::string_view f) {
  return join_path(shipped_package_folder(f, accessory_package()), accessory_package().inf_name);
}

std::string display_inf_path(std::string_view f) {
  return join_path(shipped_package_folder(f, display_package()), display_package().inf_name);
}

std::string normalize_path(std::string_view path) {
  std::string out;
  for (char32_t c : decode_lossy(path)) base::append_utf8(out, c == U'/' ? U'\\' : unicode_lower(c));
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return normalize_path(a) == normalize_path(b); }

bool inf_names_catalog(std::span<const std::uint8_t> content, std::string_view catalog_name) {
  std::string text;
  if (content.size() >= 2 && content[0] == 0xFF && content[1] == 0xFE) {
    text = base::utf16_to_utf8_lossy(base::utf16le_units(content.subspan(2)));
  } else {
    text.assign(content.begin(), content.end());
  }
  std::u32string all = decode_lossy(text);
  std::size_t start = 0;
  // Less-or-equal, so that a last line without a newline, or empty content, still gets one pass;
  // start then becomes size + 1 and ends the loop.
  while (start <= all.size()) {
    std::size_t end = all.find(U'\n', start);
    if (end == std::u32string::npos) end = all.size();
    std::string line;
    for (std::size_t i = start; i < end; ++i) {
      // Dropping the white space turns "CatalogFile = lumaroidd.cat\r" into
      // "CatalogFile=lumaroidd.cat", carriage return included.
      if (!is_unicode_space(all[i])) base::append_utf8(line, all[i]);
    }
    start = end + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // The key needs only the prefix, which lets "CatalogFile.NTamd64" through, but the value must
    // match in full, so a trailing comment makes the line miss.
    if (ascii_istarts_with(line, "catalogfile") && ascii_iequal(std::string_view(line).substr(eq + 1), catalog_name)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> parse_multi_sz(std::span<const std::uint8_t> bytes) {
  std::u16string units = base::utf16le_units(bytes);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos) end = units.size();
    // An empty string ends the list even when more data follows: "A", "", "B" gives only "A".
    if (end == start) break;
    out.push_back(base::utf16_to_utf8_lossy(std::u16string_view(units).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<std::uint8_t> build_multi_sz(std::span<const std::string> texts) {
  std::u16string units;
  for (const std::string& t : texts) {
    units += base::utf8_to_utf16(t);
    units.push_back(u'\0');
  }
  units.push_back(u'\0');
  return base::utf16le_bytes(units);
}

}  // namespace lumaro::windows_setup
