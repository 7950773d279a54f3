/*
 * Implements a registry on top of one text file that is parsed afresh on each call and rewritten
 * whole on each change. Parsing turns the lines into a flat list of values, each carrying its full
 * key path; keys have no record of their own and exist only through those values. Changes follow
 * one path: load the list, alter it, and save it through a temporary file and a rename, so a
 * reader sees either the old file or the new one. The registry object adds a mutex around its own
 * changes, while the free set-up functions go straight to the same load and save.
 */
#include "lumaro/platform/registry_sim.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "lumaro/base/bytes.h"
#include "lumaro/base/utf16.h"

namespace lumaro::platform::registry {

namespace sim {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: passing a negative char to tolower is undefined, and bytes of UTF-8 text can
  // be negative.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string hive_name(Hive hive) { return hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

// One parsed line. The type says which of text, dword and bytes counts, but a set failure
// overrides them all. Values are built by position in several places, so the order of the fields
// must not change.
struct Value {
  std::string key;   // "HKEY_LOCAL_MACHINE\Key\Path"
  std::string name;
  ValueType type = ValueType::String;
  std::string text;  // String
  std::uint32_t dword = 0;
  std::vector<std::uint8_t> bytes;  // MultiString: the UTF-16 data as stored
  std::optional<Win32Error> failure;
};

// Reads comma-separated bytes of two digits: "61,00" gives 0x61 and 0x00. A single digit passes
// only at the very end, so "5,00" is refused because its first pair is "5,". Empty input gives no
// bytes, and a comma at the end is accepted.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  while (!hex.empty()) {
    std::uint8_t byte = 0;
    const auto parsed = std::from_chars(hex.data(), hex.data() + std::min<std::size_t>(2, hex.size()), byte, 16);
    if (parsed.ec != std::errc() || parsed.ptr != hex.data() + std::min<std::size_t>(2, hex.size())) return std::nullopt;
    bytes.push_back(byte);
    hex.remove_prefix(std::min<std::size_t>(2, hex.size()));
    if (!hex.empty()) {
      if (hex.front() != ',') return std::nullopt;
      hex.remove_prefix(1);
    }
  }
  return bytes;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash yields the next character unchanged, whatever it is; one at the very end has
    // nothing to escape and is kept.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}
// The inverse of unescape: both quotes and backslashes need the prefix, or the text would end
// early or lose characters when read back.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The closing quote of a quoted text that starts after `open`, honouring escapes.
std::size_t closing_quote(std::string_view line, std::size_t open) {
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    // Skips the escaped character too, so the quote in \" does not end the text.
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Keeps values in file order. Lines it does not understand are skipped, and as save() writes only
// what was loaded, they disappear from the file at the next change.
std::vector<Value> load(const std::string& root) {
  std::vector<Value> values;
  // If the file cannot be opened, the first getline fails and the list stays empty.
  std::ifstream in(std::filesystem::path(root) / REGISTRY_FILE);
  std::string line, key;
  while (std::getline(in, line)) {
    // Accepts files with Windows line ends; otherwise the closing bracket or quote would not be
    // last.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[") && line.ends_with("]")) {
      // Stays in force for the lines that follow, until the next header.
      key = line.substr(1, line.size() - 2);
      continue;
    }
    if (!line.starts_with("\"") || key.empty()) continue;
    // For "Name"=dword:1 the closing quote is at 5, the equals sign at 6, and the data starts at
    // 7. The quote has to be found with escapes in mind, since a name may itself contain "=.
    const std::size_t close = closing_quote(line, 0);
    if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != '=') continue;
    Value v{key, unescape(std::string_view(line).substr(1, close - 1)), ValueType::String, "", 0, {}, {}};
    const std::string_view data = std::string_view(line).substr(close + 2);
    // The length check keeps a lone quote, which both starts and ends with one, from passing as a
    // text.
    if (data.starts_with("\"") && data.size() >= 2 && data.ends_with("\"")) {
      v.text = unescape(data.substr(1, data.size() - 2));
    } else if (data.starts_with("dword:")) {
      const std::string_view hex = data.substr(6);
      const auto parsed = std::from_chars(hex.data(), hex.data() + hex.size(), v.dword, 16);
      // The whole rest of the line has to be hex and fit 32 bits: 0000002a gives 42, while a stray
      // trailing character or a ninth significant digit drops the line.
      if (parsed.ec != std::errc() || parsed.ptr != hex.data() + hex.size()) continue;  // not a value
      v.type = ValueType::Dword;
    } else if (data.starts_with("hex(7):")) {
      auto bytes = parse_hex_bytes(data.substr(7));
      if (!bytes) continue;
      v.type = ValueType::MultiString;
      v.bytes = std::move(*bytes);
    } else if (data.starts_with("error:")) {
      const std::string_view hex = data.substr(6);
      Win32Error code = 0;
      const auto parsed = std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
      if (parsed.ec != std::errc() || parsed.ptr != hex.data() + hex.size()) continue;
      // The type stays String here, so code that uses a value must look at failure before type.
      v.failure = code;
    } else {
      continue;
    }
    values.push_back(std::move(v));
  }
  return values;
}

