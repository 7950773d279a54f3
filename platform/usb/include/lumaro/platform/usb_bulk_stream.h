// BulkStream: the byte stream of an accessory's bulk endpoint pair, as a link's device stream.
// BulkReader keeps four IN transfers queued from its creation to its drop and hands out each
// completed transfer in pieces; BulkWriter sends each write as one OUT transfer (and a
// zero-length one when the length is a whole number of packets) with a 2 s time-out.
//
// Threads: the reader is used by one thread (the link's reading thread), the writer by another
// (the link's sending side); the halves share nothing but the device. Dropping the reader
// cancels its queued transfers (the endpoint waits for each to finish before freeing it).
// Errors: StreamError: ETIMEDOUT when nothing arrived within 50 ms (also for an empty transfer:
// the reader knows no end of stream) and for "the device did not take the data in time";
// ENOTCONN with "USB transfer failed: {}" when the device is gone; EIO with that text otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lumaro/platform/usb.h"
#include "lumaro/transport/stream_link.h"

namespace lumaro::platform::usb {

inline constexpr std::size_t BULK_QUEUED_TRANSFERS = 4;
inline constexpr std::size_t BULK_READ_TARGET = 16384;
inline constexpr std::chrono::milliseconds BULK_READ_WAIT{50};
inline constexpr std::chrono::seconds BULK_WRITE_TIMEOUT{2};

// The IN transfer size: 16384 rounded up to whole packets (a packet size of 0 counts as 1).
std::size_t bulk_transfer_size(std::uint16_t max_packet_size);

class BulkReader {
 public:
  // Queues the first four transfers; a failure shows on the first read.
  explicit BulkReader(std::unique_ptr<UsbInEndpoint> endpoint);
  transport::StreamReadResult read(std::span<std::uint8_t> buffer);

 private:
  std::expected<void, transport::StreamError> top_up();

  std::unique_ptr<UsbInEndpoint> endpoint_;
  std::size_t transfer_size_;
  Bytes buffer_;
  std::size_t position_ = 0;
};

class BulkWriter {
 public:
  explicit BulkWriter(std::unique_ptr<UsbOutEndpoint> endpoint,
                      std::chrono::nanoseconds timeout = BULK_WRITE_TIMEOUT);
  std::expected<std::size_t, transport::StreamError> write(std::span<const std::uint8_t> data);

 private:
  std::expected<void, transport::StreamError> send(std::span<const std::uint8_t> data);

  std::unique_ptr<UsbOutEndpoint> endpoint_;
  std::uint16_t max_packet_;
  std::chrono::nanoseconds timeout_;
};

class BulkStream final : public transport::DeviceStream {
 public:
  BulkStream(BulkReader reader, BulkWriter writer) : reader_(std::move(reader)), writer_(std::move(writer)) {}
  transport::StreamReadResult read(std::span<std::uint8_t> buffer) override { return reader_.read(buffer); }
  std::expected<void, transport::StreamError> write(base::ByteView bytes) override;

 private:
  BulkReader reader_;
  BulkWriter writer_;
};

}  // namespace lumaro::platform::usb
