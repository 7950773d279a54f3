// ClientSession: one admitted device's session as serve_client hands it to the platform (and to
// the engine's observer): the secured client, its Hello, the display request and the prepared
// display, the orientation chosen and the device's stored video settings.
//
// Ownership: serve_client owns it for the session's length and hands it by reference to the
// platform's run_session on the session thread; `stop` may be set from any thread.
#pragma once

#include <memory>
#include <optional>

#include "lumaro/host_core/client_connection.h"
#include "lumaro/host_core/host_platform.h"
#include "lumaro/host_core/orientation_request.h"
#include "lumaro/protocol/control_message.h"

namespace lumaro::host_core {

struct ClientSession {
  SecuredClient client;
  protocol::Hello hello;
  DisplayRequest request;
  std::unique_ptr<PreparedDisplay> display;
  SessionOrientation orientation;
  // The setting the stream runs with: the chosen orientation (by display: the display's shape).
  protocol::OrientationSetting setting;
  std::shared_ptr<OrientationRequest> orientation_request;
  std::optional<DeviceVideoSettings> settings;
  StopFlag stop;  // set when the host stops or a newer connection of the device replaces this one
};

}  // namespace lumaro::host_core
