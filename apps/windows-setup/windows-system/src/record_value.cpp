/*
 * Reads and writes one multi-string value under the product key in HKLM. Each operation first asks
 * the sandbox for an injected fault under the name of the matching Windows call, and uses that
 * code in place of the registry's answer. Writing an empty list removes the value and then the
 * keys left empty, which reading returns as an empty list again.
 */
#include "record_value.h"

#include <fmt/format.h>

#include "lumaro/windows_setup/install_layout.h"

namespace lumaro::windows_setup::detail {

namespace reg = platform::registry;
using platform::win32::ERROR_FILE_NOT_FOUND;

namespace {

// RegGetValueW with RRF_SUBKEY_WOW6464KEY | RRF_RT_REG_MULTI_SZ; 0 or the status.
std::uint32_t get_value(WindowsLayers& layers, std::string_view value, std::vector<std::uint8_t>& buffer,
                        std::uint32_t& size) {
  // An injected fault returns before size is set, so the caller's initial value remains.
  if (auto f = layers.sandbox.faults().take("RegGetValueW")) return *f;
  auto read = layers.registry->get_value(reg::Hive::LocalMachine, kProductKey, value, reg::RRF_RT_REG_MULTI_SZ, buffer);
  if (!read) {
    size = read.error().needed;
    return read.error().code;
  }
  size = read->size;
  return 0;
}

}  // namespace

// Calls twice: without a buffer to learn the size, then with a buffer of that size. A value not
// found by the first call is an empty record; one that disappears before the second is an error.
SetupResult<std::vector<std::string>> read_record_value(WindowsLayers& layers, std::string_view value,
                                                        std::string_view place) {
  std::vector<std::uint8_t> none;
  std::uint32_t size = 0;
  std::uint32_t status = get_value(layers, value, none, size);
  if (status == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
  if (status != 0) return setup_failure(fmt::format("cannot read {} (error {})", place, status));
  std::vector<std::uint8_t> buffer(size, 0);
  std::uint32_t returned = 0;
  status = get_value(layers, value, buffer, returned);
  if (status != 0) return setup_failure(fmt::format("cannot read {} (error {})", place, status));
  return parse_multi_sz(std::span(buffer).first(std::min<std::size_t>(returned, buffer.size())));
}

SetupResult<void> write_record_value(WindowsLayers& layers, std::string_view value, std::string_view place,
                                     std::span<const std::string> texts) {
  auto& faults = layers.sandbox.faults();
  if (!texts.empty()) {
    // No separate create call is made here; the check gives this fault its own error text.
    if (auto f = faults.take("RegCreateKeyExW")) {
      return setup_failure(fmt::format("cannot create HKLM\\{} (error {})", kProductKey, *f));
    }
    const std::vector<std::uint8_t> bytes = build_multi_sz(texts);
    std::uint32_t status = 0;
    if (auto f = faults.take("RegSetValueExW")) {
      status = *f;
    } else if (auto set = layers.registry->set_key_value(reg::Hive::LocalMachine, kProductKey, value,
                                                          reg::ValueType::MultiString, bytes);
               !set) {
      status = set.error();
    }
    if (status != 0) return setup_failure(fmt::format("cannot write {} (error {})", place, status));
    return {};
  }
  // Removing starts by looking for the key. If it does not exist, there is nothing to delete and
  // the call succeeds.
  std::uint32_t status = 0;
  if (auto f = faults.take("RegOpenKeyExW")) {
    status = *f;
  } else if (auto key = layers.registry->query_key(reg::Hive::LocalMachine, kProductKey); !key) {
    status = key.error();
  }
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != 0) return setup_failure(fmt::format("cannot open HKLM\\{} (error {})", kProductKey, status));
  if (auto f = faults.take("RegDeleteValueW")) {
    status = *f;
  } else if (auto deleted = layers.registry->delete_key_value(reg::Hive::LocalMachine, kProductKey, value); !deleted) {
    status = deleted.error();
  }
  // A value that is already gone counts as deleted.
  if (status != 0 && status != ERROR_FILE_NOT_FOUND) {
    return setup_failure(fmt::format("cannot delete {} (error {})", place, status));
  }
  if (status == 0) {
    // The order matters when one key lies under the other, since a key that still has a subkey is
    // kept.
    delete_empty_key(layers, kProductKey);
    delete_empty_key(layers, kMakerKey);
  }
  return {};
}

// Keeps a key that holds any value or subkey, so other data there survives. A failed query or
// delete is ignored, because the record itself is already gone by then.
void delete_empty_key(WindowsLayers& layers, std::string_view key) {
  auto info = layers.registry->query_key(reg::Hive::LocalMachine, key);
  if (!info || info->subkeys != 0 || info->values != 0) return;
  (void)layers.registry->delete_key(reg::Hive::LocalMachine, key);
}

}  // namespace lumaro::windows_setup::detail
