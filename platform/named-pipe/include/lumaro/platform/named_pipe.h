// The client end of a message-mode named pipe, shaped after CreateFileW on "\\.\pipe\{name}",
// WaitNamedPipeW, SetNamedPipeHandleState(PIPE_READMODE_MESSAGE) and one overlapped ReadFile or
// WriteFile waited for with GetOverlappedResultEx. Every failure is the Win32 code Windows gives
// there: ERROR_FILE_NOT_FOUND (no server), ERROR_PIPE_BUSY (every instance taken),
// ERROR_BROKEN_PIPE or ERROR_PIPE_NOT_CONNECTED (the server closed its end), ERROR_MORE_DATA (a
// message longer than the read's buffer), WAIT_TIMEOUT (nothing within the wait).
//
// A PipeClient is used by one thread; dropping it closes the connection with nothing in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "lumaro/base/bytes.h"
#include "lumaro/platform/win32.h"

namespace lumaro::platform::named_pipe {

using win32::Win32Error;

class PipeClient {
 public:
  virtual ~PipeClient() = default;
  virtual std::expected<void, Win32Error> set_message_mode() = 0;
  // Writes one message; the bytes the pipe took.
  virtual std::expected<std::size_t, Win32Error> write(base::ByteView message, std::chrono::milliseconds wait) = 0;
  // One message of at most `capacity` bytes.
  virtual std::expected<base::Bytes, Win32Error> read(std::size_t capacity, std::chrono::milliseconds wait) = 0;
};

class NamedPipes {
 public:
  virtual ~NamedPipes() = default;
  // `name` is the full pipe name, "\\.\pipe\..." .
  virtual std::expected<std::unique_ptr<PipeClient>, Win32Error> open(std::string_view name) = 0;
  // Whether an instance became free within `timeout`.
  virtual bool wait(std::string_view name, std::chrono::milliseconds timeout) = 0;
};

}  // namespace lumaro::platform::named_pipe
