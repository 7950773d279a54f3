/*
 * Serves line commands on a Unix socket from its own thread and turns them into page operations or
 * a listing of recorded events. start opens the socket and the thread, serve takes one connection
 * at a time, and serve_connection cuts the bytes into lines and hands each to the run callback.
 * run_hook_command can sit behind that callback; it blocks on a future until the page answers or
 * the limit passes. The wake eventfd is the stop signal: the waits watch it beside their socket,
 * and the destructor raises it before it joins the thread.
 */
#include "lumaro/desktop/test_hook.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "lumaro/base/json.h"
#include "lumaro/base/socket_io.h"
#include "lumaro/base/thread.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::desktop {
namespace {

// Limits what may wait in the buffer without a line end, 1 MiB.
constexpr std::size_t MAX_LINE = 1 << 20;

std::string json_text(std::string_view text) {
  std::string out;
  // When the text is refused, any partial output is dropped and each byte from 0x80 up becomes a
  // question mark, so the answer is still valid JSON. The bytes C3 28 would become "?(".
  if (!base::append_json_string(out, text)) {
    out.clear();
    std::string ascii;
    for (const unsigned char c : text) ascii.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    (void)base::append_json_string(out, ascii);
  }
  return out;
}

std::string ok(std::string_view json) { return "{\"ok\":" + std::string(json) + "}"; }
std::string error(std::string_view text) { return "{\"error\":" + json_text(text) + "}"; }

// Nothing means the time ran out. For a snapshot T is itself optional, so the outer level tells of
// the time-out and the inner one of a failure.
template <class T>
std::optional<T> wait_for(std::future<T>& answer, std::chrono::milliseconds limit) {
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Reads errno, so it must run before another system call can change it. In start, the argument of
// refuse is built before refuse unlinks the file.
std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

void HookEvents::record(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(event, payload_json);
}

std::string HookEvents::json() const {
  std::lock_guard lock(mutex_);
  std::string out = "[";
  for (const auto& [event, payload] : events_) {
    // A size above 1 means an entry already follows the opening bracket.
    if (out.size() > 1) out += ',';
    out += "{\"event\":" + json_text(event) + ",\"payload\":";
    // Parsing serves only as a test: a valid payload goes in as it was sent, and an invalid one,
    // such as an empty string, becomes a JSON string.
    out += base::parse_json(payload) ? payload : json_text(payload);
    out += '}';
  }
  return out + "]";
}

std::string run_hook_command(std::string_view line, HookPage& page, const HookEvents& events,
                             std::chrono::milliseconds limit) {
  // Splits at the first space only, so "snapshot /tmp/a b.png" keeps "/tmp/a b.png" whole. Without
  // a space the entire line is the name and rest is empty.
  const auto space = line.find(' ');
  const std::string_view name = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (name == "events" && rest.empty()) return ok(events.json());
  if (name == "eval" && !rest.empty()) {
    // Shared: a late answer after the time-out still has somewhere to go.
    auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto answer = promise->get_future();
    page.evaluate(std::string(rest), [promise](std::expected<std::string, std::string> result) {
      promise->set_value(std::move(result));
    });
    auto result = wait_for(answer, limit);
    if (!result) return error("the page did not answer in time");
    // The page's result is already JSON and goes in unescaped; an error is plain text and gets
    // quoted.
    return *result ? ok(**result) : error(result->error());
  }
  if (name == "snapshot" && !rest.empty()) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = promise->get_future();
    page.snapshot(std::string(rest), [promise](std::optional<std::string> failure) {
      promise->set_value(std::move(failure));
    });
    auto result = wait_for(answer, limit);
    if (!result) return error("the snapshot did not finish in time");
    // The sense is the reverse of eval: a value here is the error text, and an empty optional is
    // success.
    return *result ? error(**result) : ok("null");
  }
  return error("unknown command: " + std::string(line.substr(0, 40)));
}

struct TestHookServer::State {
  std::filesystem::path path;
  Run run;
  base::UniqueFd listener;
  base::UniqueFd wake;
  // Declared last so that it is destroyed first, before the descriptors and the callback its loop
  // uses.
  std::jthread thread;

  // Looks without waiting. The eventfd is not read here or in wait_readable, so once raised it
  // stays raised for later checks.
  bool stopping() const {
    pollfd p{wake.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Waits until `fd` is readable; false when the server stops first.
  bool wait_readable(int fd) const {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Tested before the socket, so a stop wins even when input is waiting.
      if (fds[1].revents != 0) return false;
      // A hang-up or error counts as readable too; the accept or recv that follows then reports
      // it.
      if (fds[0].revents != 0) return true;
    }
  }

  void serve() {
    while (wait_readable(listener.get())) {
      base::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) continue;
      ucred cred{};
      socklen_t size = sizeof(cred);
      // A peer of another user, or one whose identity cannot be read, is closed without an answer
      // as peer leaves scope.
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != ::geteuid()) continue;
      serve_connection(peer.get());
    }
  }

  void serve_connection(int fd) {
    std::string buffer;
    char chunk[4096];
    while (wait_readable(fd)) {
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      // The other side has closed or the read failed. An unfinished line still in the buffer is
      // dropped unanswered.
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // One read may hold several lines or part of one. After "even", the bytes "ts\r\neval
      // 1\nsnap" give "events" and "eval 1", and "snap" waits for the next read.
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string answer = run(line) + "\n";
        // The command may have blocked for a long time, so a stop raised meanwhile is noticed
        // before answering or taking the next line.
        if (stopping()) return;
        if (!base::send_all(fd, base::as_bytes(answer))) return;
      }
      if (buffer.size() > MAX_LINE) return;
    }
  }
};

std::expected<std::unique_ptr<TestHookServer>, TestHookError> TestHookServer::start(std::filesystem::path socket,
                                                                                   Run run) {
  auto state = std::make_unique<State>();
  state->path = std::move(socket);
  state->run = std::move(run);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = state->path.string();
  // The path needs room for its closing zero, so a length equal to the size of sun_path is already
  // too long.
  if (path.empty() || path.size() >= sizeof(address.sun_path))
    return std::unexpected(TestHookError{"the hook's socket path is empty or too long: " + path});
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  state->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener.valid()) return std::unexpected(TestHookError{os_error("cannot make the hook's socket")});
  ::unlink(path.c_str());
  // After the bind, a start that fails takes its socket file away again.
  auto refuse = [&path](std::string text) {
    ::unlink(path.c_str());
    return std::unexpected(TestHookError{std::move(text)});
  };
  // The mode is set before listen, since nobody can connect until then; the socket accepts no one
  // under wider rights.
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(state->listener.get(), 4) != 0)
    return refuse(os_error("cannot listen on " + path));
  state->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state->wake.valid()) return refuse(os_error("cannot make the hook's stop event"));
  // Moving the unique_ptr into the server later leaves State where it is, so the thread's pointer
  // stays valid.
  State* raw = state.get();
  auto thread = base::start_thread("test-hook", [raw] { raw->serve(); });
  if (!thread) return refuse("cannot start the hook's thread: " + thread.error().text());
  state->thread = std::move(*thread);
  return std::unique_ptr<TestHookServer>(new TestHookServer(std::move(state)));
}

TestHookServer::TestHookServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The order matters: raise the stop signal, wait for the thread, then remove the file. A command
// already running is not interrupted, so the join can last until that command returns.
TestHookServer::~TestHookServer() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof(one));
  if (state_->thread.joinable()) state_->thread.join();
  ::unlink(state_->path.c_str());
}

}  // namespace lumaro::desktop
