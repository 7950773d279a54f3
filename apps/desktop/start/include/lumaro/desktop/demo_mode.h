// The demonstration mode: the state file is read once at start and shown as the UI's state,
// with the demonstration engine in the Shell's slot instead of a real engine.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "lumaro/desktop/shell.h"

namespace lumaro::desktop {

// The file's whole text when it is JSON; else "cannot read <path>: <error>" or
// "<path> is not JSON: <error>".
[[nodiscard]] std::expected<std::string, std::string> read_demo_state(const std::filesystem::path& path);

// Installs the demonstration engine and sends `state_json` unchanged as the UI's state. A slot
// closed by an early quit refuses the engine: it is dropped and nothing is sent.
void start_demo_mode(Shell& shell, std::string state_json);

}  // namespace lumaro::desktop
