// The outside display driver's pipe server for tests, on the simulated computer's pipe socket
// under a root folder: it reads each client's command and answers as told ("PONG", "PONG" in
// UTF-16 only, one 600-byte message, nothing at all, or "PONG" and then closing its end). One
// thread serves the clients one after the other; dropping the server stops and joins it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/mutex.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/named_pipe_sim.h"

namespace lumaro::test_support {

class FakeVddPipe {
 public:
  enum class Answer : std::uint8_t { Pong, Utf16PongOnly, Long600, Silence, PongThenClose };

  FakeVddPipe(const std::filesystem::path& root, Answer answer) : answer_(answer) {
    auto listener = platform::named_pipe::sim::listen_pipe(root, "\\\\.\\pipe\\HRWVirtualDisplayPipe");
    if (!listener) throw std::runtime_error(listener.error());
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeVddPipe() {
    stop_.store(true);
    thread_.join();
  }
  FakeVddPipe(const FakeVddPipe&) = delete;
  FakeVddPipe& operator=(const FakeVddPipe&) = delete;

  // The commands received, in order.
  std::vector<base::Bytes> commands() const {
    base::MutexLock lock(mutex_);
    return commands_;
  }

 private:
  static bool wait_readable(int fd, const std::atomic<bool>& stop) {
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  static void send_message(int fd, const base::Bytes& message) { ::send(fd, message.data(), message.size(), MSG_NOSIGNAL); }

  void serve() {
    while (wait_readable(listener_.get(), stop_)) {
      base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid() || !wait_readable(client.get(), stop_)) continue;
      base::Bytes command(4096);
      const ssize_t n = ::recv(client.get(), command.data(), command.size(), 0);
      if (n <= 0) continue;
      command.resize(static_cast<std::size_t>(n));
      {
        base::MutexLock lock(mutex_);
        commands_.push_back(command);
      }
      switch (answer_) {
        case Answer::Pong:
        case Answer::PongThenClose: send_message(client.get(), {'P', 'O', 'N', 'G'}); break;
        case Answer::Utf16PongOnly: send_message(client.get(), {'P', 0, 'O', 0, 'N', 0, 'G', 0}); break;
        case Answer::Long600: send_message(client.get(), base::Bytes(600, 'x')); break;
        case Answer::Silence: break;
      }
      if (answer_ == Answer::PongThenClose) continue;
      // Keep the pipe open until the client closes its end.
      while (wait_readable(client.get(), stop_)) {
        std::uint8_t byte = 0;
        if (::recv(client.get(), &byte, 1, 0) <= 0) break;
      }
    }
  }

  const Answer answer_;
  base::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  mutable base::Mutex mutex_;
  std::vector<base::Bytes> commands_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace lumaro::test_support
