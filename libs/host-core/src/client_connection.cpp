/*
 * Holds the printable forms of a client's kind, address and name, and the closer that ends its
 * connection. A LinkCloser owns a socket handle or a mux link, and moving it passes on the duty to
 * close.
 */
#include "lumaro/host_core/client_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "lumaro/base/utf8.h"

namespace lumaro::host_core {

std::string_view client_kind_text(ClientKind kind) {
  switch (kind) {
    case ClientKind::Network: return "network";
    case ClientKind::Stream: return "stream";
    case ClientKind::Usb: return "usb";
  }
  return "unknown";
}

std::string socket_address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    // Brackets separate the colons of an IPv6 address from the one before the port.
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  return "unknown";
}

LinkCloser LinkCloser::for_socket(base::UniqueFd handle) {
  LinkCloser c;
  c.socket_ = std::move(handle);
  return c;
}

LinkCloser LinkCloser::for_mux(transport::MuxLink link) {
  LinkCloser c;
  c.mux_.emplace(std::move(link));
  return c;
}

LinkCloser::LinkCloser(LinkCloser&& other) noexcept : socket_(std::move(other.socket_)), mux_(std::move(other.mux_)) {
  // A moved-from optional still holds a value, so without the reset the source would also close
  // the link.
  other.mux_.reset();
}

LinkCloser& LinkCloser::operator=(LinkCloser&& other) noexcept {
  if (this != &other) {
    // The connection held so far is ended before its handle is replaced.
    close();
    socket_ = std::move(other.socket_);
    mux_ = std::move(other.mux_);
    other.mux_.reset();
  }
  return *this;
}

void LinkCloser::close() {
  if (socket_.valid()) {
    // Shutting down comes first because closing one descriptor leaves the connection open while
    // duplicates of it exist.
    transport::shutdown_socket(socket_.get());
    socket_.reset();
  }
  if (mux_) {
    mux_->close();
    mux_.reset();
  }
}

// Keeps a line break in the device's name from splitting a log line.
std::string SecuredClient::log_name() const { return base::escape_control_characters(device_name); }

transport::CryptoStats::Handle SecuredClient::crypto_handle() const {
  return transport::CryptoStats::Handle{device_name, device_key, paired_now, crypto_stats};
}

}  // namespace lumaro::host_core
