// Resident memory of a host that serves sessions one after another.
//
// The host is the console runner (`lumaro-cast serve --source test-pattern --codec h264`) on the
// simulated computer with the libavcodec encoders, in this process. The test device runs in a
// child process forked before the host starts, so that its decoder's memory is not counted: it
// pairs once, then for each session connects over loopback, says Hello with a 1920x1080 panel,
// decodes PICTURES pictures, says Goodbye and waits for the host to hang up. After the host has
// written a session's report and hung up, the host side reads its own VmRSS from
// /proc/self/status, then lets the device start the next session.
//
// The reference is what one session's buffers need, summed by the allocator: the highest heap in
// use while a session ran (mallinfo2: in the arenas and in mappings of their own) less the heap in
// use before the first session. That holds the test pattern's picture and textures, the input
// surfaces, the encoder's own buffers and the sender's resend history; session_pictures_MiB gives
// the pictures alone (three BGRA, the NV12 surfaces). The counters give the resident memory
// before the first session and after sessions 1, 2 and SESSIONS, the growth from session 2 to
// the last, the highest resident memory while the last session ran, and both of the last
// session's figures as multiples of the reference.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lumaro/console_serve/serve_command.h"
#include "lumaro/encode/session_encoder.h"
#include "lumaro/platform/media_foundation_linux.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/serve/host_log.h"
#include "lumaro/test_device/secure_client.h"
#include "lumaro/test_device/video_decoder.h"
#include "lumaro/test_device/video_receiver.h"
#include "lumaro/test_device/wire_peer.h"

namespace {

using namespace lumaro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t WIDTH = 1920;
constexpr std::uint32_t HEIGHT = 1080;
constexpr std::size_t SESSIONS = 20;
constexpr std::uint64_t PICTURES = 90;
constexpr auto WAIT = 30s;
constexpr const char* CODE = "314159";
constexpr const char* ONE_MONITOR = R"(
adapter description="Bench GPU" luid=0x42:0
output name="\\\\.\\DISPLAY1" width=1920 height=1080
)";

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// A new folder under /tmp, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lm-session-memory-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One byte each way between the host side and the device process.
bool put_byte(int fd, char c) { return ::write(fd, &c, 1) == 1; }
bool get_byte(int fd, char& c) { return ::read(fd, &c, 1) == 1; }

// The device process: pairs, then runs SESSIONS sessions, each after a go from the host side,
// writing 'd' after each and 'x' on a failure. Ends with _exit.
[[noreturn]] void run_device(std::uint16_t port, int go, int done) {
  const auto host = *test_device::socket_address("127.0.0.1", port);
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "device: %s\n", why.c_str());
    put_byte(done, 'x');
    ::_exit(1);
  };
  test_device::SecureClient device(test_device::DeviceIdentity::generate("Bench Tab"));
  {
    auto peer = test_device::connect_control(host);
    if (!peer) fail("cannot connect");
    test_device::ConnectOptions pairing;
    pairing.method = protocol::PairingMethod::Code;
    pairing.code = transport::PairingCode::parse(CODE);
    auto paired = device.connect(std::move(peer->channel), pairing);
    if (!paired || paired->status.status != protocol::AuthStatusCode::Accepted) fail("pairing failed");
  }
  put_byte(done, 'p');
  for (std::size_t s = 0; s < SESSIONS; ++s) {
    char c = 0;
    if (!get_byte(go, c) || c != 'g') ::_exit(0);
    auto peer = test_device::connect_control(host);
    if (!peer) fail("cannot connect");
    auto session = device.connect(std::move(peer->channel), test_device::ConnectOptions{});
    if (!session || session->status.status != protocol::AuthStatusCode::Accepted) fail("not accepted");
    protocol::Hello hello;
    hello.display.width = WIDTH;
    hello.display.height = HEIGHT;
    hello.display.refresh_mhz = 60000;
    hello.display.decoders = protocol::DecoderSet::of(protocol::VideoCodec::h264);
    if (!session->control->send(hello)) fail("cannot send Hello");
    std::optional<protocol::Accept> accept;
    for (int i = 0; i < 16 && !accept; ++i) {
      auto got = session->control->recv(10s);
      if (!got || !*got) fail("no Accept");
      if (auto* a = std::get_if<protocol::Accept>(&**got)) accept = *a;
    }
    if (!accept) fail("no Accept");
    sockaddr_storage video = host;
    reinterpret_cast<sockaddr_in&>(video).sin_port = htons(accept->video_port);
    auto udp = test_device::DeviceUdp::create(video);
    if (!udp) fail("no UDP socket");
    std::shared_ptr<transport::DatagramTransport> link(session->seal_datagrams(std::move(*udp)));
    test_device::VideoReceiverConfig config;
    config.epoch = accept->epoch;
    test_device::VideoReceiver receiver(link, config, Clock::now());
    auto decoder = test_device::VideoDecoder::create(accept->codec);
    if (!decoder) fail("no decoder");
    std::uint64_t taken = 0;
    std::uint64_t pictures = 0;
    const auto deadline = Clock::now() + WAIT;
    while (pictures < PICTURES && Clock::now() < deadline) {
      if (!receiver.poll(Clock::now(), 10ms)) break;
      const auto& frames = receiver.frames();
      const auto fresh =
          static_cast<std::size_t>(std::min<std::uint64_t>(receiver.stats().frames_completed - taken, frames.size()));
      for (std::size_t i = frames.size() - fresh; i < frames.size(); ++i) {
        if (auto out = decoder->decode(frames[i].bytes)) pictures += out->size();
      }
      taken = receiver.stats().frames_completed;
    }
    if (pictures < PICTURES) fail(fmt::format("only {} pictures", pictures));
    (void)session->control->send(protocol::Goodbye{protocol::GoodbyeReason::Ended});
    bool hung_up = false;
    while (!hung_up && Clock::now() < deadline) hung_up = !session->control->recv(100ms).has_value();
    if (!hung_up) fail("the host did not hang up");
    put_byte(done, 'd');
  }
  ::_exit(0);
}

