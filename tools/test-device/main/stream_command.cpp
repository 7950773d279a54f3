// stream: Hello, Accept, then the video path as the device app runs it (reassembly, parity,
// NACKs, keyframe requests, receiver and display reports through VideoReceiver), decoding every
// frame, until the time or picture limit; then Goodbye. A control thread reads what the host
// sends meanwhile, so that its Goodbye or a lost connection ends the session early and the
// asked-for tap and pen stroke go out once the host says its input is on.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "device_commands.h"
#include "lumaro/base/thread.h"
#include "lumaro/test_device/picture_files.h"
#include "lumaro/test_device/video_decoder.h"
#include "lumaro/test_device/video_receiver.h"
#include "secure_connection.h"

namespace lumaro::test_device {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto ANSWER_TIMEOUT = 10s;       // for the Hello's answer
// An idle recv returns empty after this long, so it is also the longest that ControlReader::stop
// normally waits for a quiet link.
constexpr auto CONTROL_SLICE = 50ms;       // how often the control thread looks at its stop flag
constexpr auto VIDEO_WAIT = 10ms;          // each wait for datagrams
constexpr auto HANG_UP_WAIT = 2s;          // after Goodbye, for the host to close
constexpr std::size_t MAX_SKIPPED = 16;    // messages before the Hello's answer

std::string_view goodbye_text(protocol::GoodbyeReason reason) {
  switch (reason) {
    case protocol::GoodbyeReason::Ended: return "ended";
    case protocol::GoodbyeReason::HostFailed: return "the host failed";
    case protocol::GoodbyeReason::DeviceTimedOut: return "the device timed out";
    case protocol::GoodbyeReason::Other: return "other";
  }
  return "unknown";
}

// With no codec named, each one is probed by creating a decoder and dropping it at once. The
// result can be empty, which run_stream refuses before it sends Hello.
protocol::DecoderSet decoders_for(const std::optional<protocol::VideoCodec>& codec) {
  if (codec) return protocol::DecoderSet::of(*codec);
  protocol::DecoderSet set;
  for (auto c : {protocol::VideoCodec::h264, protocol::VideoCodec::hevc, protocol::VideoCodec::av1}) {
    if (VideoDecoder::create(c)) set.insert(c);
  }
  return set;
}

// Reads the host's control messages on its own thread until stopped.
class ControlReader {
 public:
  // The thread keeps references to this object and to the transport, so the transport must outlive
  // the reader.
  explicit ControlReader(transport::ControlTransport& control)
      : thread_([this, &control](std::stop_token stop) { run(control, stop); }) {}
  ~ControlReader() { stop(); }

  // Can be called twice: after the first join the thread is no longer joinable. run_stream calls
  // it by hand, and the destructor covers the rest.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool host_said_goodbye() const { return goodbye_.load(); }
  // The reason of the host's Goodbye (valid once host_said_goodbye).
  protocol::GoodbyeReason goodbye_reason() const { return reason_.load(); }
  bool closed() const { return closed_.load(); }
  // The streaming loop's exit test. The two flags stay apart because a Goodbye carries a reason to
  // judge, while a bare close counts as a loss.
  bool ended() const { return goodbye_.load() || closed_.load(); }
  // The host's last InputStatus said its input is on.
  bool input_on() const { return input_on_.load(); }

 private:
  // Goes on reading after a Goodbye, so that the close that follows is still noticed. Only a stop
  // request or a failed recv ends it.
  void run(transport::ControlTransport& control, const std::stop_token& stop) {
    base::set_current_thread_name("control");
    while (!stop.stop_requested()) {
      auto got = control.recv(CONTROL_SLICE);
      if (!got) {
        // Any recv error counts as the connection being closed; the error's text is dropped.
        closed_.store(true);
        return;
      }
      // Success with nothing inside means that the slice ran out, so go back and look at the stop
      // flag.
      if (!*got) continue;
      if (const auto* goodbye = std::get_if<protocol::Goodbye>(&**got)) {
        // The reason is stored before the flag. In the other order, another thread could see the
        // flag set and still read the initial Ended.
        reason_.store(goodbye->reason);
        goodbye_.store(true);
      }
      // The latest status wins, so a host that turns its input off again also clears the flag.
      if (const auto* status = std::get_if<protocol::InputStatus>(&**got)) input_on_.store(status->input_on);
    }
  }

  std::atomic<protocol::GoodbyeReason> reason_{protocol::GoodbyeReason::Ended};
  std::atomic<bool> goodbye_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> input_on_{false};
  std::jthread thread_;  // last: starts after the flags exist
};

// What the session took in, written out as it goes.
class PictureSink {
 public:
  // Both arguments are held by reference and must outlive the sink.
  PictureSink(const StreamCommand& command, const base::Logger& log) : command_(command), log_(log) {}