// Writes each key once, in the order of first appearance, with its values below it. Keys are
// grouped by exact spelling, so two spellings of one key get two headers, which lookups still
// treat as the same key. A key without values is not written and so ceases to exist.
bool save(const std::string& root, const std::vector<Value>& values) {
  std::vector<std::string> keys;
  for (const Value& v : values) {
    if (std::find(keys.begin(), keys.end(), v.key) == keys.end()) keys.push_back(v.key);
  }
  std::ostringstream out;
  for (const std::string& key : keys) {
    out << "[" << key << "]\n";
    for (const Value& v : values) {
      if (v.key != key) continue;
      out << "\"" << escape(v.name) << "\"=";
      // Tested first, because a failing value also has a type and would otherwise be written as an
      // ordinary text.
      if (v.failure) {
        out << fmt::format("error:{:08x}\n", *v.failure);
      } else if (v.type == ValueType::MultiString) {
        std::vector<std::string> hex;
        for (std::uint8_t b : v.bytes) hex.push_back(fmt::format("{:02x}", b));
        out << "hex(7):" << fmt::format("{}", fmt::join(hex, ",")) << "\n";
      } else if (v.type == ValueType::String) {
        out << "\"" << escape(v.text) << "\"\n";
      } else {
        out << fmt::format("dword:{:08x}\n", v.dword);
      }
    }
  }
  const std::filesystem::path path = std::filesystem::path(root) / REGISTRY_FILE;
  // The process id keeps two processes from writing into the same temporary file. It lies beside
  // the target, so the rename stays within one folder.
  const std::filesystem::path temporary = path.string() + fmt::format(".{}.tmp", ::getpid());
  {
    // The inner scope closes the file before the rename. If the flush fails, the function returns
    // early and the old file is untouched.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

// Gives the first match, or end(). The iterator points into the caller's list, so it is good only
// until that list changes size.
std::vector<Value>::iterator find(std::vector<Value>& values, std::string_view key, std::string_view name) {
  return std::find_if(values.begin(), values.end(),
                      [&](const Value& v) { return lower(v.key) == lower(key) && lower(v.name) == lower(name); });
}

// Replaces a value even when it carries an injected failure, which set_key_value refuses to do;
// this is how a scenario can lift a fault again.
bool set(const std::string& root, Value value) {
  std::vector<Value> values = load(root);
  auto same = find(values, value.key, value.name);
  if (same != values.end()) {
    *same = std::move(value);
  } else {
    values.push_back(std::move(value));
  }
  return save(root, values);
}

// Keeps no copy of the values. Reads take no lock and rely on the rename for a whole file; changes
// hold the mutex from load to save, so that two threads using this object do not overwrite each
// other's work.
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::string root) : root_(std::move(root)) {}

  std::expected<ValueRead, RegistryError> get_value(Hive hive, std::string_view key, std::string_view name,
                                                    std::uint32_t flags, std::span<std::uint8_t> buffer) override {
    const std::string full = lower(hive_name(hive) + "\\" + std::string(key));
    for (const Value& v : load(root_)) {
      if (lower(v.key) != full || lower(v.name) != lower(name)) continue;
      // Comes before the type check, so an injected fault shows whatever flags the caller passes.
      if (v.failure) return std::unexpected(RegistryError{*v.failure});
      // Each stored type maps to one flag bit; a caller that asks for several types sets several
      // bits.
      const std::uint32_t allowed = v.type == ValueType::String        ? RRF_RT_REG_SZ
                                    : v.type == ValueType::MultiString ? RRF_RT_REG_MULTI_SZ
                                                                       : RRF_RT_REG_DWORD;
      if ((flags & allowed) == 0) return std::unexpected(RegistryError{ERROR_UNSUPPORTED_TYPE});
      std::vector<std::uint8_t> data;
      if (v.type == ValueType::String) {
        std::u16string wide = base::utf8_to_utf16(v.text);
        // The file holds no terminator, so it is added here and counted: "ab" becomes 3 units, 6
        // bytes.
        wide.push_back(u'\0');
        data = base::utf16le_bytes(wide);
      } else if (v.type == ValueType::MultiString) {
        data = v.bytes;
      } else {
        data.resize(4);
        base::store_le<std::uint32_t>(std::span<std::uint8_t, 4>(data), v.dword);
      }
      const auto size = static_cast<std::uint32_t>(data.size());
      if (buffer.empty()) return ValueRead{v.type, size};
      // Nothing is copied when the buffer is too small. The reported size is what read_string uses
      // to grow: a 600-byte value read with 520 bytes succeeds on its second round.
      if (buffer.size() < data.size()) return std::unexpected(RegistryError{ERROR_MORE_DATA, size});
      std::copy(data.begin(), data.end(), buffer.begin());
      return ValueRead{v.type, size};
    }
    return std::unexpected(RegistryError{ERROR_FILE_NOT_FOUND});
  }

  std::expected<void, Win32Error> set_key_value(Hive hive, std::string_view key, std::string_view name, ValueType type,
                                                std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    Value v{hive_name(hive) + "\\" + std::string(key), std::string(name), type, "", 0, {}, {}};
    if (type == ValueType::String) {
      std::u16string wide = base::utf16le_units(data);
      // Cuts at the first NUL, since get_value adds one again; keeping it would make the text grow
      // with each read and write.
      if (auto nul = wide.find(u'\0'); nul != std::u16string::npos) wide.resize(nul);
      v.text = base::utf16_to_utf8_lossy(wide);
    } else if (type == ValueType::Dword) {
      // Must precede first<4>(), which requires at least four bytes.
      if (data.size() != 4) return std::unexpected(win32::ERROR_INVALID_PARAMETER);
      v.dword = base::load_le<std::uint32_t>(data.first<4>());
    } else {
      v.bytes.assign(data.begin(), data.end());
    }
    std::vector<Value> values = load(root_);
    auto same = find(values, v.key, v.name);
    // The fault is checked before anything changes, so it outlives the attempted write.
    if (same != values.end() && same->failure) return std::unexpected(*same->failure);
    if (same != values.end()) {
      *same = std::move(v);
    } else {
      values.push_back(std::move(v));
    }
    if (!save(root_, values)) return std::unexpected(ERROR_ACCESS_DENIED);
    return {};
  }

  std::expected<void, Win32Error> delete_key_value(Hive hive, std::string_view key, std::string_view name) override {
    std::lock_guard lock(mutex_);
    std::vector<Value> values = load(root_);
    auto same = find(values, hive_name(hive) + "\\" + std::string(key), name);
    if (same == values.end()) return std::unexpected(ERROR_FILE_NOT_FOUND);
    if (same->failure) return std::unexpected(*same->failure);
    // If this was the key's last value, save() writes no header for it and the key is gone as
    // well.
    values.erase(same);
    if (!save(root_, values)) return std::unexpected(ERROR_ACCESS_DENIED);
    return {};
  }

  // Derives the key's numbers from the paths of all values. It takes no lock itself, because
  // delete_key calls it while holding the mutex, and locking that a second time on one thread
  // would be undefined.
  std::expected<KeyInfo, Win32Error> query_key(Hive hive, std::string_view key) override {
    const std::string full = lower(hive_name(hive) + "\\" + std::string(key));
    KeyInfo info;
    bool exists = false;
    std::vector<std::string> subkeys;
    for (const Value& v : load(root_)) {
      const std::string k = lower(v.key);
      if (k == full) {
        exists = true;
        ++info.values;
      } else if (k.starts_with(full + "\\")) {
        exists = true;
        // Takes the one path part below the key. With a key path of 19 characters and \b\c after
        // it, the next backslash is at 21, so 21 - 19 - 1 = 1 character, "b", is kept. Without a
        // further backslash the count becomes huge and substr stops at the end.
        const std::string child = k.substr(full.size() + 1, k.find('\\', full.size() + 1) - full.size() - 1);
        // A sub-key turns up once for each value in or below it, but counts once.
        if (std::find(subkeys.begin(), subkeys.end(), child) == subkeys.end()) subkeys.push_back(child);
      }
    }
    if (!exists) return std::unexpected(ERROR_FILE_NOT_FOUND);
    info.subkeys = static_cast<std::uint32_t>(subkeys.size());
    return info;
  }

  std::expected<void, Win32Error> delete_key(Hive hive, std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto info = query_key(hive, key);
    if (!info) return std::unexpected(info.error());
    // Values in deeper keys would keep this key in existence, so it cannot be removed while they
    // are there.
    if (info->subkeys > 0) return std::unexpected(ERROR_ACCESS_DENIED);
    const std::string full = lower(hive_name(hive) + "\\" + std::string(key));
    std::vector<Value> values = load(root_);
    std::erase_if(values, [&](const Value& v) { return lower(v.key) == full; });
    if (!save(root_, values)) return std::unexpected(ERROR_ACCESS_DENIED);
    return {};
  }

 private:
  std::mutex mutex_;  // one writer of the file at a time in this process
  const std::string root_;
};

}  // namespace

