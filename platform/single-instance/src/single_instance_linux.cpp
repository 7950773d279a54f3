#include "lumaro/platform/single_instance_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/base/private_files.h"
#include "lumaro/base/socket_io.h"
#include "lumaro/base/thread.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::platform::single_instance {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MAX_MESSAGE = 1 << 20;
// How long a start waits for the running instance (its lock is held but it may still be making
// its socket) and how long either side waits for the other's bytes.
constexpr auto HAND_OVER_WAIT = 5s;
constexpr int IO_WAIT_SECONDS = 2;
constexpr std::uint8_t TAKEN = 1;

SingleInstanceError os_error(const std::string& what, int err) {
  return SingleInstanceError{what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")"};
}

std::expected<void, SingleInstanceError> make_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) {
    return std::unexpected(SingleInstanceError{"there is no folder for the instance guard (neither XDG_RUNTIME_DIR "
                                               "nor a home folder is known)"});
  }
  // The levels above (a home folder's .cache) are made private too, when they are missing.
  if (const std::error_code error = base::make_private_folder(folder.parent_path(), false))
    return std::unexpected(os_error("cannot make the instance folder " + folder.string(), error.value()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("cannot make the instance folder " + folder.string(), errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(os_error("cannot look at the instance folder " + folder.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(SingleInstanceError{"the instance folder " + folder.string() + " is not this user's alone"});
  return {};
}

std::expected<sockaddr_un, SingleInstanceError> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path))
    return std::unexpected(SingleInstanceError{"the instance socket path is too long: " + text});
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::optional<unsigned> peer_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return cred.uid;
}

void set_io_timeouts(int fd) {
  const timeval wait{IO_WAIT_SECONDS, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
}

// u32 body length, then the body: u32 count and count strings (u32 length, bytes), the working
// folder first, then the arguments.
base::Bytes encode(const SecondStart& start) {
  base::Bytes body;
  base::ByteWriter w(body);
  w.u32(static_cast<std::uint32_t>(start.args.size() + 1));
  auto put = [&](const std::string& s) {
    w.u32(static_cast<std::uint32_t>(s.size()));
    w.bytes(base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  put(start.working_folder);
  for (const auto& arg : start.args) put(arg);
  base::Bytes message;
  base::ByteWriter m(message);
  m.u32(static_cast<std::uint32_t>(body.size()));
  m.bytes(body);
  return message;
}

std::optional<SecondStart> decode(base::ByteView body) {
  base::ByteReader r(body);
  const auto count = r.u32();
  if (!count || *count == 0 || *count > body.size() / 4) return std::nullopt;
  std::vector<std::string> strings;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto size = r.u32();
    if (!size) return std::nullopt;
    const auto bytes = r.bytes(*size);
    if (!bytes) return std::nullopt;
    strings.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  if (r.remaining() != 0) return std::nullopt;
  SecondStart start;
  start.working_folder = std::move(strings.front());
  start.args.assign(std::make_move_iterator(strings.begin() + 1), std::make_move_iterator(strings.end()));
  return start;
}

// One start's message from an accepted connection; nothing when the peer is refused.
std::optional<SecondStart> receive(int fd, unsigned user) {
  if (peer_user(fd) != user) return std::nullopt;
  set_io_timeouts(fd);
  std::uint8_t head[4];
  if (!base::recv_exact(fd, head)) return std::nullopt;
  const std::uint32_t size = base::load_be<std::uint32_t>(std::span<const std::uint8_t, 4>(head));
  if (size > MAX_MESSAGE) return std::nullopt;
  base::Bytes body(size);
  if (!base::recv_exact(fd, body)) return std::nullopt;
  return decode(body);
}

class LinuxGuard final : public InstanceGuard {
 public:
  LinuxGuard(base::UniqueFd lock, base::UniqueFd listener, base::UniqueFd wake, std::filesystem::path socket_path)
      : lock_(std::move(lock)), listener_(std::move(listener)), wake_(std::move(wake)),
        socket_path_(std::move(socket_path)) {}

  ~LinuxGuard() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_path_.c_str());
    // The lock goes last, so that a next first start never meets this guard's socket.
  }

  std::expected<void, SingleInstanceError> start(SecondStartHandler on_second, unsigned user) {
    auto thread = base::start_thread("single-instance", [this, on_second = std::move(on_second), user] {
      serve(on_second, user);
    });
    if (!thread) return std::unexpected(SingleInstanceError{"cannot start the instance thread: " + thread.error().text()});
    thread_ = std::move(*thread);
    return {};
  }

 private:
  void serve(const SecondStartHandler& on_second, unsigned user) {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      base::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) continue;
      auto start = receive(peer.get(), user);
      if (!start) continue;
      if (on_second) on_second(std::move(*start));
      (void)base::send_all(peer.get(), base::ByteView(&TAKEN, 1));
    }
  }

  base::UniqueFd lock_;
  base::UniqueFd listener_;
  base::UniqueFd wake_;
  std::filesystem::path socket_path_;
  std::jthread thread_;
};

