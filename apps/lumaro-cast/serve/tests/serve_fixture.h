// Serve test support: the host's log lines as a list, sim encoders for codecs, a virtual
// driver stub with a fixed monitor limit, and a clock that moves only when told.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lumaro/host_core/clock.h"
#include "lumaro/platform/media_foundation_sim.h"
#include "lumaro/serve/host_log.h"
#include "lumaro/virtual_monitor/virtual_driver.h"

namespace lumaro::serve::test {

// Collects every host_log line while it lives.
class HostLines {
 public:
  // The hook captures this, so the object has to stay alive and in place until the destructor sets
  // an empty hook.
  HostLines() {
    set_host_log_hook([this](std::string_view line) {
      // The same lock guards reading and clearing, so a line may arrive from another thread while
      // the test looks at the list.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~HostLines() { set_host_log_hook({}); }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Searches the copy that all() returns. all() takes the mutex itself, so locking here as well
  // would deadlock on the non-recursive mutex.
  std::vector<std::string> with(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : all()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One sim encoder per codec on the adapter 0x1234, named "Sim H264", "Sim HEVC", "Sim AV1".
inline std::vector<std::shared_ptr<platform::media_foundation::sim::SimEncoder>> install_encoders(
    const std::vector<protocol::VideoCodec>& codecs) {
  namespace mf = platform::media_foundation;
  std::vector<mf::sim::SimEncoderSpec> specs;
  for (protocol::VideoCodec c : codecs) {
    mf::sim::SimEncoderSpec spec;
    // The same LUID as "Sim GPU A" in the set-up scenarios (luid=0x1234:0), which ties these
    // encoders to that adapter.
    spec.adapter_luid = 0x1234;
    switch (c) {
      case protocol::VideoCodec::h264: spec.friendly_name = u"Sim H264"; spec.options.subtype = mf::MFVideoFormat_H264; break;
      case protocol::VideoCodec::hevc: spec.friendly_name = u"Sim HEVC"; spec.options.subtype = mf::MFVideoFormat_HEVC; break;
      case protocol::VideoCodec::av1: spec.friendly_name = u"Sim AV1"; spec.options.subtype = mf::MFVideoFormat_AV1; break;
    }
    specs.push_back(spec);
  }
  return mf::sim::install_sim_encoders(specs);
}

class StubDriver final : public virtual_monitor::VirtualDriver {
 public:
  explicit StubDriver(std::uint32_t limit) : limit_(limit) {}
  std::expected<virtual_monitor::MonitorSetup, virtual_monitor::DriverError> setup_for(
      const virtual_monitor::MonitorRequest& request) const override {
    return virtual_monitor::own_monitor_setup(request);
  }
  std::expected<std::uint32_t, virtual_monitor::DriverError> add(const virtual_monitor::MonitorSetup&) override {
    // Each add() gives the same id, 1, and remove() accepts any id, so the stub cannot tell two
    // monitors apart.
    return 1u;
  }
  std::expected<void, virtual_monitor::DriverError> remove(std::uint32_t) override { return {}; }
  // Reports the number from the constructor. add() does not enforce it; keeping to the limit is
  // left to the caller.
  std::expected<std::uint32_t, base::TextError> limit() const override { return limit_; }
  std::expected<std::string, base::TextError> status_text() const override { return std::string("stub driver"); }
  std::expected<void, base::TextError> write_record(bool) override { return {}; }
  bool record_exists() const override { return false; }
  bool is_outside() const override { return false; }

 private:
  std::uint32_t limit_;
};

class ManualClock final : public host_core::MonotonicClock {
 public:
  host_core::Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Does not block: it moves the time to the deadline and returns at once. A deadline at or before
  // now_ changes nothing, so sleeping cannot turn the clock back.
  void sleep_until(host_core::Instant deadline) override {
    std::lock_guard lock(mutex_);
    if (deadline > now_) now_ = deadline;
  }
  void advance(host_core::Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  std::mutex mutex_;
  // Time starts at one hour instead of zero, so taking up to an hour off now() still gives a
  // non-negative instant.
  host_core::Instant now_{std::chrono::hours(1)};
};

}  // namespace lumaro::serve::test
