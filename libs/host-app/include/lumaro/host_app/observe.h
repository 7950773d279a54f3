// The session observer: runs each session of the in-process host and tells the app thread what
// happens to it (connected, the accepted stream, the first valid video datagram, the live rates
// about once a second, why it could not start, how it ended), all as EngineCommand values through
// the shared EngineSink.
//
// Threads: EngineSink posts from any thread under its mutex; observe_session runs on the
// session's thread with one helper thread that watches the host's stop flag; LatestSlot and
// LiveStats have their own mutexes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lumaro/host_app/command.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/host_core/engine_hooks.h"
#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/datagram_transport.h"

namespace lumaro::host_app {

// The engine's command sender behind a mutex; a post to a gone app thread is dropped.
class EngineSink {
 public:
  explicit EngineSink(CommandSender sender) : sender_(std::move(sender)) {}

  void post(EngineCommand command);
  void send_connected(SessionRecord session, SessionPeer peer, ListenerKind listener);
  void send_link_sample(const transport::PublicKey& key, std::uint64_t number, const StreamInfo& stream);
  void send_link_rates(const transport::PublicKey& key, std::uint64_t number, const LiveRates& rates);
  void send_start_failure(const transport::PublicKey& key, std::string text);
  void send_ended(const transport::PublicKey& key, std::uint64_t number, bool device_ended,
                  std::optional<std::string> end_text);

 private:
  std::mutex mutex_;
  CommandSender sender_;
};

// The next session number of this process (1, 2, ...).
std::uint64_t next_session_number();

// The stream the host accepted, taken once.
class LatestSlot {
 public:
  void put(const StreamInfo& stream);
  std::optional<StreamInfo> take();
  bool taken() const;

 private:
  mutable std::mutex mutex_;
  std::optional<StreamInfo> value_;
  bool taken_ = false;
};

// Counters of the sent video between two reports.
class LiveStats {
 public:
  explicit LiveStats(host_core::Instant now) : last_report_(now) {}
  // Counts a video fragment's bytes, and a frame with its latency at its last fragment.
  void count_datagram(base::ByteView datagram, std::uint64_t session_clock_us);
  // The rates since the last report once a whole second has passed, resetting the counters.
  std::optional<LiveRates> take_rates(host_core::Instant now);

 private:
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t latency_us_ = 0;
  host_core::Instant last_report_;
};

// Whether the bytes decode as a media datagram.
bool datagram_is_valid(base::ByteView datagram);

struct ObserverSettings {
  host_core::MonotonicClock* clock = nullptr;  // none: the system clock
  host_core::Instant media_origin{};           // where the session media clock counts from
  // The device's discovery id from the keyring, if it has one.
  std::function<std::optional<std::uint64_t>(const transport::PublicKey&)> discovery_id;
};

// The host core's SessionObserver for the engine.
class EngineSessionObserver final : public host_core::SessionObserver {
 public:
  EngineSessionObserver(std::shared_ptr<EngineSink> sink, const std::atomic<bool>& host_stop, ObserverSettings settings)
      : sink_(std::move(sink)), host_stop_(host_stop), settings_(std::move(settings)) {}

  host_core::SessionOutcome observe_session(host_core::HostPlatform& platform, host_core::ClientSession& session) override;

 private:
  std::shared_ptr<EngineSink> sink_;
  const std::atomic<bool>& host_stop_;
  ObserverSettings settings_;
};

// The host core's event sink: a session that cannot start becomes SessionStartFailed.
class EngineStartFailureSink final : public host_core::EngineEventSink {
 public:
  explicit EngineStartFailureSink(std::shared_ptr<EngineSink> sink) : sink_(std::move(sink)) {}
  void post(const host_core::DisplayRequest& request, const host_core::SecuredClient& client,
            const host_core::PrepareOutcome& outcome) override;

 private:
  std::shared_ptr<EngineSink> sink_;
};

// A session's peer text as the host core gives it, read back: an IP address with port when it
// is one, else a stream name.
SessionPeer parse_peer(const std::string& text);

}  // namespace lumaro::host_app
