// The session observer: runs each session of the in-process host and tells the app thread what
// happens to it (connected, the accepted stream, the first valid video datagram, the live rates
// about once a second, why it could not start, how it ended), all as EngineCommand values through
// the shared EngineSink.
//
// Threads: EngineSink posts from any thread under its mutex; observe_session runs on the
// session's thread with one helper thread that watches the host's stop flag and the session's
// stop request; the session's datagrams pass through a transport::DatagramTap.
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
#include "lumaro/transport/datagram_tap.h"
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

// The one-shot sample of a session's datagram tap: the stream the host accepted.
transport::LinkSample link_sample(const StreamInfo& stream);
StreamInfo stream_of_sample(const transport::LinkSample& sample);

// The live rates of the engine from the tap's rates; the latency only when a frame completed.
LiveRates live_rates(const transport::LinkRates& rates);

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
  void post(const host_core::DisplayRequest& request, const protocol::DisplayDescription& panel,
            const host_core::SecuredClient& client, const host_core::PrepareOutcome& outcome) override;

 private:
  std::shared_ptr<EngineSink> sink_;
};

// A session's peer text as the host core gives it, read back: an IP address with port when it
// is one, else a stream name.
SessionPeer parse_peer(const std::string& text);

}  // namespace lumaro::host_app