  // To be called before the first take. With neither output asked for it does nothing and
  // succeeds.
  std::expected<void, base::TextError> open() {
    if (command_.png_dir) {
      std::error_code ec;
      // A directory that already exists is no error here; only a real failure sets ec.
      std::filesystem::create_directories(*command_.png_dir, ec);
      if (ec) {
        return std::unexpected(
            base::TextError{fmt::format("cannot make {}: {}", command_.png_dir->string(), ec.message())});
      }
    }
    if (command_.raw_file) {
      raw_.open(*command_.raw_file, std::ios::binary | std::ios::trunc);
      if (!raw_) return std::unexpected(base::TextError{fmt::format("cannot write {}", command_.raw_file->string())});
    }
    return {};
  }

  // The count goes up first, so pictures_ is the picture's number starting from 1, as used in the
  // PNG names. Width and height follow the latest picture, so the summary shows the last size
  // seen.
  void take(const DecodedPicture& picture) {
    ++pictures_;
    keyframes_ += picture.keyframe ? 1 : 0;
    width_ = picture.width;
    height_ = picture.height;
    if (raw_) {
      const base::Bytes planes = picture_i420(picture);
      raw_.write(reinterpret_cast<const char*>(planes.data()), static_cast<std::streamsize>(planes.size()));
    }
    // With png_every at 30, pictures 1, 31 and 61 are written, since 0, 30 and 60 divide evenly.
    // The command line refuses 0, which would divide by zero here.
    if (command_.png_dir && (pictures_ - 1) % command_.png_every == 0) {
      const auto file = *command_.png_dir / fmt::format("frame-{:05}.png", pictures_);
      const base::Bytes png = encode_png(picture.width, picture.height, picture_rgb(picture));
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
      // A PNG that cannot be written is only logged. It does not end the session or change the
      // exit status, unlike a failed raw file.
      if (!out) log_.log("lumaro-test-device: cannot write {}", file.string());
    }
  }

