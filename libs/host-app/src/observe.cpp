#include "lumaro/host_app/observe.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <thread>

#include "lumaro/base/thread.h"
#include "lumaro/host_core/client_session.h"
#include "lumaro/protocol/reject_reason.h"

namespace lumaro::host_app {
namespace {

std::atomic<std::uint64_t> session_counter{1};

// The session's control channel: records the accepted stream and a Goodbye from the device.
class ObserveHooks final : public transport::ControlTransport, public SessionControl {
 public:
  ObserveHooks(std::shared_ptr<transport::ControlTransport> inner, std::shared_ptr<transport::LatestSlot> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}

  std::expected<void, transport::TransportError> send(const protocol::ControlMessage& message) override {
    std::lock_guard lock(send_mutex_);
    auto result = inner_->send(message);
    if (result) {
      if (const auto* accept = std::get_if<protocol::Accept>(&message)) {
        slot_->put(link_sample(StreamInfo{accept->codec, accept->stream_width, accept->stream_height,
                                          accept->frame_rate_mhz}));
      }
    }
    return result;
  }
  transport::ControlRecvResult recv(std::chrono::nanoseconds timeout) override {
    auto result = inner_->recv(timeout);
    if (result && *result && std::holds_alternative<protocol::Goodbye>(**result)) {
      device_ended_->store(true, std::memory_order_release);
    }
    return result;
  }
  void send_goodbye() override { (void)send(protocol::Goodbye{protocol::GoodbyeReason::Other}); }

  bool device_ended() const { return device_ended_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<transport::ControlTransport> inner_;
  std::shared_ptr<transport::LatestSlot> slot_;
  std::mutex send_mutex_;  // the engine's Goodbye and the session's own sends
  std::shared_ptr<std::atomic<bool>> device_ended_ = std::make_shared<std::atomic<bool>>(false);
};

// Forwards the control channel to the hooks object that the engine shares.
class SharedControl final : public transport::ControlTransport {
 public:
  explicit SharedControl(std::shared_ptr<ObserveHooks> hooks) : hooks_(std::move(hooks)) {}
  std::expected<void, transport::TransportError> send(const protocol::ControlMessage& message) override {
    return hooks_->send(message);
  }
  transport::ControlRecvResult recv(std::chrono::nanoseconds timeout) override { return hooks_->recv(timeout); }

 private:
  std::shared_ptr<ObserveHooks> hooks_;
};

// The tap's sink for one session: its samples and rates go to the app thread under the session's
// number; the tap's identity is the device key.
class SessionTapSink final : public transport::EngineSink {
 public:
  SessionTapSink(std::shared_ptr<host_app::EngineSink> sink, std::uint64_t number) : sink_(std::move(sink)), number_(number) {}

  void send_link_rates(const transport::TapIdentity& identity, const transport::LinkRates& rates) override {
    sink_->send_link_rates(transport::PublicKey(identity), number_, live_rates(rates));
  }
  void send_link_sample(const transport::TapIdentity& identity, const transport::LinkSample& sample) override {
    sink_->send_link_sample(transport::PublicKey(identity), number_, stream_of_sample(sample));
  }

