// The state of one serving cycle, shared by the host thread and the threads it starts: the
// acceptor's channel to the host thread, the cycle's worker threads, the session flags and the
// end marks. Private to the server.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lumaro/base/log.h"
#include "lumaro/base/mutex.h"
#include "lumaro/host_core/client_connection.h"
#include "lumaro/host_core/handshake_pool.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/host_core/refusal_lines.h"
#include "lumaro/host_core/serve_client.h"
#include "lumaro/host_core/session_table.h"

namespace lumaro::host_core::detail {

// A client whose handshake is done and whose place in the serving mode is claimed.
using HostItem = SecuredClient;

// The acceptor's channel to the host thread. Closed when the host thread's loop ends; what is
// still queued is dropped (closed) then.
class HostChannel {
 public:
  // Moves `item` in and answers true, or leaves it and answers false when closed.
  bool send(HostItem& item);
  std::optional<HostItem> recv_for(std::chrono::nanoseconds timeout);
  void close();

 private:
  base::Mutex mutex_;
  std::condition_variable ready_;
  std::deque<HostItem> queue_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// The cycle's worker threads ("handshake", "session"), each named; finished ones are
// joined as new ones start, the rest by join_all.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join_all(); }

  // The system's failure text when the thread cannot be started (`body` is then dropped).
  std::optional<std::string> spawn(std::string name, std::function<void()> body);
  void join_all();

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked() REQUIRES(mutex_);

  base::Mutex mutex_;
  std::list<Worker> workers_ GUARDED_BY(mutex_);
};

// What a serving cycle is run with besides its server and platform.
struct CycleHooks {
  const std::atomic<bool>* stop = nullptr;  // the host's stop flag (the pairing mode's done flag)
  // Waits up to the duration unless the host stops.
  std::function<void(std::chrono::nanoseconds)> pause;
  EngineEventSink* events = nullptr;
  SessionObserver* observer = nullptr;
  base::LineSink log;
};

struct ServingCycle {
  ServingCycle(HostServer& s, HostPlatform* p, CycleHooks h)
      : server(s), platform(p), hooks(std::move(h)), log(hooks.log), refusals(log), table(s.timeouts.replacement) {}

  HostServer& server;
  HostPlatform* platform;  // none in the pairing mode, which runs no session
  const CycleHooks hooks;
  base::Logger log;

  std::atomic<bool> loop_ended{false};
  std::atomic<bool> acceptor_done{false};
  HostChannel channel;
  ThreadGroup threads;
  HandshakeRegistry handshakes;  // cut short when the cycle ends
  // The handshakes in progress: each listener has its own pool, and the cable channel one.
  std::array<HandshakePool, 3> pools;
  RefusalLines refusals;  // of connections that got no place

  // Single-session mode.
  bool screening = false;  // set before the acceptor starts
  std::atomic<bool> session_flag{false};
  StopFlag session_stop;

  // Multi-session mode.
  std::size_t limit = 1;
  std::atomic<std::size_t> session_threads{0};
  SessionTable table;
  std::atomic<bool> host_error_flag{false};
  base::Mutex host_error_mutex;
  std::optional<ServeError> host_error GUARDED_BY(host_error_mutex);

  HandshakePool& pool_for(ClientKind kind) { return pools.at(static_cast<std::size_t>(kind)); }
  bool host_stopping() const { return hooks.stop->load(std::memory_order_acquire); }
  bool stop_accepting() const { return host_stopping() || loop_ended.load(std::memory_order_acquire); }
  ServeContext serve_context();
};

// What the serving mode does with a client whose handshake is done; runs on that client's
// "handshake" thread and either hands the client to the host thread or refuses it.
using SecuredSink = std::function<void(SecuredClient client)>;

// Runs until `stop` answers true.
void accept_loop(ServingCycle& cycle, const SecuredSink& secured, const std::function<bool()>& stop);
// Starts the connection's "handshake" thread when its listener's pool gives it a place (at most
// HANDSHAKE_LIMIT together, HANDSHAKES_PER_SOURCE of one address); a connection without a place
// is closed without an answer, and its line goes through the cycle's refusal lines.
void offer_connection(ServingCycle& cycle, ClientConnection connection, const SecuredSink& secured);
// The single-session mode's sink: the client takes the session flag when it is free, replaces
// its own device's running session, or is refused Busy.
void admit_single(ServingCycle& cycle, SecuredClient client);
// The multi-session mode's sink: the client takes a session thread's place or is refused Busy.
void admit_multi(ServingCycle& cycle, SecuredClient client);

// Set-up and secure handshake of a raw connection. The error is the set-up's text or
// "{peer} not let in: {reason}".
std::expected<SecuredClient, std::string> secure_raw_connection(const HostServer& server, ClientConnection connection);

// Runs the cycle until the host stops or an error ends it; every thread it started is joined
// when it returns. Nothing when the host stopped.
std::optional<ServeError> serve_cycle(HostServer& server, HostPlatform& platform, const CycleHooks& hooks);

}  // namespace lumaro::host_core::detail
