// MuxStream: the byte stream an LMUX link runs over, as three parts that may be used from
// different threads at once: a reader (one thread reads), a writer (callers serialise writes)
// and a closer (shuts the stream down so that a blocked read returns; any thread, any time).
//
// A reader that finds nothing returns a retry error (timed out / would block) after about
// 50 ms, so that its caller can look at its own closed flag. A read of 0 bytes is the end of
// the stream. Failures are StreamError values carrying an errno-style code; classify them with
// classify_errno (transport_error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "lumaro/base/bytes.h"
#include "lumaro/base/error.h"

namespace lumaro::transport {

// A failed stream call: an errno-style code and the failure's text.
struct StreamError {
  int code = 0;
  std::string message;

  // The code with the system's text for it.
  static StreamError from_errno(int code);

  std::string text() const { return message; }
  bool operator==(const StreamError&) const = default;
};

// A count of bytes read (0: end of stream) or the failure.
using StreamReadResult = std::expected<std::size_t, StreamError>;

class StreamReader {
 public:
  virtual ~StreamReader() = default;
  virtual StreamReadResult read(std::span<std::uint8_t> buffer) = 0;
};

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Writes every byte or fails; a failure may have written a part.
  virtual std::expected<void, StreamError> write_all(base::ByteView bytes) = 0;
};

class StreamCloser {
 public:
  virtual ~StreamCloser() = default;
  // Never fails; a failure of the underlying call is ignored.
  virtual void shutdown() = 0;
};

// The three parts may be one object (shared) or three; the stream is released when the last
// part is dropped.
struct MuxStream {
  std::shared_ptr<StreamReader> reader;
  std::shared_ptr<StreamWriter> writer;
  std::shared_ptr<StreamCloser> closer;
};

// Sets up a connected TCP socket for a link and splits it: no delay, 2 s write time-out, 50 ms
// read time-out, one duplicated handle per part; the closer shuts the socket down both ways.
// The reader waits for input in poll (at most 50 ms), so that it is not woken each time the
// peer takes bytes this side wrote. Takes ownership of `socket_fd` in every case: on failure it
// is closed.
std::expected<MuxStream, StreamError> socket_stream(int socket_fd);

// The same for a stream socket of another family (a local socket pair): no TCP option.
std::expected<MuxStream, StreamError> local_socket_stream(int socket_fd);

// Shuts a socket down in both directions; a failure is ignored.
void shutdown_socket(int socket_fd);

}  // namespace lumaro::transport
