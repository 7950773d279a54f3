/*
 * Runs one streaming session and, separately, a warm-up that polls feedback on a sender of its
 * own. start_pipeline runs the video pipeline on the calling thread while side threads watch
 * feedback, send the pointer and serve the control channel. They meet in a shared EndReasonCell: a
 * thread that finds a reason to stop sets it, and the other loops and the pipeline's stop check
 * poll it. The control findings and the pointer report are plain locals written by side threads,
 * so they may be read only after the join.
 */
#include "lumaro/serve/pipeline_start.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

#include "lumaro/base/thread.h"
#include "lumaro/host_core/pointer_loop.h"
#include "lumaro/host_core/pointer_tracker.h"

namespace lumaro::serve {

using host_core::EndReason;
using host_core::EndReasonCell;
using host_core::Instant;

namespace {

// A session thread (the side threads carry no name: ""); a thread that cannot start leaves
// start_pipeline as PipelineStartFault.
template <class F>
std::jthread spawn_thread(std::string name, F&& body) {
  auto started = base::start_thread(std::move(name), std::forward<F>(body));
  if (!started) throw PipelineStartFault();
  return std::move(*started);
}

// The side threads of one session. Leaving start_pipeline early (a fault) sets the cell so that
// each thread ends by itself, then joins them; the normal path joins them itself.
struct SideThreads {
  explicit SideThreads(std::shared_ptr<EndReasonCell> c) : cell(std::move(c)) {}
  SideThreads(const SideThreads&) = delete;
  SideThreads& operator=(const SideThreads&) = delete;
  ~SideThreads() {
    // The thread bodies take no jthread stop token, so the cell is what ends them; joining without
    // setting it could wait forever. After a normal join() nothing is joinable and the recorded
    // reason is left alone.
    if (feedback.joinable() || pointer.joinable() || control.joinable()) {
      cell->set_if_empty(EndReason::pipeline_failed(std::string(PIPELINE_PANICKED_TEXT)));
    }
    join();
  }
  void join() {
    if (feedback.joinable()) feedback.join();
    if (pointer.joinable()) pointer.join();
    if (control.joinable()) control.join();
  }