 private:
  std::shared_ptr<host_app::EngineSink> sink_;
  std::uint64_t number_;
};

void put_u16(transport::LinkSample& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get_u16(const transport::LinkSample& in, std::size_t at) {
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

}  // namespace

void EngineSink::post(EngineCommand command) {
  std::lock_guard lock(mutex_);
  (void)sender_.send(std::move(command));
}

void EngineSink::send_connected(SessionRecord session, SessionPeer peer, ListenerKind listener) {
  post(command::SessionConnected{std::move(session), std::move(peer), listener});
}
void EngineSink::send_link_sample(const transport::PublicKey& key, std::uint64_t number, const StreamInfo& stream) {
  post(command::StreamStarted{key, number, stream});
}
void EngineSink::send_link_rates(const transport::PublicKey& key, std::uint64_t number, const LiveRates& rates) {
  post(command::SessionRates{key, number, rates});
}
void EngineSink::send_start_failure(const transport::PublicKey& key, std::string text) {
  post(command::SessionStartFailed{key, std::move(text)});
}
void EngineSink::send_ended(const transport::PublicKey& key, std::uint64_t number, bool device_ended,
                            std::optional<std::string> end_text) {
  post(command::SessionEnded{key, number, device_ended, std::move(end_text)});
}

std::uint64_t next_session_number() { return session_counter.fetch_add(1, std::memory_order_relaxed); }

transport::LinkSample link_sample(const StreamInfo& stream) {
  transport::LinkSample out{};
  out[0] = static_cast<std::uint8_t>(stream.codec);
  put_u16(out, 1, stream.width);
  put_u16(out, 3, stream.height);
  put_u16(out, 5, static_cast<std::uint16_t>(stream.refresh_mhz >> 16));
  put_u16(out, 7, static_cast<std::uint16_t>(stream.refresh_mhz));
  return out;
}

StreamInfo stream_of_sample(const transport::LinkSample& sample) {
  StreamInfo stream;
  stream.codec = static_cast<VideoCodec>(sample[0]);
  stream.width = get_u16(sample, 1);
  stream.height = get_u16(sample, 3);
  stream.refresh_mhz = (static_cast<std::uint32_t>(get_u16(sample, 5)) << 16) | get_u16(sample, 7);
  return stream;
}

LiveRates live_rates(const transport::LinkRates& rates) {
  LiveRates out;
  out.fps = rates.frames_per_second;
  out.mbps = rates.megabits_per_second;
  if (rates.any_frame) out.latency_ms = rates.mean_delay_ms;
  return out;
}

SessionPeer parse_peer(const std::string& text) {
  std::string_view t = text;
  const auto colon = t.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < t.size()) {
    std::string_view host = t.substr(0, colon);
    const std::string_view port_text = t.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    bool digits = port_text.size() <= 5;
    for (char c : port_text) {
      if (c < '0' || c > '9') digits = false;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits && port <= 65535) {
      if (auto ip = transport::IpAddress::parse(host)) return SocketPeer{*ip, static_cast<std::uint16_t>(port)};
    }
  }
  return StreamPeer{text};
}

host_core::SessionOutcome EngineSessionObserver::observe_session(host_core::HostPlatform& platform,
                                                                 host_core::ClientSession& session) {
  auto* clock = settings_.clock ? settings_.clock : &host_core::system_clock();
  auto slot = std::make_shared<transport::LatestSlot>();
  const std::uint64_t number = next_session_number();
  auto& client = session.client;
  const transport::PublicKey key = client.device_key;

  // The helper ends with the session; a host stop or the engine's stop request (stop_session)
  // raised first cancels the session.
  auto stop_request = std::make_shared<std::atomic<bool>>(false);
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;
  const host_core::StopFlag cancel = session.stop;
  auto watcher = base::start_thread("session-watch", [&] {
    std::unique_lock lock(done_mutex);
    while (!done) {
      if (host_stop_.load(std::memory_order_acquire) || stop_request->load(std::memory_order_acquire)) {
        cancel.set();
        return;
      }
      done_changed.wait_for(lock, std::chrono::milliseconds(50));
    }
  });
  if (!watcher) throw std::runtime_error("failed to spawn thread");

  auto hooks = std::make_shared<ObserveHooks>(std::shared_ptr<transport::ControlTransport>(std::move(client.control)), slot);
  client.control = std::make_unique<SharedControl>(hooks);

  SessionRecord record;
  record.key = key;
  record.device_name = client.device_name;
  if (settings_.discovery_id) record.discovery_id = settings_.discovery_id(key);
  record.panel_width = session.hello.display.width;
  record.panel_height = session.hello.display.height;
  record.decoders = session.hello.display.decoders;
  record.number = number;
  record.control = hooks;
  record.stop = stop_request;
  record.orientation = session.orientation_request;
  ListenerKind listener = ListenerKind::network;
  if (client.kind == host_core::ClientKind::Stream) listener = ListenerKind::stream;
  if (client.kind == host_core::ClientKind::Usb) listener = ListenerKind::usb;
  sink_->send_connected(std::move(record), parse_peer(client.peer), listener);

  transport::TapShared shared;
  shared.identity = key.bytes();
  shared.watch = std::make_shared<std::atomic<bool>>(false);
  shared.seen = std::make_shared<std::atomic<bool>>(false);
  shared.sink = std::make_shared<SessionTapSink>(sink_, number);
  shared.slot = slot;
  client.datagrams = std::make_unique<transport::DatagramTap>(std::move(client.datagrams), std::move(shared),
                                                              [clock] { return clock->now(); }, settings_.media_origin);
  host_core::SessionOutcome outcome;
  std::exception_ptr failure;
  try {
    outcome = platform.run_session(session);
  } catch (...) {
    failure = std::current_exception();
  }

  std::optional<std::string> end_text;
  if (failure) {
    end_text = "the session failed";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      end_text = e.what();
    } catch (...) {
    }
  } else if (outcome.kind != host_core::SessionOutcome::Kind::Ended) {
    end_text = outcome.text;
  } else if (session.orientation_request) {
    if (const auto turned = session.orientation_request->decided_orientation()) {
      end_text = fmt::format("turning to {}", *turned == protocol::Orientation::portrait ? "portrait" : "landscape");
    }
  }
  sink_->send_ended(key, number, hooks->device_ended(), std::move(end_text));

  {
    std::lock_guard lock(done_mutex);
    done = true;
  }
  done_changed.notify_all();
  watcher->join();
  if (failure) std::rethrow_exception(failure);
  return outcome;
}

void EngineStartFailureSink::post(const host_core::DisplayRequest&, const protocol::DisplayDescription& panel,
                                  const host_core::SecuredClient& client, const host_core::PrepareOutcome& outcome) {
  std::string text;
  switch (outcome.kind) {
    case host_core::PrepareOutcome::Kind::Failed:
      text = outcome.failure;
      break;
    case host_core::PrepareOutcome::Kind::Refused:
      text = fmt::format("its {}x{} screen was refused ({})", panel.width, panel.height,
                         protocol::reject_reason_name(outcome.reason));
      break;
    case host_core::PrepareOutcome::Kind::Prepared:
      return;
  }
  sink_->send_start_failure(client.device_key, std::move(text));
}

}  // namespace lumaro::host_app
