// InputHandover: one per host, shared (std::shared_ptr) by every session's injector, so that the
// synthetic touch and pen devices follow one session's input at a time. A session owns the
// devices from its first granted claim until it lifts its last contact or its pen leaves (a
// release), or until it has claimed nothing for the hold time, after which another session may
// take them. Thread-safe: the owner and the session-id counter sit under one lock. The clock
// must outlive the handover.
//
// HandoverInjector: the InputInjector a session gets. It wraps the session's own device
// injector, claims the devices before each call, drops input while another session owns them
// (lifting first what it still holds), and gives the devices up when dropped. Used from the
// owning relay's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/input_injector.h"

namespace lumaro::input {

class InputHandover {
 public:
  static constexpr host_core::Duration HOLD_TIME = std::chrono::milliseconds(1500);

  enum class Claim : std::uint8_t { take, release };

  explicit InputHandover(host_core::MonotonicClock& clock = host_core::system_clock()) : clock_(&clock) {}

  // Granted when nobody owns the devices, this session owns them, or the owner's last granted
  // claim is at least the hold time ago. A granted take makes this session the owner from now;
  // a granted release leaves the devices without an owner. A refused claim changes nothing.
  bool claim(std::uint64_t session, Claim claim);
  // A new session id (1, 2, ...).
  std::uint64_t new_session_id();
  // The session is gone: clears the owner when it is this session.
  void leave(std::uint64_t session);
  std::optional<std::uint64_t> owner() const;

 private:
  struct Owner {
    std::uint64_t session;
    host_core::Instant since;
  };
  host_core::MonotonicClock* clock_;
  mutable std::mutex mutex_;
  std::optional<Owner> owner_;
  std::uint64_t next_session_ = 1;
};

class HandoverInjector final : public host_core::InputInjector {
 public:
  // Takes a new session id from the handover.
  HandoverInjector(std::unique_ptr<host_core::InputInjector> devices, std::shared_ptr<InputHandover> handover);
  // Gives up the devices when this session owns them, then drops the wrapped injector.
  ~HandoverInjector() override;
  HandoverInjector(const HandoverInjector&) = delete;
  HandoverInjector& operator=(const HandoverInjector&) = delete;

  std::size_t max_touch_contacts() const override;
  host_core::InjectResult inject_touch(std::uint64_t time_us,
                                       std::span<const host_core::ContactRecord> contacts) override;
  host_core::InjectResult inject_pen(const host_core::PenRecord& pen) override;

  std::uint64_t session_id() const { return session_; }
  std::size_t held_contacts() const { return held_.size(); }
  bool pen_present() const { return pen_present_; }

 private:
  std::unique_ptr<host_core::InputInjector> devices_;
  std::shared_ptr<InputHandover> handover_;
  std::uint64_t session_;
  std::vector<host_core::ContactRecord> held_;  // contacts down on the devices, as handed on
  std::optional<std::uint32_t> primary_;        // pointer_id of the primary contact
  std::optional<host_core::PenRecord> held_pen_;
  bool pen_present_ = false;
};

}  // namespace lumaro::input
