/*
 * Turns the text of a Windows INF file into a small model of its class, catalog and drivers. Lines
 * are first gathered by lower-case section name, and then the references are followed from the
 * manufacturer entries to model sections and on to each install section's services. Because all
 * lines are collected before any lookup, sections may stand in any order in the file.
 */
#include "lumaro/platform/inf_model.h"

#include <fstream>
#include <iterator>
#include <map>

#include "lumaro/base/ascii.h"
#include "lumaro/base/bytes.h"
#include "lumaro/base/utf16.h"
#include "lumaro/platform/device_tree.h"

namespace lumaro::platform::setup_api {

namespace {

// Strips blanks first and then one pair of quotes, so blanks inside the quotes survive. Dropping
// '\r' here lets files with CRLF line ends parse the same way.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  std::string out(s.substr(b, e - b + 1));
  if (out.size() >= 2 && out.front() == '"' && out.back() == '"') out = out.substr(1, out.size() - 2);
  return out;
}

// The result has at least one element, even for empty input, so callers may index [0] without a
// check.
std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = s.find(',', start);
    out.push_back(trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

InfModel parse_inf(std::string_view bytes) {
  std::string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    const std::u16string wide = base::utf16le_units(base::as_bytes(bytes.substr(2)));
    text = base::utf16_to_utf8_lossy(wide);
  } else {
    text = std::string(bytes);
  }
  // section (lower case) -> its lines of key and value
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
  std::vector<std::string> order;
  std::string current;
  std::size_t pos = 0;
  // A last line without '\n' is still read; pos then becomes size + 1, which ends the loop.
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (const auto semi = line.find(';'); semi != std::string::npos) line.resize(semi);
    const std::string t = trim(line);
    if (t.empty()) continue;
    if (t.front() == '[' && t.back() == ']') {
      current = base::ascii_lower(trim(t.substr(1, t.size() - 2)));
      order.push_back(current);
      continue;
    }
    const auto eq = t.find('=');
    if (eq == std::string::npos) {
      sections[current].emplace_back(std::string(), t);
    } else {
      sections[current].emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
    }
  }
  InfModel m;
  for (const auto& [k, v] : sections["version"]) {
    const std::string key = base::ascii_lower(k);
    if (key == "class") m.class_name = v;
    if (key == "classguid") m.class_guid = v;
    if (key.starts_with("catalogfile") && m.catalog.empty()) m.catalog = v;
  }
  for (const auto& [k, v] : sections["manufacturer"]) {
    const auto parts = split_commas(v);
    if (parts.empty() || parts[0].empty()) continue;
    // "Vendor,NTamd64" yields the model sections "vendor" and "vendor.ntamd64".
    std::vector<std::string> models{base::ascii_lower(parts[0])};
    for (std::size_t i = 1; i < parts.size(); ++i) models.push_back(base::ascii_lower(parts[0] + "." + parts[i]));
    for (const auto& model : models) {
      // Looking up a missing name inserts an empty section. That is harmless during these nested
      // loops, because inserting into a std::map leaves references to its other values valid.
      for (const auto& [desc, line] : sections[model]) {
        const auto ids = split_commas(line);
        if (ids.empty() || ids[0].empty()) continue;
        InfDriver d;
        d.description = desc;
        d.section = ids[0];
        // The first field is the install section and the rest are device IDs.
        d.ids.assign(ids.begin() + 1, ids.end());
        for (const auto& [sk, sv] : sections[base::ascii_lower(d.section) + ".services"]) {
          if (same_text(sk, "AddService")) {
            d.service = split_commas(sv)[0];
            break;
          }
        }
        m.drivers.push_back(std::move(d));
      }
    }
  }
  return m;
}

// Gives nullopt only when the file can't be opened; an empty file gives an empty model.
std::optional<InfModel> read_inf(const std::string& local_path) {
  std::ifstream in(local_path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  return parse_inf(bytes);
}

}  // namespace lumaro::platform::setup_api