std::shared_ptr<Registry> file_registry(std::string root) { return std::make_shared<FileRegistry>(std::move(root)); }

bool set_string(const std::string& root, Hive hive, std::string_view key, std::string_view value,
                std::string_view text) {
  return set(root, Value{hive_name(hive) + "\\" + std::string(key), std::string(value), ValueType::String,
                         std::string(text), 0, {}, {}});
}

bool set_dword(const std::string& root, Hive hive, std::string_view key, std::string_view value, std::uint32_t v) {
  return set(root, Value{hive_name(hive) + "\\" + std::string(key), std::string(value), ValueType::Dword, "", v, {}, {}});
}

bool set_multi_string(const std::string& root, Hive hive, std::string_view key, std::string_view value,
                      const std::vector<std::string>& texts) {
  std::u16string wide;
  for (const std::string& text : texts) {
    wide += base::utf8_to_utf16(text);
    wide.push_back(u'\0');
  }
  // The texts "a" and "b" give a, NUL, b, NUL, NUL: 5 units, 10 bytes. An empty list gives just
  // this one NUL.
  wide.push_back(u'\0');
  return set(root, Value{hive_name(hive) + "\\" + std::string(key), std::string(value), ValueType::MultiString, "", 0,
                         base::utf16le_bytes(wide), {}});
}

bool set_failure(const std::string& root, Hive hive, std::string_view key, std::string_view value, Win32Error error) {
  // The type and empty text are only fillers, since failure is looked at first. A value already
  // stored under the name is replaced, not kept for later.
  return set(root, Value{hive_name(hive) + "\\" + std::string(key), std::string(value), ValueType::String, "", 0, {},
                         error});
}

}  // namespace sim
}  // namespace lumaro::platform::registry
