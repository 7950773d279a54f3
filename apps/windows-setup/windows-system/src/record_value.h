// The product key's REG_MULTI_SZ records under HKLM\SOFTWARE\Quelmark\Lumaro (64-bit view):
// read, write (an empty list deletes the value) and the tidying of keys left empty. Registry
// calls can be failed through the sandbox's faults under their names ("RegGetValueW",
// "RegCreateKeyExW", "RegSetValueExW", "RegOpenKeyExW", "RegDeleteValueW").
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/windows_setup/windows_system.h"

namespace lumaro::windows_setup::detail {

inline constexpr std::string_view kProductKey = "SOFTWARE\\Quelmark\\Lumaro";
inline constexpr std::string_view kMakerKey = "SOFTWARE\\Quelmark";

SetupResult<std::vector<std::string>> read_record_value(WindowsLayers& layers, std::string_view value,
                                                        std::string_view place);
SetupResult<void> write_record_value(WindowsLayers& layers, std::string_view value, std::string_view place,
                                     std::span<const std::string> texts);
void delete_empty_key(WindowsLayers& layers, std::string_view key);

}  // namespace lumaro::windows_setup::detail
