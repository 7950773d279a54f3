// Connection set-up: turns a ClientConnection into a ClientLink (control and video paths of the
// right kind) and runs the secure handshake over it, giving a SecuredClient with sealed channels.
//
//   network  TCP control channel on the socket; a UDP video socket on the network listener's IP
//            with a port the system picks (the video port), expecting the client's IP
//   stream   an LMUX link on the socket (control channel 0, datagrams channel 1); the video port
//            is the stream listener's port
//   usb      an LMUX link on the cable watcher's stream; video port 1; the handshake may pair
//            without a code unless the watcher's flag is set
//
// Threads: runs on the calling thread (a session, host or contend thread).
// Errors: set-up failures are texts for the session error; every failure closes what was opened.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lumaro/base/mutex.h"
#include "lumaro/host_core/client_connection.h"
#include "lumaro/transport/auth_error.h"
#include "lumaro/transport/mux_stream.h"
#include "lumaro/transport/pairing_window.h"

namespace lumaro::host_core {

// LMUX buffer limits of a client link: datagram records and control records queued.
inline constexpr std::size_t CLIENT_MUX_DATAGRAM_LIMIT = 4096;
inline constexpr std::size_t CLIENT_MUX_CONTROL_LIMIT = 196;

// Connections in their set-up and handshake, which a stopping host cuts short (all of them) or the
// handshake pool evicts (one): each one's socket (through a handle of the registry's own) or
// stream is shut down, so that its waits end at once. A handshake that must write its last
// message although the host ends (its device has just paired) is spared: the cut of all of them
// leaves it to end on its own. Thread-safe; a registration ends with its scope.
class HandshakeRegistry {
 public:
  class Registration {
   public:
    Registration(HandshakeRegistry* registry, std::uint64_t id) : registry_(registry), id_(id) {}
    Registration(Registration&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    std::uint64_t id() const { return id_; }
    // Makes this connection's handshake the one that runs on the calling thread (for
    // spare_current) until the registration ends there.
    void run_on_this_thread() const;

   private:
    HandshakeRegistry* registry_;
    std::uint64_t id_;
  };

  HandshakeRegistry() = default;
  HandshakeRegistry(const HandshakeRegistry&) = delete;
  HandshakeRegistry& operator=(const HandshakeRegistry&) = delete;

  // Once interrupt_all ran, a connection added is cut at once.
  Registration add(const ClientConnection& connection);
  // Cuts one registered connection short; nothing when its registration has ended.
  void interrupt(std::uint64_t id);
  // Cuts every registered connection short but the spared ones.
  void interrupt_all();
  // Spares the handshake that runs on the calling thread, if any, from interrupt_all. Called
  // from that handshake (the pairing window's observer runs on it) before it asks the host to end.
  static void spare_current();

 private:
  struct Interrupter {
    base::UniqueFd socket;                                   // TCP: a handle of the registry's own
    std::shared_ptr<transport::StreamCloser> closer;      // cable stream
    bool spared = false;
    void interrupt() const;
  };

  base::Mutex mutex_;
  std::map<std::uint64_t, Interrupter> live_ GUARDED_BY(mutex_);
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  bool interrupted_ GUARDED_BY(mutex_) = false;
};

// The listeners' local addresses, as set-up needs them.
struct ListenerAddresses {
  std::optional<sockaddr_storage> network;
  std::optional<sockaddr_storage> stream;
};

std::expected<ClientLink, std::string> set_up_connection(const ListenerAddresses& listeners,
                                                         ClientConnection connection);

// accept_secure_client over the link's control path with the link's code-free permission and
// `timeout` for each wait; then seals the datagram path with the session's video keys.
std::expected<SecuredClient, transport::AuthError> secure_connection(transport::PairingWindow& window,
                                                                     ClientLink link, std::string peer,
                                                                     std::chrono::nanoseconds timeout);

}  // namespace lumaro::host_core