enum class HandOver { taken, unreachable };

class LinuxSingleInstance final : public SingleInstance {
 public:
  LinuxSingleInstance(std::filesystem::path folder, unsigned user) : folder_(std::move(folder)), user_(user) {}

  std::expected<InstanceClaim, SingleInstanceError> claim(const SecondStart& this_start,
                                                          SecondStartHandler on_second) override {
    if (auto made = make_private_folder(folder_); !made) return std::unexpected(made.error());
    const auto lock_path = folder_ / "instance.lock";
    base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return std::unexpected(os_error("cannot open " + lock_path.string(), errno));
    const auto message = encode(this_start);
    if (message.size() - 4 > MAX_MESSAGE)
      return std::unexpected(SingleInstanceError{"the arguments are too long to hand to the running instance"});

    const auto deadline = std::chrono::steady_clock::now() + HAND_OVER_WAIT;
    for (;;) {
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return become_first(std::move(lock), std::move(on_second));
      if (errno != EWOULDBLOCK && errno != EINTR)
        return std::unexpected(os_error("cannot lock " + lock_path.string(), errno));
      auto handed = hand_over(message);
      if (!handed) return std::unexpected(handed.error());
      if (*handed == HandOver::taken) return InstanceClaim{};
      // The running instance holds the lock but is not listening yet.
      if (std::chrono::steady_clock::now() >= deadline)
        return std::unexpected(SingleInstanceError{"the running instance does not answer"});
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::filesystem::path socket_path() const { return folder_ / "instance.sock"; }

  std::expected<InstanceClaim, SingleInstanceError> become_first(base::UniqueFd lock, SecondStartHandler on_second) {
    const auto path = socket_path();
    const auto address = socket_address(path);
    if (!address) return std::unexpected(address.error());
    ::unlink(path.c_str());  // left by an instance that ended without cleaning up
    base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return std::unexpected(os_error("cannot make the instance socket", errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
      return std::unexpected(os_error("cannot bind " + path.string(), errno));
    // The folder already keeps other users out; the socket says so too.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0)
      return std::unexpected(os_error("cannot listen on " + path.string(), errno));
    base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) return std::unexpected(os_error("cannot make the instance's stop event", errno));
    auto guard = std::make_unique<LinuxGuard>(std::move(lock), std::move(listener), std::move(wake), path);
    if (auto started = guard->start(std::move(on_second), user_); !started) return std::unexpected(started.error());
    return InstanceClaim{std::move(guard)};
  }

  std::expected<HandOver, SingleInstanceError> hand_over(const base::Bytes& message) const {
    const auto address = socket_address(socket_path());
    if (!address) return std::unexpected(address.error());
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(os_error("cannot make the instance socket", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
      if (errno == ENOENT || errno == ECONNREFUSED || errno == EINTR) return HandOver::unreachable;
      return std::unexpected(os_error("cannot reach the running instance", errno));
    }
    if (peer_user(fd.get()) != user_)
      return std::unexpected(SingleInstanceError{"the running instance belongs to another user"});
    set_io_timeouts(fd.get());
    std::uint8_t answer = 0;
    if (!base::send_all(fd.get(), message) || !base::recv_exact(fd.get(), std::span(&answer, 1)) || answer != TAKEN)
      return std::unexpected(SingleInstanceError{"the running instance did not take this start"});
    return HandOver::taken;
  }

  std::filesystem::path folder_;
  unsigned user_;
};

}  // namespace

std::filesystem::path instance_folder(const std::string& app, const std::optional<std::string>& runtime_folder,
                                      const std::optional<std::string>& home_folder) {
  if (runtime_folder && !runtime_folder->empty()) return std::filesystem::path(*runtime_folder) / app;
  // Not a shared folder such as /tmp: another user could make the folder there first.
  if (home_folder && !home_folder->empty()) return std::filesystem::path(*home_folder) / ".cache" / app;
  return {};
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::unique_ptr<SingleInstance> make_linux_single_instance(const std::string& app) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return make_linux_single_instance_in(
      instance_folder(app, runtime ? std::optional<std::string>(runtime) : std::nullopt, home_folder()), ::geteuid());
}

std::unique_ptr<SingleInstance> make_linux_single_instance_in(std::filesystem::path folder, unsigned user) {
  return std::make_unique<LinuxSingleInstance>(std::move(folder), user);
}

}  // namespace lumaro::platform::single_instance
