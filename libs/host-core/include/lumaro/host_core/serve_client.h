// serve_client: one SecuredClient from its Hello to the end of its session. It waits for the
// Hello, decides the stream's orientation and size, admits the device (multi-session mode, through
// the SessionTable) or records it as the current session (single-session mode), has the platform
// prepare a display, and runs the session through the engine's observer or the platform itself.
//
// Threads: serve_client runs on a session thread (or the host thread); what the context points
// at is shared with the other host threads (session_table.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "lumaro/base/log.h"
#include "lumaro/host_core/client_connection.h"
#include "lumaro/host_core/connection_setup.h"
#include "lumaro/host_core/engine_hooks.h"
#include "lumaro/host_core/host_platform.h"
#include "lumaro/host_core/session_table.h"

namespace lumaro::host_core {

// What serve_client works with. Exactly one mode's fields are set.
struct ServeContext {
  ServeContext(HostPlatform& p, base::Logger l) : platform(p), log(std::move(l)) {}

  HostPlatform& platform;
  base::Logger log;
  std::chrono::nanoseconds hello_timeout = std::chrono::seconds(5);
  OrientationHooks* orientation = nullptr;
  DeviceSettingsHooks* device_settings = nullptr;
  EngineEventSink* events = nullptr;     // none without an engine
  SessionObserver* observer = nullptr;   // none: the platform runs the session itself

  // Multi-session mode.
  SessionTable* table = nullptr;
  std::shared_ptr<SessionState> state;

  // Single-session mode: the record, the session stop flag and the host's stop test.
  CurrentSession* current = nullptr;
  StopFlag session_stop;
  const std::atomic<bool>* host_stopping = nullptr;
};

// The stream's width and height in the orientation chosen (landscape and by display: the
// panel's longer side is the width), with the physical size swapped when the sides are.
DisplayRequest display_request(const protocol::Hello& hello, SessionOrientation::Choice choice);

SessionOutcome serve_client(SecuredClient client, const ServeContext& context);

}  // namespace lumaro::host_core
