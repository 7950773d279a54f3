/*
 * Holds the app's start-at-sign-in entry in one of two places, the registry or an autostart file,
 * behind the same three functions. StartAtSignIn builds the wanted entry from the program path,
 * hands it to the store's write or remove, and answers is_on by comparing the stored text with it.
 * The registry store keeps the entry as it is. The file store takes it apart into words, quotes
 * each for the Exec command and escapes the whole command; its read undoes these steps in reverse
 * order and rebuilds the entry form for the comparison.
 */
#include "lumaro/desktop/start_at_sign_in.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "lumaro/base/ascii.h"
#include "lumaro/base/utf16.h"
#include "lumaro/base/utf8.h"
#include "lumaro/desktop/windows_helpers.h"
#include "lumaro/host_app/file_helpers.h"
#include "lumaro/platform/win32.h"

namespace lumaro::desktop {

namespace registry = platform::registry;

// Each function captures its own shared_ptr, so the registry lives as long as any copy of the
// store does.
RunValueStore registry_run_value_store(std::shared_ptr<registry::Registry> store) {
  RunValueStore out;
  out.read = [store]() -> std::expected<std::optional<std::string>, std::string> {
    auto text = read_registry_text(*store, registry::Hive::CurrentUser, RUN_KEY, RUN_VALUE);
    if (!text) return std::unexpected(text.error().text());
    return std::move(*text);
  };
  out.write = [store](std::string_view text) -> std::expected<void, std::string> {
    std::u16string wide = base::utf8_to_utf16(text);
    // REG_SZ data includes its terminating zero, so the zero is added before the size is taken:
    // "ab" gives 3 units and 6 bytes.
    wide.push_back(u'\0');
    // The registry counts data in bytes with 32 bits; 2^31 units would be 2^32 bytes, one more
    // than that count can hold.
    if (wide.size() >= (std::size_t{1} << 31)) return std::unexpected(std::string("the value is too long"));
    std::vector<std::uint8_t> data(wide.size() * 2);
    std::memcpy(data.data(), wide.data(), data.size());
    auto set = store->set_key_value(registry::Hive::CurrentUser, RUN_KEY, RUN_VALUE, registry::ValueType::String, data);
    if (!set) return std::unexpected(platform::win32::win32_error_text(set.error()));
    return {};
  };
  out.remove = [store]() -> std::expected<void, std::string> {
    auto removed = store->delete_key_value(registry::Hive::CurrentUser, RUN_KEY, RUN_VALUE);
    if (!removed && removed.error() != registry::ERROR_FILE_NOT_FOUND) {
      return std::unexpected(platform::win32::win32_error_text(removed.error()));
    }
    return {};
  };
  return out;
}

std::string sign_in_entry(const std::filesystem::path& exe_path) {
  // The path goes in without escaping, even when it holds a quote; entry_words relies on the last
  // quote being the closing one.
  return "\"" + exe_path.string() + "\" --background";
}

bool StartAtSignIn::is_on() const {
  auto stored = store_.read();
  if (!stored || !*stored) return false;
  return base::ascii_iequal(base::trim_white_space(**stored), sign_in_entry(exe_path_));
}

std::expected<void, std::string> StartAtSignIn::set(bool on) const {
  return on ? store_.write(sign_in_entry(exe_path_)) : store_.remove();
}

}  // namespace lumaro::desktop

namespace lumaro::desktop {
namespace {

constexpr std::string_view NO_AUTOSTART_FOLDER =
    "there is no folder for the autostart entry (XDG_CONFIG_HOME or HOME is not set)";

// The entry `"program" arg...` as its words; nothing for another shape.
std::optional<std::vector<std::string>> entry_words(std::string_view entry) {
  // Looks for the last quote, since the path itself may hold some: "/a"b" --x gives the words /a"b
  // and --x. Arguments must therefore hold no quote.
  const std::size_t close = entry.rfind('"');
  // Without any quote `close` is npos, but then the first test already returns; zero means that
  // the opening quote is the only one.
  if (!entry.starts_with('"') || close == 0) return std::nullopt;
  std::vector<std::string> words{std::string(entry.substr(1, close - 1))};
  std::string_view rest = entry.substr(close + 1);
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find(' ');
    words.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return words;
}

// One word of an Exec command: quoted when it holds a reserved character, with \ " ` $ escaped
// inside the quotes, % doubled for the field codes.
std::string exec_word(std::string_view word) {
  // An empty word needs the quotes too, or it would vanish between two spaces.
  const bool quote = word.empty() || word.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : word) {
    // Only the Exec level of escaping happens here: a"b becomes "a\"b". escape_value later doubles
    // that backslash for the file.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

// A desktop entry's string value: \s \n \t \r \\ written as escapes.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += text[i];
    }
  }
  return out;
}

