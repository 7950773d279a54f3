#include "lumaro/host_app/attempt.h"

namespace lumaro::host_app {
namespace {

const std::string EMPTY;

bool reached(Instant since, Instant now, Duration limit) { return host_core::elapsed_between(since, now) >= limit; }

}  // namespace

const std::string& phase_device_name(const AttemptPhase& phase) {
  return std::visit(
      [](const auto& p) -> const std::string& {
        if constexpr (requires { p.name; }) {
          return p.name;
        } else {
          return EMPTY;
        }
      },
      phase);
}

void ConnectAttempt::set_phase(AttemptPhase next, Now now, bool restart) {
  const bool same = next.index() == phase_.index() && phase_device_name(next) == phase_device_name(phase_);
  if (restart || !same) {
    if (std::holds_alternative<phase::Idle>(next)) {
      phase_started_ms_.reset();
    } else {
      phase_started_ms_ = now.wall_ms;
    }
    phase_since_ = now.mono;
    install_since_.reset();
  }
  const auto* reconnecting = std::get_if<phase::Reconnecting>(&next);
  if (!std::holds_alternative<phase::Starting>(next) && !(reconnecting && !reconnecting->had_streamed)) {
    first_start_.reset();
  }
  phase_ = std::move(next);
}

void ConnectAttempt::to_idle(Now now) {
  set_phase(phase::Idle{}, now, false);
  end_requested_ = false;
  resume_.reset();
  end_connection_ = false;
}

void ConnectAttempt::invite(const std::string& name, Now now) {
  resume_.reset();
  end_connection_ = false;
  set_phase(phase::Inviting{name}, now, true);
}

Events ConnectAttempt::answer_invitation(const std::string& name, InviteAnswer answer, const std::string& firewall_hint,
                                         Now now) {
  const auto* inviting = std::get_if<phase::Inviting>(&phase_);
  if (!inviting || inviting->name != name) return {};
  switch (answer) {
    case InviteAnswer::accepted:
      wait_on_device(name, false, Problem::with_text(ProblemKind::firewall, firewall_hint), now);
      return {};
    case InviteAnswer::busy:
      return fail(name, Problem::of(ProblemKind::busy), now);
    case InviteAnswer::no_answer:
      break;
  }
  return fail(name, Problem::of(ProblemKind::noAnswer), now);
}

void ConnectAttempt::wait_on_device(const std::string& name, bool over_cable, Problem problem, Now now) {
  resume_.reset();
  const bool installing = problem.kind == ProblemKind::usbDriverInstalling;
  set_phase(phase::Waiting{name, std::nullopt, now.mono, std::move(problem), over_cable}, now, true);
  if (installing) install_since_ = now.mono;
}

void ConnectAttempt::set_waiting_problem(Problem problem, Now now) {
  auto* waiting = std::get_if<phase::Waiting>(&phase_);
  if (!waiting) return;
  const bool was_installing = waiting->problem.kind == ProblemKind::usbDriverInstalling;
  const bool installing = problem.kind == ProblemKind::usbDriverInstalling;
  if (was_installing || installing) {
    if (!installing) {
      waiting->since = now.mono;
    } else if (!install_since_) {
      install_since_ = now.mono;
    }
  }
  waiting->problem = std::move(problem);
}

void ConnectAttempt::note_start_failure(const std::string& text) {
  if (auto* waiting = std::get_if<phase::Waiting>(&phase_)) {
    waiting->start_failure = text;
  } else if (auto* reconnecting = std::get_if<phase::Reconnecting>(&phase_)) {
    reconnecting->problem = Problem::with_text(ProblemKind::setupFailed, text);
  }
}

Events ConnectAttempt::show_pairing_code(const std::string& name, const std::string& code, Now now) {
  switch (phase_.index()) {
    case phase_kind::idle:
    case phase_kind::inviting:
    case phase_kind::waiting:
    case phase_kind::pairing:
    case phase_kind::failed:
      resume_.reset();
      set_phase(phase::Pairing{name, code, now.mono}, now, false);
      break;
    default:
      break;
  }
  return {event::PairingCodeShown{code, name}};
}

Events ConnectAttempt::wrong_code(const std::string& name, std::uint8_t attempts_left, Now now) {
  Events events{event::WrongCode{name, attempts_left}};
  if (attempts_left == 0 && std::holds_alternative<phase::Pairing>(phase_)) {
    auto failed = fail(name, Problem::of(ProblemKind::wrongCode), now);
    events.insert(events.end(), failed.begin(), failed.end());
  }
  return events;
}

void ConnectAttempt::pairing_closed(Now now) {
  if (std::holds_alternative<phase::Pairing>(phase_)) to_idle(now);
}

void ConnectAttempt::start(const std::string& name, LinkKind link, Now now) {
  end_requested_ = false;
  end_connection_ = false;
  const auto* reconnecting = std::get_if<phase::Reconnecting>(&phase_);
  if (reconnecting) {
    resume_ = Resume{reconnecting->name, reconnecting->link};
  } else {
    resume_.reset();
  }
  const std::string new_name = resume_ ? resume_->name : name;
  const bool again = std::holds_alternative<phase::Starting>(phase_) || (reconnecting && !reconnecting->had_streamed);
  const bool remembered = again && phase_device_name(phase_) == new_name && first_start_.has_value();
  const auto first = first_start_;
  set_phase(phase::Starting{new_name, link}, now, true);
  if (remembered) {
    first_start_ = first;
    phase_since_ = first->since;
    phase_started_ms_ = first->started_ms;
  } else {
    first_start_ = FirstStart{phase_since_, phase_started_ms_.value_or(0)};
  }
}

Events ConnectAttempt::streaming_began(const StreamInfo& stream, Now now) {
  const auto* starting = std::get_if<phase::Starting>(&phase_);
  if (!starting) return {};
  const std::string name = starting->name;
  const LinkKind link = starting->link;
  Events events;
  const auto resume = std::exchange(resume_, std::nullopt);
  if (!resume) {
    events.push_back(event::Connected{name, link});
  } else if (resume->link != link) {
    events.push_back(event::Switched{name, link});
  }
  set_phase(phase::Streaming{std::nullopt, name, stream, link}, now, false);
  return events;
}

Events ConnectAttempt::session_ended(const std::optional<std::string>& end_text, Now now) {
  const bool streaming = std::holds_alternative<phase::Streaming>(phase_);
  if (!streaming && !std::holds_alternative<phase::Starting>(phase_)) return {};
  const std::string name = phase_device_name(phase_);
  const LinkKind link =
      streaming ? std::get<phase::Streaming>(phase_).link : std::get<phase::Starting>(phase_).link;
  const bool had_streamed = streaming || resume_.has_value();
  if (end_text && !end_requested_) {
    set_phase(phase::Reconnecting{name, now.mono, Problem::with_text(ProblemKind::lost, *end_text), had_streamed, link},
              now, false);
    return {};
  }
  to_idle(now);
  if (had_streamed) return {event::Disconnected{name}};
  return {};
}

Events ConnectAttempt::fail(const std::string& name, Problem problem, Now now) {
  resume_.reset();
  set_phase(phase::Failed{name, problem}, now, true);
  return {event::ConnectFailed{name, std::move(problem)}};
}

ConnectAttempt::EndResult ConnectAttempt::end(Now now) {
  if (std::holds_alternative<phase::Starting>(phase_) || std::holds_alternative<phase::Streaming>(phase_)) {
    end_requested_ = true;
    return {true, {}};
  }
  EndResult result;
  if (const auto* reconnecting = std::get_if<phase::Reconnecting>(&phase_); reconnecting && reconnecting->had_streamed) {
    result.events.push_back(event::Disconnected{reconnecting->name});
  }
  to_idle(now);
  return result;
}

Events ConnectAttempt::poll(Now now) {
  if (const auto* waiting = std::get_if<phase::Waiting>(&phase_)) {
    if (waiting->problem.kind == ProblemKind::usbDriverInstalling) {
      if (install_since_ && reached(*install_since_, now.mono, durations_.install)) {
        return fail(waiting->name, Problem::of(ProblemKind::usbDriverTimedOut), now);
      }
      return {};
    }
    if (!reached(waiting->since, now.mono, durations_.waiting)) return {};
    const std::string name = waiting->name;
    if (waiting->problem.kind == ProblemKind::usbCableSetup || !waiting->start_failure) {
      const Problem problem = waiting->problem;
      return fail(name, problem, now);
    }
    const std::string text = *waiting->start_failure;
    return fail(name, Problem::with_text(ProblemKind::setupFailed, text), now);
  }
  if (const auto* pairing = std::get_if<phase::Pairing>(&phase_)) {
    if (!reached(pairing->since, now.mono, durations_.pairing)) return {};
    const std::string name = pairing->name;
    return fail(name, Problem::of(ProblemKind::pairingTimedOut), now);
  }
  if (const auto* starting = std::get_if<phase::Starting>(&phase_)) {
    if (!reached(phase_since_, now.mono, durations_.start)) return {};
    const std::string name = starting->name;
    auto events = fail(name, Problem::of(ProblemKind::startTimedOut), now);
    end_connection_ = true;
    return events;
  }
  if (const auto* reconnecting = std::get_if<phase::Reconnecting>(&phase_)) {
    if (!reached(reconnecting->since, now.mono, durations_.reconnect)) return {};
    const std::string name = reconnecting->name;
    if (!reconnecting->had_streamed) {
      const Problem problem = reconnecting->problem;
      return fail(name, problem, now);
    }
    to_idle(now);
    return {event::Disconnected{name}};
  }
  return {};
}

void ConnectAttempt::set_live_rates(const LiveRates& rates) {
  if (auto* streaming = std::get_if<phase::Streaming>(&phase_)) streaming->rates = rates;
}

}  // namespace lumaro::host_app
