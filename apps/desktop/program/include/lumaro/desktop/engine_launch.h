// The engine's start inside the desktop app: the host keys of the data folder, the in-process
// serve host and the engine threads, with the Shell's observer; and the body of the thread
// "engine-start" that puts the started engine into the Shell's slot.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "lumaro/desktop/shell.h"
#include "lumaro/host_app/engine.h"

namespace lumaro::desktop {

// The engine over the Shell's folders; the error's text on failure ("KIVO is already running"
// when another process holds the data folder).
[[nodiscard]] std::expected<std::unique_ptr<host_app::Engine>, std::string> create_engine(
    const std::shared_ptr<Shell>& shell);

// create_engine, then Shell::install_engine; an engine the closed slot refuses is stopped. A
// failed start closes the slot, logs "app: the engine did not start: <error>" and sends the
// failed state.
void start_engine_thread(const std::shared_ptr<Shell>& shell);

// The state of an engine that did not start, as compact JSON; empty when it cannot be encoded.
std::string failed_state_json(std::string_view host_name, std::string_view text);

// A start that failed: closes the engine slot, logs `log_line` and sends the failed state with
// `text` for this computer.
void fail_engine_start(Shell& shell, std::string_view log_line, std::string_view text);

}  // namespace lumaro::desktop
