/*
 * Takes one secured client from its Hello to the end of its stream. The Hello is turned into a
 * display request, a session table (if there is one) admits the device, the platform prepares a
 * display, and a ClientSession then takes over the client and that display and runs. Each step can
 * end the attempt early with a session error, and a refusal is also told to the device. A null
 * table in the context selects the single-session mode, which differs in how the current device is
 * recorded and which stop flag is used.
 */
#include "lumaro/host_core/serve_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/host_core/client_session.h"
#include "lumaro/host_core/hello_exchange.h"
#include "lumaro/transport/keys.h"

namespace lumaro::host_core {

// Orders the panel's sides by the chosen orientation, whichever way round the device reported
// them. A 1080x2400 panel with Landscape gives 2400x1080; ByDisplay takes the same branch.
DisplayRequest display_request(const protocol::Hello& hello, SessionOrientation::Choice choice) {
  const protocol::DisplayDescription& d = hello.display;
  const std::uint16_t longer = std::max(d.width, d.height);
  const std::uint16_t shorter = std::min(d.width, d.height);
  DisplayRequest r;
  r.refresh_mhz = d.refresh_mhz;
  if (choice == SessionOrientation::Choice::Portrait) {
    r.stream_width = shorter;
    r.stream_height = longer;
  } else {
    r.stream_width = longer;
    r.stream_height = shorter;
  }
  // The millimetres have to turn together with the pixels, or the display would get a wrong shape.
  // In the 1080x2400 example the stream width of 2400 differs from 1080, so height_mm becomes the
  // physical width. A square panel never counts as swapped.
  const bool swapped = r.stream_width != d.width;
  if (d.physical_size) {
    r.physical_size_present = 1;
    r.physical_width_mm = swapped ? d.physical_size->height_mm : d.physical_size->width_mm;
    r.physical_height_mm = swapped ? d.physical_size->width_mm : d.physical_size->height_mm;
  }
  return r;
}

namespace {

std::string refusal_text(const SecuredClient& client, protocol::RejectReason reason, const DisplayRequest& r) {
  return fmt::format("{} refused ({}) for its {}x{} panel", client.peer, protocol::reject_reason_name(reason),
                     r.stream_width, r.stream_height);
}

// The orientation the stream runs with: the chosen one, or the prepared display's shape.
protocol::Orientation running_orientation(SessionOrientation::Choice choice, const PreparedDisplay& display) {
  switch (choice) {
    case SessionOrientation::Choice::Landscape: return protocol::Orientation::landscape;
    case SessionOrientation::Choice::Portrait: return protocol::Orientation::portrait;
    case SessionOrientation::Choice::ByDisplay: break;
  }
  // A square display counts as landscape.
  return display.height() > display.width() ? protocol::Orientation::portrait : protocol::Orientation::landscape;
}

// Works on the caller's client by reference and moves it into the session only near the end. Every
// return before that leaves the client with serve_client, which closes it.
SessionOutcome serve(SecuredClient& client, const ServeContext& cx) {
  const bool multi = cx.table != nullptr;
  cx.log.log("session: {} is {} ({}){}", client.peer, client.log_name(), transport::key_fingerprint(client.device_key),
             client.paired_now ? ", paired now" : "");
  if (!multi && cx.current) cx.current->set(client.key_bytes());

  auto hello = wait_for_hello(*client.control, cx.hello_timeout);
  if (!hello) return SessionOutcome::session_error(fmt::format("handshake with {}: {}", client.peer, hello.error()));

  const SessionOrientation orientation =
      cx.orientation ? cx.orientation->orientation_for(client) : SessionOrientation{};
  const DisplayRequest request = display_request(*hello, orientation.choice);

  // Admission comes after the Hello, so a connection that never completes the handshake neither
  // takes a place nor pushes out the device's running session. This call can block while an
  // earlier session of the same device winds down.
  if (multi) {
    switch (cx.table->admit(client.key_bytes(), cx.state, session_limit(cx.platform))) {
      case AdmitOutcome::Admitted: break;
      case AdmitOutcome::HostStopping:
        return SessionOutcome::session_error(fmt::format("{} connected while the host stops", client.log_name()));
      case AdmitOutcome::Full:
        send_reject(*client.control, protocol::RejectReason::Busy);
        return SessionOutcome::session_error(refusal_text(client, protocol::RejectReason::Busy, request));
    }
  }

  // The single-session mode passes its real session stop flag, so that a host stop or a newer
  // connection of the same device ends a wait for the monitor.
  const StopFlag stop = multi ? cx.state->stop_requested : cx.session_stop;
  PrepareOutcome prepared = cx.platform.prepare_display(request, client, stop);
  // Posted before the outcome is looked at, so failed and refused preparations are reported as
  // well. It must also come before the display and the failure text are moved out of prepared.
  if (cx.events) cx.events->post(request, hello->display, client, prepared);
  switch (prepared.kind) {
    case PrepareOutcome::Kind::Prepared: break;
    case PrepareOutcome::Kind::Failed: return SessionOutcome::session_error(std::move(prepared.failure));
    case PrepareOutcome::Kind::Refused:
      send_reject(*client.control, prepared.reason);
      return SessionOutcome::session_error(refusal_text(client, prepared.reason, request));
  }

  // Dereferencing the display relies on the switch above having returned for each outcome other
  // than Prepared.
  const protocol::Orientation running = running_orientation(orientation.choice, *prepared.display);
  const bool by_display = orientation.choice == SessionOrientation::Choice::ByDisplay;
  // Rotation is followed only when an orientation was chosen; with ByDisplay the prepared
  // display's shape stands.
  const bool follow = !by_display && orientation.follow_rotation;
  cx.log.log("session: {} in {}{}", client.log_name(),
             running == protocol::Orientation::portrait ? "portrait" : "landscape",
             follow ? ", following its rotation" : "");

  const protocol::OrientationSetting setting{running, follow};
  // The callback holds its own copies of the hooks pointer and the device key, because client is
  // moved into the session below while the request lives on. With hooks, they may turn down a
  // reported rotation, giving nullopt; without hooks the reported orientation is taken as it is.
  auto orientation_request = std::make_shared<OrientationRequest>(
      setting, [hooks = cx.orientation, device = client.device_key](
                   protocol::Orientation reported) -> std::optional<protocol::OrientationSetting> {
        const auto turned = hooks ? hooks->device_rotated(device, reported) : std::optional(reported);
        if (!turned) return std::nullopt;
        return protocol::OrientationSetting{*turned, true};
      });
  // Registration needs client intact, as does the settings lookup below, so both precede the move
  // into the session.
  if (cx.orientation) cx.orientation->register_session(client, orientation_request);
  std::optional<DeviceVideoSettings> settings;
  if (cx.device_settings) settings = cx.device_settings->settings_for(client);

  // A stop can arrive while the display is being prepared. Checking here avoids starting a session
  // that would end at once, and the display is given up before returning.
  if (stop.is_set()) {
    prepared.display.reset();
    if (!multi && cx.host_stopping && cx.host_stopping->load(std::memory_order_acquire)) {
      return SessionOutcome::session_error(fmt::format("{} connected while the host stops", client.log_name()));
    }
    return SessionOutcome::session_error(
        fmt::format("{}'s earlier connection gave way to a newer one before its session started", client.log_name()));
  }

  // From here on client is moved from and prepared.display is handed over; use session.client
  // instead.
  ClientSession session{std::move(client), *hello,  request,           std::move(prepared.display),
                        orientation,       setting, orientation_request, std::move(settings),
                        stop};
  SessionOutcome outcome =
      cx.observer ? cx.observer->observe_session(cx.platform, session) : cx.platform.run_session(session);
  session.client.close();
  return outcome;
}

}  // namespace

// Owns the client for the whole call, so that one close covers each early return in serve.
SessionOutcome serve_client(SecuredClient client, const ServeContext& context) {
  SessionOutcome outcome = serve(client, context);
  client.close();  // a no-op once the session took the client
  return outcome;
}

}  // namespace lumaro::host_core
