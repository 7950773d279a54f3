// The state of one serving cycle, shared by the host thread and the threads it starts: the
// acceptor's channel to the host thread, the cycle's worker threads, the session flags and the
// end marks. Private to the server.
#pragma once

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
#include <variant>

#include "lumaro/base/log.h"
#include "lumaro/host_core/client_connection.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/host_core/serve_client.h"
#include "lumaro/host_core/session_table.h"

namespace lumaro::host_core::detail {

// A raw connection for run_connection, or a client a "contend" thread already secured.
using HostItem = std::variant<ClientConnection, SecuredClient>;

// The acceptor's channel to the host thread. Closed when the host thread's loop ends; what is
// still queued is dropped (closed) then.
class HostChannel {
 public:
  // Moves `item` in and answers true, or leaves it and answers false when closed.
  bool send(HostItem& item);
  std::optional<HostItem> recv_for(std::chrono::nanoseconds timeout);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<HostItem> queue_;  // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
};

// The cycle's worker threads ("contend", "busy", "session"), each named; finished ones are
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
  void reap_locked();

  std::mutex mutex_;
  std::list<Worker> workers_;  // guarded by mutex_
};

struct ServingCycle {
  ServingCycle(HostServer& s, HostPlatform& p, const HostEnvironment& e)
      : server(s), platform(p), env(e), log(e.log), table(s.timeouts.replacement) {}

  HostServer& server;
  HostPlatform& platform;
  const HostEnvironment& env;
  base::Logger log;

  std::atomic<bool> loop_ended{false};
  std::atomic<bool> acceptor_done{false};
  HostChannel channel;
  ThreadGroup threads;
  HandshakeRegistry handshakes;  // cut short when the cycle ends

  // Single-session mode.
  std::atomic<bool> session_flag{false};
  StopFlag session_stop;

  // Multi-session mode.
  std::size_t limit = 1;
  std::atomic<std::size_t> session_threads{0};
  SessionTable table;
  std::atomic<bool> host_error_flag{false};
  std::mutex host_error_mutex;
  std::optional<std::string> host_error;  // guarded by host_error_mutex

  bool host_stopping() const { return env.waiter.is_stopped(); }
  bool stop_accepting() const { return host_stopping() || loop_ended.load(std::memory_order_acquire); }
  ServeContext serve_context();
};

// A connection the serving mode may take now; `give_back` undoes a successful claim.
struct Admission {
  std::function<bool()> claim;
  std::function<void()> give_back;
};

// Runs until `stop` answers true or the host thread is gone.
void accept_loop(ServingCycle& cycle, const Admission& admission, bool screen_busy,
                 const std::function<bool()>& stop);
// False only when the connection could not reach the host thread because its loop ended.
bool offer_connection(ServingCycle& cycle, ClientConnection connection, const Admission& admission,
                      bool screen_busy);
// The body of a "contend" thread.
void screen_connection(ServingCycle& cycle, ClientConnection connection);

}  // namespace lumaro::host_core::detail
