#include "lumaro/platform/usb_bulk_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace lumaro::platform::usb {

namespace {

transport::StreamError transfer_failed(const UsbError& error) {
  return transport::StreamError{error.disconnected() ? ENOTCONN : EIO, "USB transfer failed: " + error.text()};
}

transport::StreamError timed_out() { return transport::StreamError::from_errno(ETIMEDOUT); }

}  // namespace

std::size_t bulk_transfer_size(std::uint16_t max_packet_size) {
  const std::size_t packet = std::max<std::size_t>(max_packet_size, 1);
  return (BULK_READ_TARGET + packet - 1) / packet * packet;
}

BulkReader::BulkReader(std::unique_ptr<UsbInEndpoint> endpoint)
    : endpoint_(std::move(endpoint)), transfer_size_(bulk_transfer_size(endpoint_->max_packet_size())) {
  (void)top_up();
}

std::expected<void, transport::StreamError> BulkReader::top_up() {
  while (endpoint_->queued() < BULK_QUEUED_TRANSFERS) {
    if (auto ok = endpoint_->submit(transfer_size_); !ok) return std::unexpected(transfer_failed(ok.error()));
  }
  return {};
}

transport::StreamReadResult BulkReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  if (position_ == buffer_.size()) {
    if (auto ok = top_up(); !ok) return std::unexpected(std::move(ok.error()));
    auto done = endpoint_->wait(BULK_READ_WAIT);
    if (!done) return std::unexpected(transfer_failed(done.error()));
    if (!*done) return std::unexpected(timed_out());
    if (auto ok = top_up(); !ok) return std::unexpected(std::move(ok.error()));
    if ((*done)->empty()) return std::unexpected(timed_out());
    buffer_ = std::move(**done);
    position_ = 0;
  }
  const std::size_t n = std::min(buffer.size(), buffer_.size() - position_);
  std::memcpy(buffer.data(), buffer_.data() + position_, n);
  position_ += n;
  return n;
}

BulkWriter::BulkWriter(std::unique_ptr<UsbOutEndpoint> endpoint, std::chrono::nanoseconds timeout)
    : endpoint_(std::move(endpoint)), max_packet_(endpoint_->max_packet_size()), timeout_(timeout) {}

std::expected<void, transport::StreamError> BulkWriter::send(std::span<const std::uint8_t> data) {
  auto sent = endpoint_->transfer(data, timeout_);
  if (sent) return {};
  if (sent.error().kind == UsbError::Kind::Timeout) {
    return std::unexpected(transport::StreamError{ETIMEDOUT, "the device did not take the data in time"});
  }
  return std::unexpected(transfer_failed(sent.error()));
}

std::expected<std::size_t, transport::StreamError> BulkWriter::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  if (auto ok = send(data); !ok) return std::unexpected(std::move(ok.error()));
  if (max_packet_ != 0 && data.size() % max_packet_ == 0) {
    if (auto ok = send({}); !ok) return std::unexpected(std::move(ok.error()));
  }
  return data.size();
}

std::expected<void, transport::StreamError> BulkStream::write(base::ByteView bytes) {
  auto written = writer_.write(bytes);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace lumaro::platform::usb
