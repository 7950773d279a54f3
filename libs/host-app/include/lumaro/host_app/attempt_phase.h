// The phases of a connection attempt and the events its transitions produce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lumaro/host_app/choices.h"
#include "lumaro/host_app/problem.h"
#include "lumaro/host_app/stream_info.h"
#include "lumaro/host_core/clock.h"

namespace lumaro::host_app {

using host_core::Duration;
using host_core::Instant;

namespace phase {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Inviting {
  std::string name;
  bool operator==(const Inviting&) const = default;
};
struct Waiting {
  std::string name;
  std::optional<std::string> start_failure;
  Instant since{};
  Problem problem;  // the one reported if the wait times out
  bool over_cable = false;
  bool operator==(const Waiting&) const = default;
};
struct Pairing {
  std::string name;
  std::string code;  // six digits
  Instant since{};
  bool operator==(const Pairing&) const = default;
};
struct Starting {
  std::string name;
  LinkKind link = LinkKind::wifi;
  bool operator==(const Starting&) const = default;
};
struct Streaming {
  std::optional<LiveRates> rates;
  std::string name;
  StreamInfo stream;
  LinkKind link = LinkKind::wifi;
  bool operator==(const Streaming&) const = default;
};
struct Reconnecting {
  std::string name;
  Instant since{};
  Problem problem;  // lost, with the session's end text
  bool had_streamed = false;
  LinkKind link = LinkKind::wifi;
  bool operator==(const Reconnecting&) const = default;
};
struct Failed {
  std::string name;
  Problem problem;
  bool operator==(const Failed&) const = default;
};
}  // namespace phase

// The index is the phase's kind: idle, inviting, waiting, pairing, starting, streaming,
// reconnecting, failed.
using AttemptPhase = std::variant<phase::Idle, phase::Inviting, phase::Waiting, phase::Pairing, phase::Starting,
                                  phase::Streaming, phase::Reconnecting, phase::Failed>;

// The session state's text in the UI: "idle", "inviting", ...
std::string_view phase_name(const AttemptPhase& phase);

namespace event {
struct Connected {
  std::string name;
  LinkKind link = LinkKind::wifi;
  bool operator==(const Connected&) const = default;
};
struct Switched {
  std::string name;
  LinkKind link = LinkKind::wifi;
  bool operator==(const Switched&) const = default;
};
struct Disconnected {
  std::string name;
  bool operator==(const Disconnected&) const = default;
};
struct ConnectFailed {
  std::string name;
  Problem problem;
  bool operator==(const ConnectFailed&) const = default;
};
struct PairingCodeShown {
  std::string code;
  std::optional<std::string> name;
  bool operator==(const PairingCodeShown&) const = default;
};
struct Paired {
  std::string name;
  bool operator==(const Paired&) const = default;
};
struct KeyChanged {
  std::string name;
  bool operator==(const KeyChanged&) const = default;
};
struct WrongCode {
  std::string name;
  std::uint8_t attempts_left = 0;
  bool operator==(const WrongCode&) const = default;
};
}  // namespace event

using EngineEvent = std::variant<event::Connected, event::Switched, event::Disconnected, event::ConnectFailed,
                                 event::PairingCodeShown, event::Paired, event::KeyChanged, event::WrongCode>;

}  // namespace lumaro::host_app
