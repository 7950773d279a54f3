// The simulated computer's named pipes: "\\.\pipe\{name}" is the Unix SOCK_SEQPACKET socket
// {root}/pipes/{name}, so each write is one message to the reader. A pipe server listens there
// (listen_pipe); a missing socket or one nobody listens on is ERROR_FILE_NOT_FOUND.
//
// Faults are injected per client object and apply to every pipe it opens: the next `busy_opens`
// opens give ERROR_PIPE_BUSY, then `open_error`; the other calls fail with their code when set.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "lumaro/base/mutex.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/named_pipe.h"

namespace lumaro::platform::named_pipe::sim {

struct PipeFaults {
  int busy_opens = 0;
  bool wait_fails = false;         // WaitNamedPipeW gives up
  Win32Error open_error = 0;
  Win32Error mode_error = 0;
  Win32Error write_error = 0;
  bool short_write = false;        // the pipe takes one byte less than written
  Win32Error read_error = 0;
};

// {root}/pipes/{the name's last component}.
std::filesystem::path pipe_socket_path(const std::filesystem::path& root, std::string_view name);

// A listening SOCK_SEQPACKET socket for the pipe (its folder made; an old socket file replaced).
std::expected<base::UniqueFd, std::string> listen_pipe(const std::filesystem::path& root, std::string_view name);

class UnixPipes final : public NamedPipes {
 public:
  explicit UnixPipes(std::filesystem::path root) : root_(std::move(root)) {}
  std::expected<std::unique_ptr<PipeClient>, Win32Error> open(std::string_view name) override;
  bool wait(std::string_view name, std::chrono::milliseconds timeout) override;

  void inject(PipeFaults faults);

 private:
  const std::filesystem::path root_;
  base::Mutex mutex_;
  PipeFaults faults_ GUARDED_BY(mutex_);
};

}  // namespace lumaro::platform::named_pipe::sim
