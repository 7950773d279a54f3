#include "lumaro/desktop/start_at_sign_in.h"

#include <cstring>
#include <vector>

#include "lumaro/base/ascii.h"
#include "lumaro/base/utf16.h"
#include "lumaro/desktop/windows_helpers.h"
#include "lumaro/platform/win32.h"

namespace lumaro::desktop {

namespace registry = platform::registry;

namespace {

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const std::size_t start = text.find_first_not_of(space);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(space) - start + 1);
}

}  // namespace

RunValueStore registry_run_value_store(std::shared_ptr<registry::Registry> store) {
  RunValueStore out;
  out.read = [store]() -> std::expected<std::optional<std::string>, std::string> {
    auto text = read_registry_text(*store, registry::Hive::CurrentUser, RUN_KEY, RUN_VALUE);
    if (!text) return std::unexpected(text.error().text());
    return std::move(*text);
  };
  out.write = [store](std::string_view text) -> std::expected<void, std::string> {
    std::u16string wide = base::utf8_to_utf16(text);
    wide.push_back(u'\0');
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
  return "\"" + exe_path.string() + "\" --background";
}

bool StartAtSignIn::is_on() const {
  auto stored = store_.read();
  if (!stored || !*stored) return false;
  return base::ascii_iequal(trim_space(**stored), sign_in_entry(exe_path_));
}

std::expected<void, std::string> StartAtSignIn::set(bool on) const {
  return on ? store_.write(sign_in_entry(exe_path_)) : store_.remove();
}

}  // namespace lumaro::desktop