// The host's log lines, counted by what they say.
class HostLines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  // Waits until `count` lines match `pattern`; the last of them, or none.
  std::optional<std::string> wait_for(const std::regex& pattern, std::size_t count) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, WAIT, [&] {
      std::size_t n = 0;
      for (const std::string& l : lines_) {
        if (std::regex_search(l, pattern) && ++n == count) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

cli::ServeArgs serve_args(const std::filesystem::path& root) {
  const std::vector<std::string> line{"lumaro-cast",    "serve",         "--source",       "test-pattern",
                                      "--codec",        "h264",          "--listen",       "127.0.0.1:0",
                                      "--mux-listen",   "off",           "--discovery",    "off",
                                      "--usb",          "off",           "--pairing-code", CODE,
                                      "--keys-file",    (root / "host-keys.bin").string(),
                                      "--metrics-dir",  (root / "metrics").string()};
  auto parsed = cli::validate_cli(line);
  if (!parsed) throw std::runtime_error("the serve options do not parse");
  return std::get<cli::ServeArgs>(parsed->command);
}

// The bytes malloc has handed out and not had back, in its arenas and in mappings of their own.
std::uint64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The highest resident memory and heap in use while it runs, read every SAMPLE_EVERY.
class Sampler {
 public:
  Sampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            {
              std::lock_guard lock(mutex_);
              rss_ = std::max(rss_, status_bytes("VmRSS"));
              heap_ = std::max(heap_, heap_in_use());
            }
            std::this_thread::sleep_for(SAMPLE_EVERY);
          }
        }) {}
  std::uint64_t highest_rss() const {
    std::lock_guard lock(mutex_);
    return rss_;
  }
  std::uint64_t highest_heap() const {
    std::lock_guard lock(mutex_);
    return heap_;
  }

 private:
  static constexpr auto SAMPLE_EVERY = 5ms;
  mutable std::mutex mutex_;
  std::uint64_t rss_ = 0;
  std::uint64_t heap_ = 0;
  std::jthread thread_;
};

// What one session's pictures need at WIDTH x HEIGHT: the test pattern's picture and its two
// textures (BGRA), and the encoder's input surfaces (NV12).
std::uint64_t session_pictures() {
  const std::uint64_t bgra = std::uint64_t{WIDTH} * HEIGHT * 4;
  const std::uint64_t nv12 = std::uint64_t{WIDTH} * HEIGHT * 3 / 2;
  return 3 * bgra + encode::SESSION_SURFACES * nv12;
}

