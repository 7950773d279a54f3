// lumaro-sim-driver --root <folder>: the display driver of one simulated-computer root.
//
// It loads the driver on the simulated class extension, shows its monitors on the root's shared
// computer, and serves the root's socket: each connection is one open handle of the driver's
// interface (see device_io_root.h), closed with the connection, so a process that dies departs
// the monitors it added. One program runs per root (the root's "driver.lock"); it leaves once no
// connection has been open for LM_SIM_DRIVER_IDLE_MS (3000 by default) and appends "started
// <pid>" to the root's "driver.log" when it starts serving.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lumaro/base/unique_fd.h"
#include "lumaro/idd/lumaro_idd.h"
#include "lumaro/platform/device_io_root.h"
#include "lumaro/platform/device_io_sim.h"
#include "lumaro/platform/iddcx_sim.h"
#include "lumaro/platform/root_wire.h"
#include "lumaro/platform/sim_computer.h"

namespace {

namespace dio = lumaro::platform::device_io;
namespace wire = dio::sim::wire;
using lumaro::base::UniqueFd;

std::atomic<int> g_open{0};

// One handle: open, then requests until the connection ends.
void serve(UniqueFd fd, std::shared_ptr<dio::sim::SimDeviceIo> io) {
  std::uint32_t access = 0;
  std::uint32_t units = 0;
  if (!wire::read_u32(fd.get(), access) || !wire::read_u32(fd.get(), units) || units > 1024) return;
  std::vector<std::uint8_t> raw(std::size_t{units} * 2);
  if (!wire::read_exact(fd.get(), raw)) return;
  std::u16string path;
  for (std::size_t i = 0; i < raw.size(); i += 2) path.push_back(static_cast<char16_t>(raw[i] | raw[i + 1] << 8));
  auto handle = io->create_file(path, access, dio::FILE_SHARE_READ | dio::FILE_SHARE_WRITE, dio::OPEN_EXISTING, 0);
  wire::Writer opened;
  opened.u32(handle ? 0 : handle.error());
  if (!wire::send_all(fd.get(), opened.bytes) || !handle) {
    if (handle) (void)io->close_handle(*handle);
    return;
  }
  for (;;) {
    std::uint32_t code = 0;
    std::uint32_t in_length = 0;
    std::uint32_t out_length = 0;
    if (!wire::read_u32(fd.get(), code) || !wire::read_u32(fd.get(), in_length) ||
        !wire::read_u32(fd.get(), out_length) || in_length > dio::sim::kRootMaxTransfer ||
        out_length > dio::sim::kRootMaxTransfer) {
      break;
    }
    std::vector<std::uint8_t> input(in_length);
    std::vector<std::uint8_t> output(out_length);
    if (!wire::read_exact(fd.get(), input)) break;
    auto result = io->device_io_control(*handle, code, input, output);
    wire::Writer reply;
    reply.u32(result ? 0 : result.error());
    reply.u32(result ? *result : 0);
    const std::uint32_t copied = result ? std::min<std::uint32_t>(*result, out_length) : 0;
    reply.u32(copied);
    reply.bytes.insert(reply.bytes.end(), output.begin(), output.begin() + copied);
    if (!wire::send_all(fd.get(), reply.bytes)) break;
  }
  (void)io->close_handle(*handle);
}

UniqueFd listen_on(const std::string& path) {
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd.valid() || path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 16) != 0) return {};
  return fd;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "lumaro-sim-driver: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string root = lumaro::platform::sim::sim_root_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--root") root = argv[i + 1];
  }
  int idle_ms = 3000;
  if (const char* idle = std::getenv("LM_SIM_DRIVER_IDLE_MS"); idle && *idle) idle_ms = std::atoi(idle);

  auto computer = lumaro::platform::sim::SimComputer::attach(root);
  if (!computer) return fail(computer.error());
  lumaro::platform::sim::SimComputer::install(*computer);

  // One program per root: a second waits until the first has gone.
  UniqueFd running(::open((root + "/driver.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!running.valid() || ::flock(running.get(), LOCK_EX) != 0) return fail("cannot lock driver.lock");
  (*computer)->remove_driver_monitors();  // left by a program that died

  auto io = std::make_shared<dio::sim::SimDeviceIo>();
  auto cx = std::make_shared<lumaro::platform::iddcx::sim::SimIddCx>(io);
  cx->show_monitors_on(*computer);
  if (cx->load(lumaro::idd::driver_entry) != 0) return fail("the driver did not load");
  auto device = cx->add_device();
  if (!device || cx->power_up(*device) != 0) return fail("the driver's device did not start");

  const std::string socket_path = root + "/" + dio::sim::kRootSocket;
  UniqueFd listener = listen_on(socket_path);
  if (!listener.valid()) return fail(fmt::format("cannot listen on {}", socket_path));
  if (FILE* log = std::fopen((root + "/driver.log").c_str(), "a")) {
    std::fprintf(log, "started %d\n", static_cast<int>(::getpid()));
    std::fclose(log);
  }

  std::vector<std::jthread> connections;
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p{listener.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready > 0) {
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      ++g_open;
      connections.emplace_back([fd = std::move(client), io]() mutable {
        serve(std::move(fd), io);
        --g_open;
      });
      continue;
    }
    if (g_open.load() > 0) {
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - idle_since < std::chrono::milliseconds(idle_ms)) continue;
    // Leaving: under the start lock no first user is between its failed connect and its start,
    // and a connection that came in meanwhile keeps the program.
    UniqueFd start(::open((root + "/" + dio::sim::kRootStartLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (start.valid()) ::flock(start.get(), LOCK_EX);
    pollfd again{listener.get(), POLLIN, 0};
    if (::poll(&again, 1, 0) > 0) continue;
    ::unlink(socket_path.c_str());
    listener.reset();
    break;
  }
  connections.clear();
  cx->unload();
  return 0;
}
