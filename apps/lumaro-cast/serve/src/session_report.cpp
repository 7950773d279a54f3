/*
 * Collects what happened in one streaming session and stores it as a JSON file in the metrics
 * folder. SessionReport::fill_from takes over a PipelineOutcome, session_report_json turns the
 * report into one tree with a helper for each larger section, and write_session_report puts its
 * text on disk through a temporary file and a rename. A part that has no value is written as null,
 * so its key is still there. session_report_id stands beside this path and makes 64-bit ids by
 * hashing time, a counter and the process id with SipHash under random keys.
 */
#include "lumaro/serve/session_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "lumaro/base/private_files.h"
#include "lumaro/host_core/stream_choice.h"
#include "lumaro/transport/keys.h"

namespace lumaro::serve {

namespace {

using base::JsonValue;
using Object = JsonValue::Object;
using Array = JsonValue::Array;

// Anything that is not portrait reads as landscape, including a value added to the enumeration
// later.
std::string_view orientation_text(protocol::Orientation o) {
  return o == protocol::Orientation::portrait ? "portrait" : "landscape";
}

// Null means that no orientation was recorded, which a reader must not take for landscape.
JsonValue orientation_or_null(const std::optional<protocol::Orientation>& o) {
  return o ? JsonValue(orientation_text(*o)) : JsonValue();
}

// Null says that there is no summary, which differs from a summary whose times are 0. All figures
// except the count are in microseconds.
JsonValue latency_json(const std::optional<telemetry::LatencySummary>& s) {
  if (!s) return {};
  return Object{{"count", s->count},   {"mean_us", s->mean_us}, {"p50_us", s->p50_us},
                {"p95_us", s->p95_us}, {"p99_us", s->p99_us},   {"max_us", s->max_us}};
}

// Always an object, because the pipeline report holds this summary by value; the device's load
// below may be null.
JsonValue encoder_load_json(const host_core::FrameRateStepsSummary& s) {
  return Object{{"frame_rate_reductions", s.frame_rate_reductions},
                {"reductions_undone", s.reductions_undone},
                {"frame_rate_restores", s.frame_rate_restores},
                {"failed_restores", s.failed_restores},
                {"highest_divisor", s.highest_divisor},
                {"windows", s.windows}};
}

// An object full of zeros means a summary exists and nothing was counted; null means there is no
// summary.
JsonValue device_load_json(const std::optional<host_core::DeviceLoadSummary>& s) {
  if (!s) return {};
  return Object{{"reports", s->reports},
                {"frames_delivered", s->frames_delivered},
                {"frames_dropped", s->frames_dropped},
                {"windows", s->windows},
                {"frame_rate_reductions", s->frame_rate_reductions},
                {"reductions_undone", s->reductions_undone},
                {"frame_rate_restores", s->frame_rate_restores},
                {"failed_restores", s->failed_restores},
                {"lowest_frame_rate_millihertz", s->lowest_frame_rate_millihertz}};
}

// The encoded timeline is not among these keys: fill_from moves it out of the pipeline report, and
// session_report_json writes it at the top level.
JsonValue pipeline_json(const std::optional<host_core::PipelineReport>& p) {
  if (!p) return {};
  return Object{{"frames_captured", p->frames_captured},
                {"frames_encoded", p->frames_encoded},
                {"keyframes", p->keyframes},
                {"encoded_bytes", p->encoded_bytes},
                {"frames_without_peer", p->frames_without_peer},
                {"capture_recoveries", p->capture_recoveries},
                {"bitrate_changes", p->bitrate_changes},
                {"bitrate_change_failures", p->bitrate_change_failures},
                {"present_to_capture", latency_json(p->present_to_capture)},
                {"encode_latency", latency_json(p->encode_latency)},
                {"send_latency", latency_json(p->send_latency)},
                {"host_latency", latency_json(p->host_latency)},
                {"inside_encoder", latency_json(p->inside_encoder)},
                {"encoder_load", encoder_load_json(p->encoder_load)},
                {"device_load", device_load_json(p->device_load)}};
}

JsonValue rate_json(const transport::RateSummary& r) {
  return Object{{"start_kbps", r.start_kbps},
                {"final_kbps", r.final_kbps},
                {"lowest_kbps", r.lowest_kbps},
                {"highest_kbps", r.highest_kbps},
                {"mean_kbps", r.mean_kbps},
                {"decreases", r.decreases},
                {"increases", r.increases},
                {"frame_rate_reductions", r.frame_rate_reductions},
                {"frame_rate_restores", r.frame_rate_restores},
                {"frame_rate_probes", r.frame_rate_probes},
                {"failed_frame_rate_probes", r.failed_frame_rate_probes},
                {"highest_frame_rate_divisor", r.highest_frame_rate_divisor},
                {"reports", r.reports}};
}

JsonValue sender_json(const transport::SenderReport& s) {
  return Object{{"frames", s.frames},
                {"fragments", s.fragments},
                {"payload_bytes", s.payload_bytes},
                {"fragments_resent", s.fragments_resent},
                {"nacks", s.nacks},
                {"nacks_too_old", s.nacks_too_old},
                {"resends_over_budget", s.resends_over_budget},
                {"resends_suppressed", s.resends_suppressed},
                {"keyframe_requests", s.keyframe_requests},
                {"keyframe_requests_stale", s.keyframe_requests_stale},
                {"keyframe_requests_deferred", s.keyframe_requests_deferred},
                {"reports_ignored", s.reports_ignored},
                {"display_reports", s.display_reports},
                {"ignored", s.ignored},
                {"parity_datagrams", s.parity_datagrams},
                {"parity_bytes", s.parity_bytes},
                {"frames_with_parity", s.frames_with_parity},
                {"pointer_datagrams", s.pointer_datagrams},
                {"rate", rate_json(s.rate)}};
}

// Has two shapes that a reader must accept: {"pipeline_failed": <failure>} when the pipeline
// failed, and a plain string with the reason's name for every other kind.
JsonValue end_reason_json(const host_core::EndReason& reason) {
  if (reason.kind == host_core::EndReason::Kind::PipelineFailed) {
    return Object{{"pipeline_failed", reason.failure}};
  }
  return JsonValue(reason.name());
}

JsonValue input_json(const InputSection& in) {
  const host_core::InputStats& s = in.stats;
  return Object{{"mode", in.mode ? JsonValue(host_core::input_mode_name(*in.mode)) : JsonValue()},
                {"client_capabilities", JsonValue::text_or_null(in.client_capabilities)},
                {"injector_error", JsonValue::text_or_null(in.injector_error)},
                {"ignored_while_off", in.ignored_while_off},
                {"stats", host_core::input_stats_value(s)}};
}

// fill_from does not set this section, so it stays null unless the report's owner adds it, for
// example from SecuritySection::from.
JsonValue security_json(const std::optional<SecuritySection>& sec) {
  if (!sec) return {};
  const VideoSealing& v = sec->video;
  return Object{{"device_name", sec->device_name},
                {"device_key", sec->device_key},
                {"newly_paired", sec->newly_paired},
                {"video", Object{{"rejected", v.rejected},
                                 {"replayed", v.replayed},
                                 {"sealed", v.sealed},
                                 {"sealed_bytes", v.sealed_bytes},
                                 {"seal_ns", v.seal_ns},
                                 {"opened", v.opened},
                                 {"opened_bytes", v.opened_bytes},
                                 {"open_ns", v.open_ns}}}};
}

// "{path}: {reason}", so that a failure names the folder or file it met.
ReportError path_error(const std::filesystem::path& path, int error) {
  // The number has to be an errno value, which is what the POSIX calls below leave and what
  // system_category turns into text here.
  return ReportError{fmt::format("{}: {}", path.string(), std::system_category().message(error))};
}

// b must lie between 1 and 63, since a shift by 64 is undefined. The rounds below use 13 to 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four words of SipHash's inner state. A round is its standard mixing step: the additions are
// meant to wrap at 64 bits, and each line uses results of earlier ones, so neither their order nor
// the rotation counts can change without giving other hashes.
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Writes the lowest byte first whatever the machine's own byte order: 0x0102 in 2 bytes becomes 02
// 01. The count may be at most 8, and the target needs room for that many bytes.
void put_le(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// SipHash with a free choice of rounds: c_rounds for each 8-byte block and d_rounds at the end.
// For 28 bytes, whole is 24, which gives three full blocks; the last block then holds bytes 24 to
// 27 in its low half and the length 28 in its top byte.
std::uint64_t siphash(std::size_t c_rounds, std::size_t d_rounds, std::uint64_t k0, std::uint64_t k1,
                      base::ByteView data) {
  // These are SipHash's fixed starting words, mixed with the two key halves in turn.
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto compress = [&](std::uint64_t m) {
    // Each block goes into v3 before the rounds and into v0 after them; both halves of this step
    // belong to the algorithm.
    s.v3 ^= m;
    for (std::size_t i = 0; i < c_rounds; ++i) s.round();
    s.v0 ^= m;
  };
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    // Put together byte by byte, so the hash is the same on any byte order and the data needs no
    // alignment.
    for (std::size_t i = 0; i < 8; ++i) m |= std::uint64_t{data[at + i]} << (8 * i);
    compress(m);
  }
  // At most 7 bytes are left over, filling bits 0 to 55, so they never run into the length byte on
  // top. This block is hashed even for empty data or a multiple of 8, and it keeps inputs apart
  // that differ only in trailing zeros.
  std::uint64_t last = std::uint64_t{data.size() & 0xff} << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= std::uint64_t{data[i]} << (8 * (i - whole));
  compress(last);
  // Marks the end of the message before the closing rounds.
  s.v2 ^= 0xff;
  for (std::size_t i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The lighter variant, with one round for each block and three at the end.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, base::ByteView data) {
  return siphash(1, 3, k0, k1, data);
}

// Filled by position, so the order here must follow the order of the fields in InputSection. The
// same goes for the two functions below.
InputSection InputSection::from(const host_core::InputReport& report) {
  return InputSection{report.mode, report.client_capabilities, report.injector_error, report.ignored_while_off,
                      report.stats};
}

OrientationSection OrientationSection::from(const ControlFindings& f) {
  return OrientationSection{f.orientation, f.follow_rotation, f.device_reports, f.last_reported, f.changed_to};
}

SecuritySection SecuritySection::from(const transport::CryptoStats::Handle& handle) {
  // One snapshot serves all the video figures, so they come from the same reading of the counters.
  const auto snap = transport::CryptoStats::snapshot(handle);
  SecuritySection s;
  s.device_name = handle.device_name;
  // Stored as hexadecimal text, ready for the JSON.
  s.device_key = transport::hex_key(handle.device_key);
  s.newly_paired = handle.paired_now;
  s.video = VideoSealing{snap.rejected, snap.replayed, snap.sealed,     snap.sealed_bytes,
                         snap.seal_nanos, snap.opened, snap.opened_bytes, snap.open_nanos};
  return s;
}

// Takes the outcome by value so that its larger parts can be moved and not copied. It sets only
// what the outcome knows: the session id, source, monitor, encoder, codec and picture size, among
// others, have to be set by the caller.
void SessionReport::fill_from(PipelineOutcome outcome) {
  end_reason = std::move(outcome.end_reason);
  duration_s = outcome.duration_s;
  // Has to come before the pipeline is moved below, or the timeline would go along with it and be
  // missing from the top level.
  encoded_timeline = std::move(outcome.pipeline.encoded_timeline);
  // A moved-from container may hold anything valid; clearing it makes sure that the pipeline
  // report carries an empty one.
  outcome.pipeline.encoded_timeline.clear();
  pipeline = std::move(outcome.pipeline);
  sender = outcome.sender;
  bitrate_timeline = std::move(outcome.bitrate_timeline);
  keep_awake_error = std::move(outcome.keep_awake_error);
  input = InputSection::from(outcome.control.input);
  orientation = OrientationSection::from(outcome.control);
  pointer = outcome.pointer;
}

// Changes nothing in the report, so it can be called again. The two timelines are built first
// because they need loops; an empty one gives an empty array, not null.
base::JsonValue session_report_json(const SessionReport& r) {
  Array bitrate;
  for (const auto& e : r.bitrate_timeline) {
    bitrate.emplace_back(Object{{"at_ms", e.at_ms}, {"bitrate_kbps", e.bitrate_kbps},
                                {"frame_rate_divisor", e.frame_rate_divisor}});
  }
  Array encoded;
  for (const auto& e : r.encoded_timeline) {
    encoded.emplace_back(Object{{"second", e.second},
                                {"duration_ms", e.duration_ms},
                                {"frames", e.frames},
                                {"keyframes", e.keyframes},
                                {"bytes", e.bytes},
                                {"encoded_kbps", e.encoded_kbps},
                                {"target_kbps", e.target_kbps},
                                {"lowest_target_kbps", e.lowest_target_kbps}});
  }
  const host_core::PointerReport& p = r.pointer;
  return Object{
      {"role", "host"},
      {"transport", host_core::client_kind_text(r.transport)},
      {"source", r.source},
      {"monitor", r.monitor},
      {"encoder", r.encoder},
      {"codec", host_core::codec_name(r.codec)},
      {"width", r.width},
      {"height", r.height},
      {"frame_rate_millihertz", r.frame_rate_millihertz},
      {"bitrate_kbps", r.bitrate_kbps},
      {"min_bitrate_kbps", r.min_bitrate_kbps},
      {"forced_keyframes_missed", r.forced_keyframes_missed},
      {"session_id", r.session_id},
      {"end_reason", end_reason_json(r.end_reason)},
      {"duration_s", r.duration_s},
      {"pipeline", pipeline_json(r.pipeline)},
      {"sender", sender_json(r.sender)},
      {"bitrate_timeline", std::move(bitrate)},
      {"encoded_timeline", std::move(encoded)},
      {"keep_awake_error", JsonValue::text_or_null(r.keep_awake_error)},
      {"input", input_json(r.input)},
      {"orientation", Object{{"orientation", orientation_text(r.orientation.orientation)},
                             {"follow_rotation", r.orientation.follow_rotation},
                             {"device_reports", r.orientation.device_reports},
                             {"last_reported", orientation_or_null(r.orientation.last_reported)},
                             {"changed_to", orientation_or_null(r.orientation.changed_to)}}},
      {"pointer", Object{{"on_device", p.on_device},
                         {"samples", p.samples},
                         {"shapes_sent", p.shapes_sent},
                         {"shapes_reused", p.shapes_reused},
                         {"shape_messages", p.shape_messages},
                         {"positions_sent", p.positions_sent},
                         {"repeats", p.repeats},
                         {"send_errors", p.send_errors}}},
      {"security", security_json(r.security)},
  };
}

std::string session_report_text(const SessionReport& report) { return session_report_json(report).pretty(); }

// The name depends on the id alone: 7 gives host-7.json, and a second report with the same id and
// folder replaces the first.
std::string session_report_file_name(std::uint32_t session_id) { return fmt::format("host-{}.json", session_id); }

// Returns the path of the finished file, or the first failure with the path it concerns. The text
// goes to a ".new" file that is renamed at the end, so a reader of the final name meets the old
// report or the whole new one, never half of it.
std::expected<std::filesystem::path, ReportError> write_session_report(const std::filesystem::path& metrics_dir,
                                                                       const SessionReport& report) {
  // A folder made here is the user's alone; one that is there already is left as it is.
  if (const std::error_code ec = base::make_private_folder(metrics_dir, false)) {
    return std::unexpected(path_error(metrics_dir, ec.value()));
  }
  const std::filesystem::path path = metrics_dir / session_report_file_name(report.session_id);
  // Sits in the same folder as the target, because rename cannot move a file between file systems.
  std::filesystem::path staging = path;
  staging += ".new";
  const std::string bytes = session_report_text(report);

  // O_TRUNC empties a ".new" file that an interrupted run left behind. The mode counts only for a
  // file created here, so such a leftover would keep its old one.
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::PRIVATE_FILE_MODE);
  // The error names the folder, with "." for an empty parent path, since it is the folder that
  // could not take the file.
  if (fd < 0) return std::unexpected(path_error(staging.parent_path().empty() ? "." : staging.parent_path(), errno));
  // Runs before the first byte is written; a failure here skips the loop and ends in the clean-up
  // below.
  int failure = base::keep_file_private(fd);
  std::size_t done = 0;
  // write may take less than it is given. If 4096 of 10000 bytes are taken, the next turn starts
  // at offset 4096 with 5904 left.
  while (failure == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closes after a failure too, so the descriptor does not leak. close can itself report a write
  // error, which counts only if nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  // Only a file that was fully written and closed without error may take the final name.
  if (failure == 0 && ::rename(staging.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(staging.c_str());
    return std::unexpected(path_error(path, failure));
  }
  return path;
}

// Mixes time, a process-wide counter and the process id, so calls at the same instant still hash
// different input. The result is a hash, which makes equal ids very unlikely but not impossible.
std::uint64_t session_report_id() {
  static std::atomic<std::uint64_t> counter{0};
  // Each thread draws its keys once, on its first call, and so needs no lock for them.
  thread_local std::optional<std::array<std::uint64_t, 2>> keys;
  if (!keys) {
    std::random_device random;
    // random_device yields 32 bits at a time on common platforms, so two draws fill one word.
    const auto word = [&] { return (std::uint64_t{random()} << 32) | random(); };
    keys = std::array<std::uint64_t, 2>{word(), word()};
  }
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 gives a negative count, which the cast would turn into a huge
  // number; 0 is used instead.
  const std::uint64_t nanos = since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
  // Relaxed order is enough: each caller only needs a number of its own, and no other data depends
  // on it.
  const std::uint64_t count = counter.fetch_add(1, std::memory_order_relaxed);
  // Copied before the first key word is stepped on, so this call uses the old value and the
  // thread's next call hashes under another key.
  const std::array<std::uint64_t, 2> key = *keys;
  (*keys)[0] += 1;

  // Layout: time in bytes 0 to 7, zeros in 8 to 15, the counter in 16 to 23 and the process id in
  // 24 to 27, which makes 28.
  std::array<std::uint8_t, 28> input{};
  put_le(input.data(), nanos, 8);  // the upper 8 bytes of the 128-bit time stay 0
  put_le(input.data() + 16, count, 8);
  put_le(input.data() + 24, static_cast<std::uint32_t>(::getpid()), 4);
  return siphash13(key[0], key[1], input);
}

}  // namespace lumaro::serve