void BM_SessionsOneAfterAnother(benchmark::State& state) {
  for (auto _ : state) {
    int go[2], done[2];
    int port_pipe[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0 || ::pipe2(port_pipe, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    // The device is forked before the host starts any thread.
    const pid_t child = ::fork();
    if (child < 0) {
      state.SkipWithError("fork");
      return;
    }
    if (child == 0) {
      std::uint16_t port = 0;
      if (::read(port_pipe[0], &port, sizeof port) != sizeof port) ::_exit(1);
      run_device(port, go[0], done[1]);
    }
    ::close(go[0]);
    ::close(done[1]);
    ::close(port_pipe[0]);

    ScratchFolder root;
    ::setenv("LM_USER_KEY_DIR", (root.path() / "user-key").c_str(), 1);
    ::setenv("LUMARO_VAAPI", "0", 1);
    auto computer = platform::sim::load_scenario(ONE_MONITOR);
    if (!computer) {
      state.SkipWithError(computer.error().text().c_str());
      return;
    }
    platform::sim::SimComputer::install(*computer);
    platform::media_foundation::linux::install_libavcodec_encoders();

    HostLines host_lines;
    HostLines runner_lines;
    serve::set_host_log_hook([&](std::string_view line) { host_lines.add(line); });
    console_serve::ServeConsole console;
    console.err = [&](std::string_view line) { runner_lines.add(line); };
    console.host_name = "Bench PC";
    console.dns_sd = [] { return std::shared_ptr<dns_sd::DnsSd>(); };
    console.environment = [](std::string_view) { return std::optional<std::string>(); };
    std::atomic<bool> stop{false};
    std::optional<console_serve::CommandResult> result;
    const cli::ServeArgs args = serve_args(root.path());
    std::thread run([&] { result = console_serve::run_serve_command(args, stop, serve::ServeEnvironment{}, console); });

    std::string error;
    struct Figures {
      std::uint64_t rss_after = 0;     // once the session had ended
      std::uint64_t highest_rss = 0;   // while it ran
      std::uint64_t highest_heap = 0;  // while it ran
    };
    std::vector<Figures> sessions;
    std::uint64_t rss_idle = 0;
    std::uint64_t heap_idle = 0;
    const auto listening = runner_lines.wait_for(std::regex(R"(^host: listening on 127\.0\.0\.1:\d+ \(network)"), 1);
    if (!listening) {
      error = "the host did not start listening";
    } else {
      std::smatch m;
      std::regex_search(*listening, m, std::regex(R"(:(\d+) )"));
      const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
      char c = 0;
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port || !get_byte(done[0], c) || c != 'p') {
        error = "the device did not pair";
      }
      rss_idle = status_bytes("VmRSS");
      heap_idle = heap_in_use();
      const std::regex written(R"(^session \d+: report written to )");
      for (std::size_t s = 1; s <= SESSIONS && error.empty(); ++s) {
        Figures figures;
        {
          Sampler sampler;
          if (!put_byte(go[1], 'g')) {
            error = "the device is gone";
            break;
          }
          if (!get_byte(done[0], c) || c != 'd') {
            error = fmt::format("session {} failed at the device", s);
            break;
          }
          if (!host_lines.wait_for(written, s)) {
            error = fmt::format("session {} wrote no report", s);
            break;
          }
          figures.highest_rss = sampler.highest_rss();
          figures.highest_heap = sampler.highest_heap();
        }
        // The device saw the hang-up; the session's thread gets a moment to let go of the client.
        std::this_thread::sleep_for(200ms);
        figures.rss_after = status_bytes("VmRSS");
        sessions.push_back(figures);
      }
    }
    ::close(go[1]);
    stop.store(true);
    run.join();
    serve::set_host_log_hook({});
    platform::media_foundation::install_transform_catalog(nullptr);
    platform::sim::SimComputer::install(nullptr);
    ::close(done[0]);
    ::close(port_pipe[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    if (!result || !result->has_value()) {
      state.SkipWithError("the host failed");
      return;
    }
    std::uint64_t heap = 0;
    for (const Figures& f : sessions) heap = std::max(heap, f.highest_heap - std::min(f.highest_heap, heap_idle));
    const Figures& last = sessions.back();
    state.counters["rss_idle_MiB"] = mib(rss_idle);
    state.counters["rss_after_1_MiB"] = mib(sessions[0].rss_after);
    state.counters["rss_after_2_MiB"] = mib(sessions[1].rss_after);
    state.counters[fmt::format("rss_after_{}_MiB", SESSIONS)] = mib(last.rss_after);
    state.counters["growth_2_to_last_MiB"] = mib(last.rss_after) - mib(sessions[1].rss_after);
    state.counters["rss_in_last_session_MiB"] = mib(last.highest_rss);
    state.counters["session_heap_MiB"] = mib(heap);
    state.counters["session_pictures_MiB"] = mib(session_pictures());
    state.counters["in_session_over_heap"] = static_cast<double>(last.highest_rss) / static_cast<double>(heap);
    state.counters["after_over_heap"] = static_cast<double>(last.rss_after) / static_cast<double>(heap);
    std::fprintf(stderr, "session: resident after, highest resident while it ran, highest heap in use (MiB)\n");
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      std::fprintf(stderr, "%4zu: %7.1f %7.1f %7.1f\n", i + 1, mib(sessions[i].rss_after), mib(sessions[i].highest_rss),
                   mib(sessions[i].highest_heap));
    }
  }
}
BENCHMARK(BM_SessionsOneAfterAnother)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
