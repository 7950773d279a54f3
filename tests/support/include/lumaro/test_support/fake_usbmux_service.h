// A usbmux service for tests on 127.0.0.1 (an ephemeral port): it answers Listen (Result 0
// unless told otherwise) and keeps that connection as the watch connection, onto which the test
// pushes frames as it likes (whole, split, several at once, malformed); it answers each Connect
// with the next number of its script and then 0, and hands the socket of a Connect answered 0
// to the fake device app (the test's callback, or a queue the test takes from).
//
// One thread accepts and answers, one connection at a time; failures throw std::runtime_error on
// the test's side. The service stops and joins its thread when dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/mutex.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/test_support/loopback.h"
#include "lumaro/usbmux/plist.h"
#include "lumaro/usbmux/usbmux_codec.h"

namespace lumaro::test_support {

class FakeUsbmuxService {
 public:
  // On `port` of 127.0.0.1 (0: an ephemeral one).
  explicit FakeUsbmuxService(std::uint16_t port = 0) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage any = loopback(port);
    socklen_t len = sizeof(sockaddr_in);
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&any), len) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address_), &len) != 0) {
      throw std::runtime_error("fake usbmux service: listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeUsbmuxService() {
    stop_.store(true);
    thread_.join();
  }
  FakeUsbmuxService(const FakeUsbmuxService&) = delete;
  FakeUsbmuxService& operator=(const FakeUsbmuxService&) = delete;

  sockaddr_storage address() const { return address_; }

  // The answer to every later Listen.
  void answer_listen(std::uint64_t number) {
    base::MutexLock lock(mutex_);
    listen_answer_ = number;
  }
  // The answers to the next Connects, in order; 0 once they are used up.
  void answer_connect(std::vector<std::uint64_t> numbers) {
    base::MutexLock lock(mutex_);
    connect_answers_.assign(numbers.begin(), numbers.end());
  }
  // The fake device app: receives the service's end of each tunnel. Without one, tunnels queue.
  void on_tunnel(std::function<void(base::UniqueFd)> app) {
    base::MutexLock lock(mutex_);
    app_ = std::move(app);
  }
  base::UniqueFd take_tunnel(std::chrono::seconds wait = std::chrono::seconds(10)) {
    base::MutexLock lock(mutex_);
    if (!lock.wait_for(changed_, wait, [&]() REQUIRES(mutex_) { return !tunnels_.empty(); })) throw std::runtime_error("no tunnel");
    base::UniqueFd fd = std::move(tunnels_.front());
    tunnels_.pop_front();
    return fd;
  }

  // Listen connections answered so far.
  std::size_t watchers() const {
    base::MutexLock lock(mutex_);
    return watchers_;
  }
  bool wait_for_watchers(std::size_t n, std::chrono::seconds wait = std::chrono::seconds(10)) {
    base::MutexLock lock(mutex_);
    return lock.wait_for(changed_, wait, [&]() REQUIRES(mutex_) { return watchers_ >= n; });
  }
  // Connect requests so far, by their DeviceID.
  std::vector<std::uint32_t> connects() const {
    base::MutexLock lock(mutex_);
    return connects_;
  }

  // Writes bytes to the newest watch connection.
  void push(base::ByteView bytes) {
    base::MutexLock lock(mutex_);
    if (!watch_.valid()) throw std::runtime_error("fake usbmux service: no watch connection");
    write_all_fd(watch_.get(), bytes.data(), bytes.size());
  }
  // Closes the watch connection from the service's side.
  void close_watch() {
    base::MutexLock lock(mutex_);
    watch_.reset();
  }

  // Frames as the service sends them.
  static base::Bytes frame(std::string_view payload, std::uint32_t tag = 0, std::uint32_t version = 1,
                           std::uint32_t type = 8) {
    base::Bytes out;
    for (std::uint32_t v : {static_cast<std::uint32_t>(payload.size() + 16), version, type, tag}) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  static base::Bytes result(std::uint64_t number, std::uint32_t tag = 0) {
    return message({{"MessageType", str("Result")}, {"Number", num(number)}}, tag);
  }
  static base::Bytes attached(const usbmux::UsbmuxDevice& device) {
    return message({{"MessageType", str("Attached")}, {"DeviceID", num(device.device_id)},
                    {"Properties", usbmux::PlistValue{properties(device)}}});
  }
  static base::Bytes detached(std::uint32_t device_id) {
    return message({{"MessageType", str("Detached")}, {"DeviceID", num(device_id)}});
  }
  static base::Bytes device_list(const std::vector<usbmux::UsbmuxDevice>& devices) {
    usbmux::PlistArray list;
    for (const auto& d : devices) {
      list.push_back(usbmux::PlistValue{usbmux::PlistDict{
          {"DeviceID", num(d.device_id)}, {"MessageType", str("Attached")},
          {"Properties", usbmux::PlistValue{properties(d)}}}});
    }
    return message({{"DeviceList", usbmux::PlistValue{std::move(list)}}});
  }
  // A header that no service sends (version 2).
  static base::Bytes malformed() { return frame("<plist/>", 0, 2); }

 private:
  static usbmux::PlistValue str(std::string s) { return usbmux::PlistValue{std::move(s)}; }
  static usbmux::PlistValue num(std::uint64_t n) { return usbmux::PlistValue{usbmux::PlistInteger::of_unsigned(n)}; }
  static usbmux::PlistDict properties(const usbmux::UsbmuxDevice& d) {
    usbmux::PlistDict props{{"ConnectionType", str(d.connection)}, {"DeviceID", num(d.device_id)},
                            {"SerialNumber", str(d.udid)}};
    if (d.product_id) props.emplace_back("ProductID", num(*d.product_id));
    return props;
  }
  static base::Bytes message(usbmux::PlistDict dict, std::uint32_t tag = 0) {
    auto xml = usbmux::write_xml_plist(usbmux::PlistValue{std::move(dict)});
    if (!xml) throw std::runtime_error("fake usbmux service: plist");
    return frame(*xml, tag);
  }

  void serve() {
    while (!stop_.load()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.valid()) answer(std::move(client));
    }
  }

  // Reads one request and answers it; the socket becomes the watch connection or a tunnel.
  void answer(base::UniqueFd client) {
    timeval tv{5, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto request = read_request(client.get());
    if (!request) return;
    const usbmux::PlistValue* type = usbmux::find(*request, "MessageType");
    const std::string name = type && type->string() ? *type->string() : "";
    base::MutexLock lock(mutex_);
    if (name == "Listen") {
      const auto reply = result(listen_answer_, tag_);
      write_all_fd(client.get(), reply.data(), reply.size());
      if (listen_answer_ == 0) watch_ = std::move(client);
      ++watchers_;
    } else if (name == "Connect") {
      const usbmux::PlistValue* id = usbmux::find(*request, "DeviceID");
      connects_.push_back(id && id->integer() ? static_cast<std::uint32_t>(id->integer()->magnitude) : 0);
      std::uint64_t number = 0;
      if (!connect_answers_.empty()) {
        number = connect_answers_.front();
        connect_answers_.pop_front();
      }
      const auto reply = result(number, tag_);
      write_all_fd(client.get(), reply.data(), reply.size());
      if (number == 0) {
        if (app_) {
          auto app = app_;
          lock.unlock();
          app(std::move(client));
          lock.lock();
        } else {
          tunnels_.push_back(std::move(client));
        }
      }
    }
    changed_.notify_all();
  }

  std::optional<usbmux::PlistDict> read_request(int fd) {
    base::Bytes header(16);
    if (!read_exact(fd, header)) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | header[static_cast<std::size_t>(i)];
    tag_ = static_cast<std::uint32_t>(header[12]) | (static_cast<std::uint32_t>(header[13]) << 8);
    if (length < 16 || length > usbmux::USBMUX_MAX_FRAME) return std::nullopt;
    std::string payload(length - 16, '\0');
    if (!read_exact(fd, std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()))) {
      return std::nullopt;
    }
    auto plist = usbmux::parse_xml_plist(payload);
    if (!plist || !plist->dict()) return std::nullopt;
    return *plist->dict();
  }
  static bool read_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  base::UniqueFd listener_;
  sockaddr_storage address_{};
  std::atomic<bool> stop_{false};
  std::uint32_t tag_ = 0;  // the service thread's

  mutable base::Mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t listen_answer_ GUARDED_BY(mutex_) = 0;
  std::deque<std::uint64_t> connect_answers_ GUARDED_BY(mutex_);
  std::function<void(base::UniqueFd)> app_ GUARDED_BY(mutex_);
  std::deque<base::UniqueFd> tunnels_ GUARDED_BY(mutex_);
  std::vector<std::uint32_t> connects_ GUARDED_BY(mutex_);
  std::size_t watchers_ GUARDED_BY(mutex_) = 0;
  base::UniqueFd watch_ GUARDED_BY(mutex_);
  std::thread thread_;
};

// An address on 127.0.0.1 where nothing listens (a port bound once and let go).
inline sockaddr_storage unused_loopback_address() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address = loopback(0);
  socklen_t len = sizeof(sockaddr_in);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    throw std::runtime_error("unused loopback address");
  }
  return address;
}

}  // namespace lumaro::test_support
