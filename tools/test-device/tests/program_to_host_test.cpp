// The lumaro-test-device program against the real host server over loopback, run as a
// subprocess as a person or a console host's tests run it: pair with the code the host shows
// (a wrong code first), then stream over TCP with UDP video and over an LMUX link, decoding
// real H.264 pictures and writing them as PNG and raw I420 files.
//
// The host is start_host with a platform of this test that prepares nothing and streams a short
// intra-only H.264 clip, encoded here with libavcodec, through the host's FrameSender.
#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "lumaro/base/thread.h"
#include "lumaro/host_core/engine_hooks.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/host_core/send_accept.h"
#include "lumaro/secret_store/fake_secret_store.h"
#include "lumaro/test_device/identity_file.h"
#include "lumaro/transport/frame_sender.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/pairing_window.h"
#include "lumaro/transport/udp_endpoint.h"

// Handed to posix_spawn so that the program runs with this test's environment.
extern char** environ;

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper limit for waiting on the host, both for its ports and for the end of a session. A wait
// returns as soon as its condition holds.
constexpr auto WAIT = 10s;
// The picture size of the clip. The --panel arguments and the expected output in the test repeat
// it as 320x180, so they must change together.
constexpr std::uint16_t WIDTH = 320;
constexpr std::uint16_t HEIGHT = 180;

// --- The video -----------------------------------------------------------------------------------

