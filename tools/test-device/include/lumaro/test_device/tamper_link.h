// Link decorators with which tests damage traffic on purpose: TamperControl flips one bit of the
// next outgoing Sealed box, TamperDatagrams one bit of the next outgoing datagram. Everything
// else passes through unchanged. Each owns the link it wraps; arming is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "lumaro/transport/control_transport.h"
#include "lumaro/transport/datagram_transport.h"

namespace lumaro::test_device {

class TamperControl final : public transport::ControlTransport {
 public:
  explicit TamperControl(std::unique_ptr<transport::ControlTransport> link) : link_(std::move(link)) {}

  // The next Sealed message sent leaves with one bit of its box flipped.
  void flip_next_sealed() { armed_.store(true); }

  std::expected<void, transport::TransportError> send(const protocol::ControlMessage& message) override;
  transport::ControlRecvResult recv(std::chrono::nanoseconds timeout) override { return link_->recv(timeout); }

 private:
  std::unique_ptr<transport::ControlTransport> link_;
  std::atomic<bool> armed_{false};
};

class TamperDatagrams final : public transport::DatagramTransport {
 public:
  explicit TamperDatagrams(std::unique_ptr<transport::DatagramTransport> link) : link_(std::move(link)) {}

  // The next datagram sent leaves with one bit flipped (in its last byte, the tag).
  void flip_next() { armed_.store(true); }

  std::expected<void, transport::TransportError> send(base::ByteView datagram) override;
  transport::RecvResult recv(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout) override {
    return link_->recv(buffer, timeout);
  }
  void confirm_peer() override { link_->confirm_peer(); }

 private:
  std::unique_ptr<transport::DatagramTransport> link_;
  std::atomic<bool> armed_{false};
};

}  // namespace lumaro::test_device
