// A flood of TCP connections from chosen loopback source addresses (127.0.0.2, ...) to one
// listener, as a peer that wants to keep paired devices out would send: it keeps `per_source`
// connections open from each source, opens a new one as soon as the host closes one, and either
// says nothing or trickles one byte a second on each. Runs on its own thread until stopped or
// destroyed, bounded in time (`limit`) and in connections made; it renews closed connections
// every 10 ms.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/test_support/loopback.h"

namespace lumaro::test_support {

class ConnectionFlood {
 public:
  enum class Mode : std::uint8_t { Idle, Trickle };

  static constexpr std::size_t MAX_CONNECTIONS_MADE = 500'000;

  // `sources`: dotted IPv4 loopback addresses; `port`: the listener on 127.0.0.1.
  ConnectionFlood(std::vector<std::string> sources, std::uint16_t port, std::size_t per_source, Mode mode,
                  std::chrono::seconds limit = std::chrono::seconds(60))
      : sources_(std::move(sources)), port_(port), per_source_(per_source), mode_(mode), limit_(limit) {
    thread_ = std::thread([this] { run(); });
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;
  ~ConnectionFlood() { stop(); }

  void stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Connections made so far (each one the host closed was replaced by a new one).
  std::size_t made() const { return made_.load(); }
  // Whether every source has held all its connections at least once.
  bool filled() const { return filled_.load(); }

 private:
  struct Open {
    int fd = -1;
    std::size_t source = 0;
  };

  void run() {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + limit_;
    auto next_byte = clock::now() + std::chrono::seconds(1);
    std::vector<Open> open;
    while (!stopping_.load() && clock::now() < end && made_.load() < MAX_CONNECTIONS_MADE) {
      // Top every source up to its share.
      for (std::size_t s = 0; s < sources_.size(); ++s) {
        std::size_t have = 0;
        for (const Open& o : open) have += o.source == s ? 1 : 0;
        for (; have < per_source_; ++have) {
          const int fd = connect_tcp_from(sources_[s].c_str(), port_);
          if (fd < 0) break;
          open.push_back(Open{fd, s});
          made_.fetch_add(1);
        }
      }
      if (open.size() == sources_.size() * per_source_) filled_.store(true);
      if (mode_ == Mode::Trickle && clock::now() >= next_byte) {
        const std::uint8_t byte = 0;
        for (const Open& o : open) (void)::send(o.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        next_byte += std::chrono::seconds(1);
      }
      // Drop what the host closed, at most a hundred times a second, so that the flood leaves
      // the machine's other work some room.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::vector<pollfd> fds;
      for (const Open& o : open) fds.push_back(pollfd{o.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      std::vector<Open> still;
      for (std::size_t i = 0; i < open.size(); ++i) {
        char buf[256];
        const bool closed = [&] {
          if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
          const ssize_t n = ::recv(open[i].fd, buf, sizeof buf, MSG_DONTWAIT);
          return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }();
        if (closed) {
          ::close(open[i].fd);
        } else {
          still.push_back(open[i]);
        }
      }
      open.swap(still);
    }
    for (const Open& o : open) ::close(o.fd);
  }

  const std::vector<std::string> sources_;
  const std::uint16_t port_;
  const std::size_t per_source_;
  const Mode mode_;
  const std::chrono::seconds limit_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> made_{0};
  std::atomic<bool> filled_{false};
  std::thread thread_;
};

}  // namespace lumaro::test_support