// Intra-only H.264 with parameter sets in every frame, so that any frame decodes on its own.
std::vector<base::Bytes> encode_clip(int frames) {
  std::vector<base::Bytes> out;
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  // An empty result tells SetUp that there is no encoder, and the test is then skipped.
  if (codec == nullptr) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = WIDTH;
  ctx->height = HEIGHT;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 60};
  ctx->framerate = {60, 1};
  // A group of one picture makes each frame a keyframe, which is what lets run_session mark them
  // all so and start a session at any point.
  ctx->gop_size = 1;
  ctx->max_b_frames = 0;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  // Has x264 write the parameter sets before each keyframe and not just once at the start. A
  // device joining at any frame then has what its decoder needs.
  av_opt_set(ctx->priv_data, "x264-params", "repeat-headers=1", 0);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = WIDTH;
  frame->height = HEIGHT;
  if (avcodec_open2(ctx, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
    // One frame in does not have to mean one packet out, so this takes packets until the encoder
    // has none ready. The bytes are copied before the unref, which may free them.
    auto drain = [&] {
      while (avcodec_receive_packet(ctx, packet) == 0) {
        out.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
    };
    for (int i = 0; i < frames; ++i) {
      // The encoder may still hold a reference to the previous picture's buffer. This gives the
      // frame a buffer of its own in that case, so that drawing does not alter a picture being
      // encoded.
      if (av_frame_make_writable(frame) != 0) break;
      for (int y = 0; y < HEIGHT; ++y) {
        std::uint8_t* row = frame->data[0] + y * frame->linesize[0];
        // A diagonal gradient that moves by 4 levels a frame, so consecutive pictures differ. The
        // cast wraps it at 256: x 300, y 0 in frame 0 gives 44.
        for (int x = 0; x < WIDTH; ++x) row[x] = static_cast<std::uint8_t>(x + y + 4 * i);
      }
      // Both chroma planes are half the size in each direction, 160x90, and 128 is neutral, so the
      // picture is grey.
      for (int p = 1; p <= 2; ++p) {
        for (int y = 0; y < HEIGHT / 2; ++y) std::fill_n(frame->data[p] + y * frame->linesize[p], WIDTH / 2, 128);
      }
      frame->pts = i;
      if (avcodec_send_frame(ctx, frame) != 0) break;
      drain();
    }
    // A null frame tells the encoder that the input has ended, and the last drain collects
    // whatever it was still holding.
    if (avcodec_send_frame(ctx, nullptr) == 0) drain();
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

// --- The host's platform -------------------------------------------------------------------------

class PanelDisplay final : public host_core::PreparedDisplay {
 public:
  // Reports the size the client asked for, as there is no real monitor behind it.
  PanelDisplay(std::uint16_t width, std::uint16_t height) : width_(width), height_(height) {}
  std::uint16_t width() const override { return width_; }
  std::uint16_t height() const override { return height_; }

 private:
  std::uint16_t width_;
  std::uint16_t height_;
};

// What a finished session leaves for the test's thread to check, written once at the end of
// run_session.
struct SessionRecord {
  bool device_said_goodbye = false;
  std::uint64_t frames_sent = 0;
  std::uint64_t receiver_reports = 0;
};

// Streams the clip, over and over, at the Accept's frame rate until the device says Goodbye.
class ClipPlatform final : public host_core::HostPlatform {
 public:
  // Keeps a reference and not a copy, so the clip may be filled after construction but must
  // outlive the platform and must not change during a session.
  explicit ClipPlatform(const std::vector<base::Bytes>& clip) : clip_(clip) {}

  std::size_t max_sessions() const override { return 1; }
  host_core::PrepareOutcome prepare_display(const host_core::DisplayRequest& request, const host_core::SecuredClient&,
                                            const host_core::StopFlag&) override {
    return host_core::PrepareOutcome::prepared(
        std::make_unique<PanelDisplay>(request.stream_width, request.stream_height));
  }
  void release_kept_monitors() override {}

  // Sends the Accept, then works with three threads: this one sends frames at the agreed rate, one
  // polls the receiver's feedback, and one waits for control messages. Any of them can set the
  // done flag, and the others notice it on their next pass. When both helpers have been joined,
  // the result is recorded and waiting tests are woken.
  host_core::SessionOutcome run_session(host_core::ClientSession& session) override {
    host_core::SecuredClient& client = session.client;
    const protocol::VideoCodec codecs[] = {protocol::VideoCodec::h264};
    host_core::AcceptOffer offer;
    offer.codecs = codecs;
    // The Accept and the FrameSender must carry the same epoch, so both take it from here.
    const std::uint32_t epoch = 0x5eed;
    auto accept = host_core::send_accept(*client.control, session.hello, session.display->width(),
                                         session.display->height(), session.setting, client.video_port, epoch, offer);
    // Returning here is simple because no thread has been started yet.
    if (!accept) return host_core::SessionOutcome::session_error(accept.error().text());

    const auto start = std::chrono::steady_clock::now();
    // Moves the datagram side out of the client; the control side stays there for the thread
    // below.
    std::shared_ptr<transport::DatagramTransport> sink(std::move(client.datagrams));
    transport::FrameSender sender(sink, epoch, start, transport::SenderConfig{});
    std::atomic<bool> done{false};
    std::atomic<bool> goodbye{false};
    std::thread feedback([&] {
      base::set_current_thread_name("feedback");
      while (!done.load()) {
        // The 20 ms limit bounds how long the thread takes to notice that the session is over. A
        // failed poll ends the session for the other threads too.
        if (!sender.poll_feedback(20ms)) done.store(true);
      }
    });
    std::thread control([&] {
      base::set_current_thread_name("input");
      while (!done.load()) {
        auto got = client.control->recv(20ms);
        // There are three outcomes: an error ends the session without a Goodbye, a Goodbye message
        // ends it with one, and an empty result means that nothing came within 20 ms. Since an
        // error leaves got without a value, has_value tells the first two apart.
        if (!got || (*got && std::holds_alternative<protocol::Goodbye>(**got))) {
          goodbye.store(got.has_value());
          done.store(true);
        }
      }
    });
    // The rate is in thousandths of a hertz, so the period in nanoseconds is 10^12 divided by it:
    // 60000 gives 16'666'666 ns.
    const auto interval = std::chrono::nanoseconds(1'000'000'000'000LL / accept->frame_rate_mhz);
    transport::SendStats stats;
    for (std::uint64_t n = 0; !done.load() && !session.stop.is_set(); ++n) {
      transport::EncodedFrame frame;
      // Starts over at the end of the clip: with 30 frames, frame 30 is picture 0 again.
      frame.bytes = clip_[n % clip_.size()];
      frame.keyframe = true;
      // Time stamps come from the clock and not from the frame number, because sleeping a full
      // interval after each send makes the real rate a little lower than the nominal one.
      frame.pts_us = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
      if (!sender.send_frame(std::move(frame), start, stats)) break;
      std::this_thread::sleep_for(interval);
    }
    // The loop may also have ended by the host's stop flag or a failed send, where done is not set
    // yet. Without this line the joins below would wait for a device that may still be connected.
    done.store(true);
    // Both threads use the sender, the flags and the client by reference, so they must end before
    // the report is taken and this function returns.
    feedback.join();
    control.join();
    const auto report = sender.report(std::chrono::steady_clock::now());
    {
      std::lock_guard lock(mutex_);
      records_.push_back({goodbye.load(), report.frames, report.rate.reports});
    }
    changed_.notify_all();
    return host_core::SessionOutcome::ended();
  }

  // Counts sessions from 1 in the order they finished. The condition is checked before waiting, so
  // a session that ended earlier is found at once; nullopt means it did not finish within WAIT.
  std::optional<SessionRecord> wait_for_session(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, WAIT, [&] { return records_.size() >= n; })) return std::nullopt;
    return records_[n - 1];
  }

 private:
  const std::vector<base::Bytes>& clip_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SessionRecord> records_;
};

class ClipStarter final : public host_core::PlatformStarter {
 public:
  explicit ClipStarter(ClipPlatform& platform) : platform_(platform) {}
  // Offers H.264 alone, the one codec the clip exists in.
  std::expected<host_core::StartedPlatform, host_core::PlatformStartError> serve_entry(bool) override {
    return host_core::StartedPlatform{std::make_unique<Forward>(platform_), {protocol::VideoCodec::h264}};
  }

 private:
  // The server owns its platform; this one forwards to the test's.
  struct Forward final : host_core::HostPlatform {
    // Holds a reference, so the records stay with the test's platform after the server has
    // destroyed this object.
    explicit Forward(ClipPlatform& p) : p(p) {}
    std::size_t max_sessions() const override { return p.max_sessions(); }
    host_core::PrepareOutcome prepare_display(const host_core::DisplayRequest& r, const host_core::SecuredClient& c,
                                              const host_core::StopFlag& s) override {
      return p.prepare_display(r, c, s);
    }
    host_core::SessionOutcome run_session(host_core::ClientSession& s) override { return p.run_session(s); }
    void release_kept_monitors() override {}
    ClipPlatform& p;
  };
  ClipPlatform& platform_;
};

// Catches the listeners' ports through the advertisement seam.
class Ports final : public host_core::HostServices {
 public:
  // The listeners are opened on port 0, so the kernel picks the numbers and this call is where the
  // test learns them. It runs on the host's side, hence the lock and the wake-up. Nothing is
  // really advertised, so there is no handle to return.
  std::unique_ptr<host_core::ServiceHandle> advertise_host(const host_core::HostServer& server) override {
    std::lock_guard lock(mutex_);
    if (server.network) network_ = transport::socket_address_port(server.network->local);
    if (server.stream) stream_ = transport::socket_address_port(server.stream->local);
    changed_.notify_all();
    return nullptr;
  }
  std::unique_ptr<host_core::ServiceHandle> start_usb_watcher(std::shared_ptr<host_core::CableClientChannel>) override {
    return nullptr;
  }
  std::unique_ptr<host_core::ServiceHandle> start_usbmux_watcher(
      std::shared_ptr<host_core::CableClientChannel>) override {
    return nullptr;
  }
  // After a timeout a port that was not reported is still 0, so the caller has to check.
  std::pair<std::uint16_t, std::uint16_t> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, WAIT, [&] { return network_ != 0 && stream_ != 0; });
    return {network_, stream_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint16_t network_ = 0;
  std::uint16_t stream_ = 0;
};

// --- The program ---------------------------------------------------------------------------------

struct ProgramRun {
  // Stays -1 when the program could not be started or was ended by a signal; otherwise it is the
  // exit code.
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program with `args` in `dir`, its output caught in files there.
ProgramRun run_device(const fs::path& dir, std::vector<std::string> args) {
  const fs::path out = dir / "stdout.txt";
  const fs::path err = dir / "stderr.txt";
  args.insert(args.begin(), LUMARO_TEST_DEVICE_PROGRAM);
  // The pointers refer to the strings in args, so they are collected after the insert, which may
  // move those strings. argv must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files and not to pipes, so the program cannot block on a full pipe while this
  // function is waiting for it. O_TRUNC makes sure that a run shows none of the output of the one
  // before.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ProgramRun run;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  // A signal can interrupt the wait. Giving up then would leave the child running and its output
  // incomplete.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_text(out);
  run.err = read_text(err);
  return run;
}

// --- The test ------------------------------------------------------------------------------------

class ProgramToHost : public ::testing::Test {
 protected:
  // Prepares the clip, folder, keyring and pairing window, then starts the host on its own thread
  // and waits until its ports are known. The clip comes first because the sessions read it without
  // a lock.
  void SetUp() override {
    clip_ = encode_clip(30);
    // Skipping here leaves the thread unstarted and the folder unnamed, which is why TearDown
    // checks for both.
    if (clip_.empty()) GTEST_SKIP() << "libavcodec has no libx264 encoder";
    char tmpl[] = "/tmp/lm-test-device-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto keyring = transport::Keyring::open(
        std::make_unique<secret_store::FakeSecretStore>(std::make_shared<secret_store::FakeSecretStoreState>()));
    ASSERT_TRUE(keyring.has_value());
    window_ = transport::PairingWindow::create("Studio PC", 7, *keyring, transport::PairingSettings{});
    // Port 0 lets the kernel choose a free port, so test runs side by side do not collide.
    config_.network_listen = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
    config_.stream_listen = transport::ipv4_socket_address(INADDR_LOOPBACK, 0);
    // The ports reach the test through advertise_host, so advertising has to be on.
    config_.advertise = true;
    // The environment lives on this thread's stack and refers to members of the fixture, so the
    // thread must be joined before they are destroyed.
    host_ = std::thread([this] {
      host_core::HostEnvironment env(starter_, window_, waiter_);
      env.orientation = std::make_shared<host_core::FixedOrientationHooks>();
      env.log = [this](std::string_view line) {
        std::lock_guard lock(log_mutex_);
        log_ += std::string(line) + "\n";
      };
      env.services = &ports_;
      host_core::start_host(config_, env);
    });
    std::tie(control_port_, stream_port_) = ports_.wait();
    ASSERT_NE(control_port_, 0);
  }
  void TearDown() override {
    // The host is stopped first and joined next, and only then is the folder removed. Destroying a
    // std::thread that is still joinable would end the whole test program.
    if (host_.joinable()) {
      waiter_.stop();
      host_.join();
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Every run gets the same identity file, so the device keeps its key and a pairing made by one
  // run is found by the next.
  std::vector<std::string> to(std::string command, std::uint16_t port) const {
    return {std::move(command), "--host", "127.0.0.1", "--port", std::to_string(port), "--identity",
            (dir_ / "tab.id").string()};
  }
  std::string log() {
    // The host's threads may still be adding lines, so the text is copied under the lock.
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // The order matters: the platform refers to the clip and the starter to the platform, and
  // members are built in the order they are declared.
  std::vector<base::Bytes> clip_;
  fs::path dir_;
  ClipPlatform platform_{clip_};
  ClipStarter starter_{platform_};
  Ports ports_;
  host_core::HostServerConfig config_;
  host_core::EngineWaiter waiter_{200ms};
  std::shared_ptr<transport::PairingWindow> window_;
  std::thread host_;
  std::mutex log_mutex_;
  std::string log_;
  std::uint16_t control_port_ = 0;
  std::uint16_t stream_port_ = 0;
};

TEST_F(ProgramToHost, PairsWithTheShownCodeThenStreamsAndDecodesOverBothWires) {
  const fs::path identity = dir_ / "tab.id";

  // Not paired yet: the host does not let the device in.
  ProgramRun unpaired = run_device(dir_, to("stream", control_port_));
  EXPECT_EQ(unpaired.status, 1) << unpaired.out << unpaired.err;
  EXPECT_NE(unpaired.err.find("not let in"), std::string::npos) << unpaired.err;

  // A wrong code fails and stores nothing; the code shown then pairs.
  std::string wrong(window_->open().as_str());
  // Changes only the last digit, so the code stays well formed and is refused by the host and not
  // by the command line: 123456 becomes 123457, and 123459 becomes 123450.
  wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);
  auto pair = to("pair", control_port_);
  pair.insert(pair.end(), {"--code", wrong, "--name", "Bench Tab"});
  ProgramRun refused = run_device(dir_, pair);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_FALSE(refused.err.empty());
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  // The refused run has still created the identity file, so it must read well and name no host.
  auto stored = test_device::read_identity_file(identity);
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_FALSE(stored->host.has_value());

  // The list ends with --code, the code, --name and the name, so the code is third from the end.
  // It is replaced by the one the window shows now.
  pair[pair.size() - 3] = std::string(window_->open().as_str());
  ProgramRun paired = run_device(dir_, pair);
  ASSERT_EQ(paired.status, 0) << paired.out << paired.err << log();
  const transport::PublicKey host_key = window_->keyring().public_key();
  EXPECT_EQ(paired.out, "paired with host " + transport::key_fingerprint(host_key) + "\n");
  stored = test_device::read_identity_file(identity);
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  // Both sides must remember the pairing: the device's file holds the host's key, and the host's
  // keyring below finds the device's.
  EXPECT_EQ(stored->host, host_key);
  EXPECT_TRUE(window_->keyring().find_peer(stored->identity.keys.public_key));

  // Over TCP with UDP video, writing the pictures.
  const std::regex summary(R"(frames (\d+) decoded, (\d+) keyframes, 320x180, 0 decode errors, \d+ lost\n)");
  auto stream = to("stream", control_port_);
  // The frame count is meant to end the run, with the 60 seconds as an upper limit. A picture is
  // written as PNG every 10 frames, while the raw file takes them all.
  stream.insert(stream.end(), {"--panel", "320x180", "--codec", "h264", "--frames", "20", "--seconds", "60",
                               "--png-dir", (dir_ / "png").string(), "--png-every", "10", "--raw",
                               (dir_ / "video.i420").string()});
  ProgramRun tcp = run_device(dir_, stream);
  ASSERT_EQ(tcp.status, 0) << tcp.out << tcp.err << log();
  EXPECT_TRUE(tcp.out.starts_with("accepted: h264 320x180 at 60 fps\n")) << tcp.out;
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(tcp.out, counts, summary)) << tcp.out;
  const std::uint64_t decoded = std::stoull(counts[1]);
  // At least and not exactly, since more pictures may be decoded before the program stops. The
  // later checks therefore use the printed count.
  EXPECT_GE(decoded, 20u);
  EXPECT_EQ(std::stoull(counts[2]), decoded);  // the clip is intra-only
  // An I420 picture takes one and a half bytes per pixel, here 320 * 180 * 3 / 2 = 86400 bytes, so
  // 20 pictures make 1'728'000.
  EXPECT_EQ(fs::file_size(dir_ / "video.i420"), decoded * WIDTH * HEIGHT * 3 / 2);
  // Numbers start at 1, so with every 10th picture written, the first two files are 1 and 11, and
  // number 2 must be missing.
  for (const char* name : {"frame-00001.png", "frame-00011.png"}) {
    EXPECT_TRUE(read_text(dir_ / "png" / name).starts_with("\x89PNG\r\n\x1a\n")) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "png" / "frame-00002.png"));
  // The program may exit before the host has finished its session, so the record is waited for.
  auto record = platform_.wait_for_session(1);
  ASSERT_TRUE(record.has_value()) << log();
  EXPECT_TRUE(record->device_said_goodbye);
  EXPECT_GT(record->receiver_reports, 0u);  // the device's feedback reached the sender

  // Over an LMUX link.
  auto lmux = to("stream", stream_port_);
  // No codec is named this time, and the answer is still h264 because the host offers nothing
  // else. The pairing made over the other port is valid here as well.
  lmux.insert(lmux.end(), {"--lmux", "--panel", "320x180", "--frames", "10", "--seconds", "60"});
  ProgramRun over_lmux = run_device(dir_, lmux);
  ASSERT_EQ(over_lmux.status, 0) << over_lmux.out << over_lmux.err << log();
  EXPECT_TRUE(over_lmux.out.starts_with("accepted: h264 320x180 at 60 fps\n")) << over_lmux.out;
  EXPECT_TRUE(std::regex_search(over_lmux.out, summary)) << over_lmux.out;
  // The unpaired and pairing runs left no record, so this is the second session.
  record = platform_.wait_for_session(2);
  ASSERT_TRUE(record.has_value()) << log();
  EXPECT_TRUE(record->device_said_goodbye);
}

}  // namespace
}  // namespace lumaro
