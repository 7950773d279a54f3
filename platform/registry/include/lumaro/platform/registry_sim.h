// The simulated computer's registry: the file registry.txt in a root folder, in the form of a
// .reg export: a line "[HKEY_LOCAL_MACHINE\Key\Path]" opens a key, lines "\"Name\"=\"text\""
// (backslash escapes \\ and \"), "\"Name\"=dword:0000002a" and "\"Name\"=hex(7):61,00,00,00,00,00" (a
// REG_MULTI_SZ as its UTF-16 bytes) are its values; "\"Name\"=error:00000005" makes every read of
// that value fail with the Win32 code, and writes and deletes of it too (an injected fault). Key and value
// names compare without regard to ASCII case. A key exists while it or a key below it holds a
// value, so removing a key's last value removes the key. The file is read on every call, so another
// process's writes are seen at once; a missing or unreadable file is an empty registry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumaro/platform/registry.h"

namespace lumaro::platform::registry::sim {

inline constexpr const char* REGISTRY_FILE = "registry.txt";

std::shared_ptr<Registry> file_registry(std::string root);

// Sets a value in the root's registry file (tests and scenario set-up); written through a
// temporary file and a rename.
bool set_string(const std::string& root, Hive hive, std::string_view key, std::string_view value,
                std::string_view text);
bool set_dword(const std::string& root, Hive hive, std::string_view key, std::string_view value, std::uint32_t v);
// A REG_MULTI_SZ of the texts, each ended by a NUL, with a final NUL.
bool set_multi_string(const std::string& root, Hive hive, std::string_view key, std::string_view value,
                      const std::vector<std::string>& texts);
// Every read of the value fails with `error`.
bool set_failure(const std::string& root, Hive hive, std::string_view key, std::string_view value, Win32Error error);

}  // namespace lumaro::platform::registry::sim
