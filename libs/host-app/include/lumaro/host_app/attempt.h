// ConnectAttempt: one device followed from the user's connect (or its own arrival) until its
// session streams, ends or fails. A plain value owned by the app thread; every operation takes
// the time from the caller and returns the events its transition produced.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumaro/host_app/attempt_phase.h"

namespace lumaro::host_app {

// The monotonic instant and the wall-clock time in milliseconds since the UNIX epoch.
struct Now {
  Instant mono{};
  std::uint64_t wall_ms = 0;
};

struct AttemptDurations {
  Duration waiting = std::chrono::seconds(15);
  Duration reconnect = std::chrono::seconds(20);
  Duration pairing = std::chrono::seconds(300);
  Duration start = std::chrono::seconds(15);
  Duration install = std::chrono::seconds(75);
};

// The answers of an invitation.
enum class InviteAnswer : std::uint8_t { accepted = 0, busy = 1, no_answer = 2 };

using Events = std::vector<EngineEvent>;

class ConnectAttempt {
 public:
  struct Resume {
    std::string name;
    LinkKind link = LinkKind::wifi;
  };
  struct EndResult {
    bool pending = false;  // a running session must be stopped; its end follows
    Events events;
  };

  ConnectAttempt(AttemptDurations durations, Instant now) : durations_(durations), phase_since_(now) {}

  const AttemptPhase& phase() const { return phase_; }
  std::optional<std::uint64_t> phase_started_ms() const { return phase_started_ms_; }
  Instant phase_since() const { return phase_since_; }
  const std::optional<Resume>& resume() const { return resume_; }
  bool end_requested() const { return end_requested_; }
  bool end_connection() const { return end_connection_; }
  // Reads and clears the poll's request to end the unstarted session's connection.
  bool take_end_connection() { return std::exchange(end_connection_, false); }
  const AttemptDurations& durations() const { return durations_; }

  bool is(std::size_t kind) const { return phase_.index() == kind; }

  void invite(const std::string& name, Now now);
  Events answer_invitation(const std::string& name, InviteAnswer answer, const std::string& firewall_hint, Now now);
  void wait_on_device(const std::string& name, bool over_cable, Problem problem, Now now);
  void set_waiting_problem(Problem problem, Now now);
  void note_start_failure(const std::string& text);
  Events show_pairing_code(const std::string& name, const std::string& code, Now now);
  Events wrong_code(const std::string& name, std::uint8_t attempts_left, Now now);
  void pairing_closed(Now now);
  void start(const std::string& name, LinkKind link, Now now);
  Events streaming_began(const StreamInfo& stream, Now now);
  Events session_ended(const std::optional<std::string>& end_text, Now now);
  Events fail(const std::string& name, Problem problem, Now now);
  EndResult end(Now now);
  Events poll(Now now);
  void set_live_rates(const LiveRates& rates);

 private:
  void set_phase(AttemptPhase next, Now now, bool restart);
  void to_idle(Now now);

  AttemptDurations durations_;
  AttemptPhase phase_ = phase::Idle{};
  std::optional<std::uint64_t> phase_started_ms_;
  Instant phase_since_;
  std::optional<Resume> resume_;
  struct FirstStart {
    Instant since;
    std::uint64_t started_ms = 0;
  };
  std::optional<FirstStart> first_start_;
  std::optional<Instant> install_since_;
  bool end_requested_ = false;
  bool end_connection_ = false;
};

// Phase indexes, in the order of AttemptPhase.
namespace phase_kind {
inline constexpr std::size_t idle = 0, inviting = 1, waiting = 2, pairing = 3, starting = 4, streaming = 5,
                             reconnecting = 6, failed = 7;
}

// The device name a phase carries, empty for idle.
const std::string& phase_device_name(const AttemptPhase& phase);

}  // namespace lumaro::host_app
