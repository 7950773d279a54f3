// OrientationPolicy: how serve on the console orients each device, as the server asks it through
// its orientation hooks. Two kinds:
//   fixed: the configured orientation, or with follow-rotation the one last recorded for the
//     device (a host_core::OrientationMemory, enabled by follow-rotation);
//   asking: the answer recorded for the device, else landscape; a device met for the first time
//     is asked about once per run through the ask hook, which gets the policy only weakly.
// With follow-rotation, the turn that a device's last session took by following the device is
// recorded when the device comes back, so it reopens in that orientation.
//
// OrientationQuestions runs the asking kind's questions: one "orientation-question" thread per
// asked device reads answers from a LineInput and records them through set_orientation. It owns
// its threads: stop() (and the destructor) stops every wait and joins them; the threads hold the
// policy only weakly and never keep it alive.
//
// Threads: the policy is called from the server's session threads and the question threads,
// under one lock; the ask hook is called under it and must only start a thread. Lines go to the
// `err` sink, from the question threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/base/mutex.h"
#include "lumaro/console_serve/line_input.h"
#include "lumaro/host_core/engine_hooks.h"
#include "lumaro/host_core/orientation_request.h"
#include "lumaro/protocol/session_messages.h"

namespace lumaro::console_serve {

using host_core::DeviceKey;
using protocol::Orientation;

class OrientationPolicy;

// Starts the question about one device (its name and key).
using AskHook = std::function<void(std::string name, DeviceKey key, std::weak_ptr<OrientationPolicy> policy)>;

class OrientationPolicy final : public host_core::OrientationHooks,
                                public std::enable_shared_from_this<OrientationPolicy> {
 public:
  static std::shared_ptr<OrientationPolicy> fixed(Orientation orientation, bool follow_rotation);
  static std::shared_ptr<OrientationPolicy> asking(bool follow_rotation, AskHook ask);

  // --- OrientationHooks
  host_core::SessionOrientation orientation_for(const host_core::SecuredClient& client) override;
  void register_session(const host_core::SecuredClient& client,
                        std::shared_ptr<host_core::OrientationRequest> request) override;
  void set_mirroring(bool) override {}

  // The orientation to use for a device, asking about it the first time (asking kind).
  host_core::SessionOrientation orientation_for(const std::string& name, const DeviceKey& device);
  // Registers a device's running session; a recorded answer turns it at once.
  void session_started(const DeviceKey& device, std::shared_ptr<host_core::OrientationRequest> cell);
  // Records an answer for the device and turns its running session to it.
  void set_orientation(const DeviceKey& device, Orientation orientation);

  std::optional<Orientation> recorded(const DeviceKey& device) const;

 private:
  OrientationPolicy(std::optional<Orientation> fixed, bool follow_rotation, AskHook ask)
      : fixed_(fixed),
        follow_(follow_rotation),
        ask_(std::move(ask)),
        memory_(fixed.has_value() && follow_rotation, fixed.value_or(Orientation::landscape)) {}
  void record_followed_turn(const DeviceKey& device) REQUIRES(mutex_);
  host_core::SessionOrientation answer(Orientation orientation) const;

  const std::optional<Orientation> fixed_;  // none: the asking kind
  const bool follow_;
  const AskHook ask_;
  host_core::OrientationMemory memory_;  // the fixed kind's followed turns
  mutable base::Mutex mutex_;
  std::map<DeviceKey, Orientation> recorded_ GUARDED_BY(mutex_);  // the asking kind's answers
  std::set<DeviceKey> asked_ GUARDED_BY(mutex_);
  std::map<DeviceKey, std::weak_ptr<host_core::OrientationRequest>> sessions_ GUARDED_BY(mutex_);
};

// "l"/"landscape" or "p"/"portrait", surrounding white space aside, ASCII letters in any case.
std::optional<Orientation> parse_orientation_answer(std::string_view line);

class OrientationQuestions {
 public:
  OrientationQuestions(std::shared_ptr<LineInput> input, base::LineSink err)
      : input_(std::move(input)), err_(std::move(err)) {}
  OrientationQuestions(const OrientationQuestions&) = delete;
  OrientationQuestions& operator=(const OrientationQuestions&) = delete;
  ~OrientationQuestions() { stop(); }

  // Starts the "orientation-question" thread for one device; "orientation: cannot ask about {}:
  // {}" when it cannot start.
  void ask_orientation(std::string name, DeviceKey key, std::weak_ptr<OrientationPolicy> policy);
  // Ends every question (a waiting one without an answer) and joins the threads.
  void stop();
  // Joins the questions started so far once they end by themselves (an answer, the input's end).
  void wait();
  // The hook that asks through this object, which must outlive the policy's use of it.
  AskHook hook();

 private:
  const std::shared_ptr<LineInput> input_;
  const base::LineSink err_;
  base::Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;  // no question starts after stop()
  std::vector<std::jthread> threads_ GUARDED_BY(mutex_);
};

}  // namespace lumaro::console_serve