  std::shared_ptr<EndReasonCell> cell;
  std::jthread feedback;
  std::jthread pointer;
  std::jthread control;
};

// Ends the request to keep the displays on, once, also when a fault leaves the session.
struct DisplaysKept {
  explicit DisplaysKept(capture::DisplayKeeper* k) : keeper(k) {}
  DisplaysKept(const DisplaysKept&) = delete;
  DisplaysKept& operator=(const DisplaysKept&) = delete;
  ~DisplaysKept() { release(); }
  void release() {
    // The pointer is cleared before the call, so the destructor does nothing after an explicit
    // release().
    if (keeper) std::exchange(keeper, nullptr)->allow_displays_off();
  }
  capture::DisplayKeeper* keeper;
};

void feedback_body(EndReasonCell& cell, transport::FrameSender& sender, host_core::MonotonicClock& clock,
                   Instant session_start, host_core::Duration timeout) {
  while (!cell.is_set()) {
    auto polled = sender.poll_feedback(SIDE_THREAD_SLICE);
    if (!polled) {
      if (polled.error().kind == transport::TransportError::Kind::Closed) {
        cell.set_if_empty(EndReason::control_lost());
      } else {
        cell.set_if_empty(EndReason::pipeline_failed(fmt::format("feedback channel: {}", polled.error().text())));
      }
      return;
    }
    // Until the first feedback arrives, the silence is measured from the session's start, so a
    // client that never answers times out as well.
    const Instant last = sender.last_feedback().value_or(session_start);
    if (host_core::elapsed_between(last, clock.now()) > timeout) {
      cell.set_if_empty(EndReason::client_timeout());
      return;
    }
  }
}

// Works on its own copy of the findings and returns it, so a fault halfway loses that copy and the
// caller falls back to its starting values. The relay's findings are collected after the loop,
// whichever way it ended.
ControlFindings control_body(EndReasonCell& cell, transport::ControlTransport& control,
                             host_core::OrientationRequest* orientation, std::optional<host_core::InputRelay>& relay,
                             host_core::MonotonicClock& clock, ControlFindings findings) {
  while (!cell.is_set()) {
    if (relay) relay->tick(clock.now(), control);
    if (orientation) {
      if (auto turn = orientation->take_pending()) {
        (void)control.send(protocol::TurnRequest{*turn});
        // The turn request has already gone out here. changed_to is recorded only if this thread's
        // reason was the one accepted; otherwise the session ended for something else.
        if (cell.set_if_empty(EndReason::orientation_changed())) findings.changed_to = turn->orientation;
        break;
      }
    }
    auto received = control.recv(SIDE_THREAD_SLICE);
    if (!received) {
      cell.set_if_empty(EndReason::control_lost());
      break;
    }
    // An empty result is a slice without a message, not a lost channel. Going round again gives
    // the relay its tick and rechecks the cell and any pending turn.
    if (!*received) continue;
    const protocol::ControlMessage& message = **received;
    if (std::holds_alternative<protocol::Goodbye>(message)) {
      cell.set_if_empty(EndReason::client_goodbye());
    } else if (const auto* report = std::get_if<protocol::OrientationReport>(&message)) {
      if (orientation) orientation->device_reported(report->orientation);
      host_core::count_up(findings.device_reports);
      findings.last_reported = report->orientation;
    } else if (relay) {
      (void)relay->handle_event(message, clock.now());
    }
  }
  if (relay) findings.input = relay->finish();
  return findings;
}

}  // namespace

// ---- Warm-up ---------------------------------------------------------------------------------

WarmupHandle::~WarmupHandle() {
  if (thread_.joinable()) {
    stop_->store(true, std::memory_order_release);
    thread_.join();
  }
}

WarmupHandle spawn_warmup(std::shared_ptr<transport::DatagramTransport> video, std::uint32_t epoch,
                          host_core::Instant origin) {
  WarmupHandle handle;
  handle.sender_ = std::make_shared<transport::FrameSender>(std::move(video), epoch, origin, transport::SenderConfig{});
  handle.stop_ = std::make_shared<std::atomic<bool>>(false);
  handle.probes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Only a raw sender pointer is captured, so the thread adds no owner and finish_warmup can find
  // a use count of one. The pointer survives moves of the handle because the sender lives on the
  // heap, but the thread must be joined before the sender goes.
  handle.thread_ = spawn_thread("session-warmup", [sender = handle.sender_.get(), stop = handle.stop_,
                                                   probes = handle.probes_] {
    while (!stop->load(std::memory_order_acquire)) {
      auto polled = sender->poll_feedback(SIDE_THREAD_SLICE);
      if (!polled) return;
      if (polled->kind == transport::FeedbackEvent::Kind::ProbeAnswered) {
        probes->fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  return handle;
}

// Consumes the handle. The join comes before the count is read, which lets the relaxed load see
// each increment, and before the sender is handed on, so the warm-up no longer polls it.
// result.sender stays empty if anyone else still shares the sender.
WarmupResult finish_warmup(WarmupHandle handle) {
  WarmupResult result;
  if (handle.stop_) handle.stop_->store(true, std::memory_order_release);
  if (handle.thread_.joinable()) handle.thread_.join();
  if (handle.probes_) result.probes_answered = handle.probes_->load(std::memory_order_relaxed);
  if (handle.sender_ && handle.sender_.use_count() == 1) result.sender = std::move(handle.sender_);
  return result;
}

// ---- Session ---------------------------------------------------------------------------------

PipelineOutcome start_pipeline(PipelineStart in) {
  host_core::MonotonicClock& clock = in.clock ? *in.clock : host_core::system_clock();
  transport::ControlTransport& control = *in.control;
  const Instant session_start = clock.now();

  PipelineOutcome outcome;
  DisplaysKept kept(in.keeper);
  if (in.keeper) {
    if (auto on = in.keeper->keep_displays_on(); !on) outcome.keep_awake_error = on.error().text();
  }

  host_core::PipelineSettings settings = in.settings;
  settings.sender.limits = host_core::bitrate_limits(settings, in.width, in.height);
  auto sender = std::make_shared<transport::FrameSender>(in.video, in.epoch, in.origin, settings.sender,
                                                         [&clock] { return clock.now(); });
  auto cell = std::make_shared<EndReasonCell>();

  // What the side threads leave behind; empty when a thread ends with a fault.
  ControlFindings start_findings;
  if (in.orientation) {
    start_findings.orientation = in.orientation->running().orientation;
    start_findings.follow_rotation = in.orientation->running().follow_rotation;
  }
  ControlFindings findings = start_findings;
  const bool pointer_thread = in.pointer != nullptr && in.device_draws_pointer;
  host_core::PointerReport pointer_report;
  pointer_report.on_device = pointer_thread;

  // Must be declared after the cell, sender, findings and pointer report: destructors run in
  // reverse order, so a fault joins the threads while what they capture by reference still exists.
  SideThreads threads(cell);
  threads.feedback = spawn_thread("", [&, timeout = settings.feedback_timeout] {
    try {
      feedback_body(*cell, *sender, clock, session_start, timeout);
    } catch (...) {
      // Its part of the outcome stays empty.
    }
  });
  if (pointer_thread) {
    threads.pointer = spawn_thread("", [&] {
      try {
        // Shapes go over the control channel and positions through the frame sender; each callback
        // returns false when its send failed.
        pointer_report = host_core::run_pointer_loop(
            *in.pointer, host_core::PointerTracker(in.pointer->size()), [&] { return cell->is_set(); },
            [&](const protocol::PointerShapeChunk& chunk) { return control.send(chunk).has_value(); },
            [&](const host_core::PointerPosition& position) {
              return sender->send_pointer(host_core::pointer_update(position)).has_value();
            },
            clock);
      } catch (...) {
        // Its part of the outcome stays empty.
      }
    });
  }
  threads.control = spawn_thread("", [&] {
    try {
      findings = control_body(*cell, control, in.orientation.get(), in.input, clock, start_findings);
    } catch (...) {
      findings = start_findings;
    }
  });

  // Either the host's own stop flag or a reason set by a side thread ends the pipeline.
  const auto should_stop = [&] {
    return (in.host_stop != nullptr && in.host_stop->load(std::memory_order_acquire)) || cell->is_set();
  };
  host_core::PipelineReport report = host_core::run_pipeline(settings, *in.source, *in.encoder, *sender, in.origin,
                                                             should_stop, clock, in.log);
  // A side thread may have set the cell already, which is why the reason is read back from it
  // afterwards. Setting it in both branches also ends the side threads after a host stop, when
  // nothing else would and join() would keep waiting.
  if (report.error) {
    cell->set_if_empty(EndReason::pipeline_failed(report.error->text()));
  } else {
    cell->set_if_empty(EndReason::stopped());
  }
  outcome.end_reason = cell->get().value_or(EndReason::stopped());

  kept.release();
  // Sent before the join, so the client need not wait until the side threads have finished their
  // current slice. A reason without a goodbye sends nothing.
  if (const auto goodbye = host_core::goodbye_reason(outcome.end_reason)) {
    (void)control.send(protocol::Goodbye{*goodbye});
  }
  threads.join();

  // Taken after the join, so the duration includes the wait for the side threads; the sender's
  // report uses the same end time.
  const Instant end = clock.now();
  outcome.duration_s = std::chrono::duration<double>(host_core::elapsed_between(session_start, end)).count();
  outcome.pipeline = std::move(report);
  outcome.sender = sender->report(end);
  outcome.bitrate_timeline = sender->bitrate_timeline();
  outcome.control = std::move(findings);
  outcome.pointer = pointer_report;
  return outcome;
}

}  // namespace lumaro::serve