// The words of an Exec command (quotes group, a backslash in quotes takes the next character
// literally, %% is %).
std::vector<std::string> exec_words(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Tested before the quote state, so %% is one % inside quotes and outside; a single % is
    // ordinary text.
    if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      word += exec[++i];
    } else if (quoted) {
      if (c == '"') quoted = false;
      else if (c == '\\' && i + 1 < exec.size()) word += exec[++i];
      else word += c;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    } else if (c == '"') {
      quoted = true;
    } else {
      word += c;
    }
    // Set for an opening quote as well, so that "" counts as an empty word; separators leave by
    // the continue above.
    in_word = true;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The entry text of an autostart file's content; none when it is hidden or turned off.
std::optional<std::string> entry_of(std::string_view content) {
  bool in_entry = false;
  std::optional<std::string> exec;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = base::trim_white_space(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (line.starts_with('[')) {
      // Another group header ends the entry, so an Exec of a later group does not count.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_entry || line.starts_with('#') || equals == std::string_view::npos) continue;
    const std::string_view key = base::trim_white_space(line.substr(0, equals));
    const std::string_view value = base::trim_white_space(line.substr(equals + 1));
    // Returns at once, so either key turns the entry off even when Exec came before it.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return std::nullopt;
    if (key == "Exec" && !exec) exec = unescape_value(value);
  }
  // No Exec, or one without words, gives an empty text: a value is there, but it cannot equal the
  // app's entry.
  const auto words = exec_words(exec.value_or(""));
  if (words.empty()) return std::string();
  // Quotes the program and joins with single spaces whatever the file had: Exec=/a/b   --x gives
  // "/a/b" --x, the form sign_in_entry makes.
  std::string text = "\"" + words.front() + "\"";
  for (std::size_t i = 1; i < words.size(); ++i) text += " " + words[i];
  return text;
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path(const std::optional<std::string>& xdg_config_home,
                                                          const std::optional<std::string>& home) {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and HOME is tried.
  if (xdg_config_home && xdg_config_home->starts_with('/')) config = *xdg_config_home;
  else if (home && !home->empty()) config = std::filesystem::path(*home) / ".config";
  else return std::nullopt;
  return config / "autostart" / AUTOSTART_FILE;
}

RunValueStore autostart_run_value_store(std::optional<std::filesystem::path> file) {
  RunValueStore out;
  if (!file) {
    out.read = []() -> std::expected<std::optional<std::string>, std::string> {
      return std::unexpected(std::string(NO_AUTOSTART_FOLDER));
    };
    out.write = [](std::string_view) -> std::expected<void, std::string> {
      return std::unexpected(std::string(NO_AUTOSTART_FOLDER));
    };
    out.remove = []() -> std::expected<void, std::string> { return std::unexpected(std::string(NO_AUTOSTART_FOLDER)); };
    return out;
  }
  out.read = [file = *file]() -> std::expected<std::optional<std::string>, std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      // errno is copied before another call can change it.
      const int error = errno;
      if (error == ENOENT) return std::optional<std::string>();
      return std::unexpected(host_app::IoError{error}.text());
    }
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    return entry_of(content);
  };
  out.write = [file = *file](std::string_view entry) -> std::expected<void, std::string> {
    const auto words = entry_words(entry);
    if (!words) return std::unexpected(std::string("the entry is not a quoted program and its arguments"));
    std::string exec;
    // Quoting goes word by word, before the joined command is escaped; in the other order the
    // reader could not undo them.
    for (const std::string& word : *words) exec += (exec.empty() ? "" : " ") + exec_word(word);
    // The whole file is replaced, so an earlier Hidden or turned-off key is gone after a write.
    const std::string content = "[Desktop Entry]\nType=Application\nName=KIVO\nExec=" + escape_value(exec) +
                                "\nIcon=lumaro\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (auto written = host_app::write_file_atomically(file, content); !written) {
      return std::unexpected(written.error().text());
    }
    return {};
  };
  out.remove = [file = *file]() -> std::expected<void, std::string> {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      return std::unexpected(host_app::IoError{error.value()}.text());
    }
    return {};
  };
  return out;
}

}  // namespace lumaro::desktop