  // The state of a stream that was never opened says nothing, so it counts only when a raw file
  // was asked for. Error bits stay set, so one look at the end finds a write that failed earlier.
  bool healthy() const { return !raw_.is_open() || raw_.good(); }
  std::uint64_t pictures() const { return pictures_; }
  std::uint64_t keyframes() const { return keyframes_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  const StreamCommand& command_;
  const base::Logger& log_;
  std::ofstream raw_;
  std::uint64_t pictures_ = 0;
  std::uint64_t keyframes_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The Hello's answer: Accept, or the exit status after saying why not.
std::expected<protocol::Accept, int> await_accept(transport::ControlTransport& control, const base::Logger& log) {
  // Other messages may come before the answer and are dropped. Each recv gets the full timeout
  // again, so a host that keeps sending something else can hold this for up to 16 x 10 s = 160 s.
  for (std::size_t i = 0; i < MAX_SKIPPED; ++i) {
    auto got = control.recv(ANSWER_TIMEOUT);
    if (!got) {
      log.log("lumaro-test-device: no answer to Hello: {}", got.error());
      return std::unexpected(EXIT_FAILED);
    }
    if (!*got) {
      log.line("lumaro-test-device: no answer to Hello in time");
      return std::unexpected(EXIT_FAILED);
    }
    if (const auto* accept = std::get_if<protocol::Accept>(&**got)) return *accept;
    if (const auto* reject = std::get_if<protocol::Reject>(&**got)) {
      log.log("rejected: {}", protocol::reject_reason_name(reject->reason));
      return std::unexpected(EXIT_FAILED);
    }
    if (std::holds_alternative<protocol::Goodbye>(**got)) {
      log.line("lumaro-test-device: the host said Goodbye instead of answering Hello");
      return std::unexpected(EXIT_FAILED);
    }
  }
  log.line("lumaro-test-device: the host did not answer Hello");
  return std::unexpected(EXIT_FAILED);
}

std::expected<std::unique_ptr<transport::DatagramTransport>, int> video_link(const StreamCommand& command,
                                                                              SecureConnection& connection,
                                                                              std::uint16_t video_port,
                                                                              const base::Logger& log) {
  // The datagram half is moved out of the link, so this works once per connection. The MuxPeer
  // itself stays in the connection, which must live as long as the video does.
  if (connection.mux) return std::move(connection.mux->datagrams);
  auto udp = DeviceUdp::create(*socket_address(command.host.host, video_port));
  if (!udp) {
    log.log("lumaro-test-device: cannot open the video socket: {}", udp.error());
    return std::unexpected(EXIT_FAILED);
  }
  return std::unique_ptr<transport::DatagramTransport>(std::move(*udp));
}

// The tap and the pen stroke of the command, at `time_us` on the device's clock; true when sent.
bool send_input(const StreamCommand& command, transport::ControlTransport& control, std::uint64_t time_us,
                const base::Logger& log) {
  // Tap and stroke are independent and either may be absent. The tap goes first, and if it cannot
  // be sent the stroke is not tried.
  if (const auto& at = command.tap) {
    protocol::TouchFrame frame;
    // Down and up travel in one frame and nothing sleeps between them; the 50 ms hold exists only
    // in the time stamps. With time_us at 2,000,000 the lift is stamped 2,050,000.
    frame.samples.push_back({time_us, {{0, protocol::TouchPhase::down, at->x, at->y, 0}}});
    frame.samples.push_back({time_us + 50'000, {{0, protocol::TouchPhase::up, at->x, at->y, 0}}});
    if (auto sent = control.send(frame); !sent) {
      log.log("lumaro-test-device: cannot send the tap: {}", sent.error());
      return false;
    }
    fmt::print("tapped at ({}, {})\n", at->x, at->y);
  }
  if (const auto& stroke = command.pen_stroke) {
    const auto [from, to] = *stroke;
    // Builds one pen sample at an offset from time_us, so that the list below reads as a timeline.
    const auto sample = [&](std::uint64_t offset_us, protocol::PenPhase phase, ScaledPoint p, std::uint16_t pressure) {
      protocol::PenSample s;
      s.time_us = time_us + offset_us;
      s.phase = phase;
      s.x = p.x;
      s.y = p.y;
      s.pressure = pressure;
      return s;
    };
    protocol::PenFrame frame;
    // The samples are 10 ms apart, 40 ms in all, and must stay in this order to form a complete
    // stroke. Pressure is nonzero only while the pen touches, at down and move.
    frame.samples = {sample(0, protocol::PenPhase::hover, from, 0), sample(10'000, protocol::PenPhase::down, from, 30000),
                     sample(20'000, protocol::PenPhase::move, to, 30000), sample(30'000, protocol::PenPhase::up, to, 0),
                     sample(40'000, protocol::PenPhase::leave, to, 0)};
    if (auto sent = control.send(frame); !sent) {
      log.log("lumaro-test-device: cannot send the pen stroke: {}", sent.error());
      return false;
    }
    fmt::print("drew a pen stroke from ({}, {}) to ({}, {})\n", from.x, from.y, to.x, to.y);
  }
  // Output to a pipe is buffered in blocks, so without this a program reading along would see
  // these lines only much later.
  std::fflush(stdout);
  return true;
}

}  // namespace

// Up to the start of the ControlReader, each failure returns at once. After that, failures set a
// flag and fall through to the shared ending, so that the decoder is flushed, the reader stopped
// and the summary printed.
int run_stream(const StreamCommand& command, const base::Logger& log) {
  auto client = open_client(command.identity, log);
  if (!client) return client.error();
  auto connection = connect_secure(command.host, *client, ConnectOptions{}, log);
  if (!connection) return connection.error();
  SecureSession& session = connection->session;
  // connect_secure also succeeds when the host turned the device down, so the verdict has to be
  // checked here before anything is sent.
  if (session.status.status != protocol::AuthStatusCode::Accepted) {
    log.log("lumaro-test-device: not let in: {}", protocol::auth_status_name(session.status.status));
    return EXIT_FAILED;
  }
  transport::ControlTransport& control = *session.control;

  protocol::Hello hello;
  hello.display.width = command.panel_width;
  hello.display.height = command.panel_height;
  hello.display.refresh_mhz = command.refresh_mhz;
  hello.display.decoders = decoders_for(command.codec);
  if (hello.display.decoders.empty()) {
    log.line("lumaro-test-device: this build decodes none of the codecs asked for");
    return EXIT_FAILED;
  }
  if (auto sent = control.send(hello); !sent) {
    log.log("lumaro-test-device: cannot send Hello: {}", sent.error());
    return EXIT_FAILED;
  }
  auto accept = await_accept(control, log);
  if (!accept) return accept.error();
  // The rate is in thousandths of a frame per second: 59940 prints as 59.94.
  fmt::print("accepted: {} {}x{} at {:g} fps\n", codec_text(accept->codec), accept->stream_width,
             accept->stream_height, accept->frame_rate_mhz / 1000.0);
  std::fflush(stdout);

  auto decoder = VideoDecoder::create(accept->codec);
  if (!decoder) {
    log.log("lumaro-test-device: {}", decoder.error());
    return EXIT_FAILED;
  }
  PictureSink sink(command, log);
  if (auto opened = sink.open(); !opened) {
    log.log("lumaro-test-device: {}", opened.error());
    return EXIT_FAILED;
  }
  auto link = video_link(command, *connection, accept->video_port, log);
  if (!link) return link.error();
  // The session wraps the bare link, and from here on the receiver sees only the wrapper.
  std::shared_ptr<transport::DatagramTransport> video(session.seal_datagrams(std::move(*link)));
  VideoReceiverConfig config;
  config.epoch = accept->epoch;
  config.kept_frames = 256;
  // The zero point for the receiver, the deadline and the time stamps of the input. Connecting and
  // waiting for Accept do not use up the asked-for time.
  const auto start = Clock::now();
  VideoReceiver receiver(video, config, start);
  // Must come after await_accept, which reads the same transport on this thread; started earlier,
  // the reader could swallow the Accept.
  ControlReader reader(control);

  std::uint64_t decode_errors = 0;
  std::uint64_t taken = 0;
  bool failed = false;
  // Cleared at the first attempt, so the input goes out at most once. If it is still set after the
  // loop, the host's input was never seen on.
  bool input_due = command.tap || command.pen_stroke;
  // A frame that fails to decode is counted and the stream goes on; the errors show up in the
  // summary but do not fail the run by themselves.
  auto decode = [&](std::expected<std::vector<DecodedPicture>, base::TextError> out) {
    if (!out) {
      ++decode_errors;
      return;
    }
    for (const auto& picture : *out) sink.take(picture);
  };
  const auto deadline = start + std::chrono::milliseconds(command.milliseconds);
  // The picture limit is tested between rounds. One round may decode several frames and the flush
  // may add more, so the total can end up above the limit.
  while (!reader.ended() && (!command.frames || sink.pictures() < *command.frames)) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (input_due && reader.input_on()) {
      input_due = false;
      const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
      if (!send_input(command, control, static_cast<std::uint64_t>(since), log)) {
        failed = true;
        break;
      }
    }
    // Waits at most about VIDEO_WAIT for datagrams, which lets the loop look at the deadline, the
    // limit and the reader's flags again even when no video arrives.
    if (auto polled = receiver.poll(now, VIDEO_WAIT); !polled) {
      log.log("lumaro-test-device: the video link failed: {}", polled.error());
      failed = true;
      break;
    }
    // The frames completed since the last look are the newest ones kept.
    const auto& frames = receiver.frames();
    // With 12 frames completed, 9 taken and 12 kept, fresh is 3 and the loop decodes indexes 9 to
    // 11. The minimum stops the start index from wrapping below zero when more frames completed
    // than are still kept.
    const std::size_t fresh =
        static_cast<std::size_t>(std::min<std::uint64_t>(receiver.stats().frames_completed - taken, frames.size()));
    for (std::size_t i = frames.size() - fresh; i < frames.size(); ++i) decode(decoder->decode(frames[i].bytes));
    taken = receiver.stats().frames_completed;
  }
  // Fetches pictures the decoder still holds back; they count towards the total and reach the
  // files like the others.
  decode(decoder->flush());
  // Skipped after an earlier failure, which has already been logged and explains why the input did
  // not go out.
  if (input_due && !failed) {
    log.line("lumaro-test-device: the host never said its input is on; no input was sent");
    failed = true;
  }

  // Asked before closed(), because a host that says Goodbye and then hangs up sets both flags, and
  // that is a normal end rather than a lost connection.
  if (reader.host_said_goodbye()) {
    const auto reason = reader.goodbye_reason();
    fmt::print("the host said Goodbye ({})\n", goodbye_text(reason));
    failed = failed || reason != protocol::GoodbyeReason::Ended;
  } else if (reader.closed()) {
    log.line("lumaro-test-device: the control connection was lost");
    failed = true;
  } else {
    if (auto sent = control.send(protocol::Goodbye{protocol::GoodbyeReason::Ended}); !sent) {
      log.log("lumaro-test-device: cannot send Goodbye: {}", sent.error());
      failed = true;
    }
    // The reader must still be running here, since it is what notices the close. A host that does
    // not hang up in time is not counted as a failure.
    const auto wait_until = Clock::now() + HANG_UP_WAIT;
    while (!reader.closed() && Clock::now() < wait_until) std::this_thread::sleep_for(VIDEO_WAIT);
  }
  reader.stop();

  fmt::print("frames {} decoded, {} keyframes, {}x{}, {} decode errors, {} lost\n", sink.pictures(), sink.keyframes(),
             sink.width(), sink.height(), decode_errors, receiver.stats().frames_lost);
  if (!sink.healthy()) {
    // The sink is unhealthy only if the raw file was opened, so raw_file holds a value here.
    log.log("lumaro-test-device: writing {} failed", command.raw_file->string());
    failed = true;
  }
  return !failed && sink.pictures() > 0 ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace lumaro::test_device
