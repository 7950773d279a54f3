// CrashTransport: the crash-report client's queue and its sending thread "crash-reports".
//
// Envelopes are queued without touching the network and posted one at a time to the
// endpoint's envelope address. Limits: 5 envelopes per transport, 10 reports per UTC day across
// runs (counted in crash-reports-today.txt before each attempt) and nothing more once the
// service answered HTTP 429. Each outcome is one "crash reporting: ..." log line.
//
// Threads: enqueue and flush from any thread; the thread is started by create and ends after
// shutdown, once a post in flight is answered; the transport's destruction closes the queue
// and joins the thread. The queue's mutex is never held across the counter file, the network or
// the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lumaro/base/log.h"
#include "lumaro/crash_report/crash_client.h"
#include "lumaro/web_request/http_client.h"

namespace lumaro::crash_report {

inline constexpr std::size_t MAX_ENVELOPES_PER_TRANSPORT = 5;
inline constexpr std::uint64_t MAX_REPORTS_PER_DAY = 10;
inline constexpr std::string_view ENVELOPE_CONTENT_TYPE = "application/x-sentry-envelope";
inline constexpr std::string_view AUTH_HEADER_NAME = "X-Sentry-Auth";
inline constexpr std::string_view COUNTER_FILE = "crash-reports-today.txt";

// Whole days since 1970-01-01 UTC; 0 before.
std::uint64_t unix_day(std::chrono::system_clock::time_point now);

// The stored count of `text` for `today`: its first two words as unsigned decimals (one leading
// '+' allowed, 64 bits) with the first equal to today; otherwise 0.
std::uint64_t stored_report_count(std::string_view text, std::uint64_t today);

struct CrashTransportConfig {
  Dsn endpoint;
  std::string client_id;  // "kivo/" and the version
  std::shared_ptr<const web_request::HttpClient> http;
  std::filesystem::path counter_file;
  std::function<std::uint64_t()> day_clock;  // empty: the system clock's day
  base::LineSink log;
  // The atomic file write for the counter file; its failure is ignored.
  std::function<void(const std::filesystem::path&, std::string_view)> write_file;
};

class CrashTransport final : public EnvelopeTransport {
 public:
  // Starts the thread; when it cannot start, logs "crash reporting: cannot start its thread:
  // {}" and accepts nothing.
  static std::shared_ptr<CrashTransport> create(CrashTransportConfig config);
  ~CrashTransport() override;

  void enqueue(Envelope envelope) override;
  // True when everything accepted was handled within the time-out.
  bool flush(std::chrono::milliseconds timeout) override;
  // Flush, then close: waiting envelopes are discarded and the thread ends.
  bool shutdown(std::chrono::milliseconds timeout) override;

  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> waiting;
    std::size_t accepted = 0;
    bool sending = false;
    bool closed = false;
    bool refused = false;
  };

 private:
  CrashTransport() = default;
  void close();

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::jthread thread_;
};

}  // namespace lumaro::crash_report
