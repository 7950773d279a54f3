/*
 * Sends serialized crash envelopes over HTTP from one background thread and caps how many go out
 * per day with a small counter file. enqueue puts bytes into a shared Queue; Sender::run takes
 * them one at a time, counts, posts and logs each. The queue's mutex guards its fields, and its
 * one condition variable wakes both the sender and callers of flush. Sender and transport share
 * ownership of the queue, so the thread can finish even after the transport is gone. An orderly
 * end is flush, then close, which drops what still waits, then the join in the destructor.
 */
#include "lumaro/crash_report/crash_transport.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lumaro/base/thread.h"

namespace lumaro::crash_report {

namespace {

// Accepts one optional leading '+' and then digits only. An empty word, a lone "+", any other
// character or a value above 64 bits gives nullopt.
std::optional<std::uint64_t> parse_count_word(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 still fits and gives UINT64_MAX, while digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The body of "crash-reports".
class Sender {
 public:
  // url_ and auth_ read config_, not the moved-from parameter. This works because config_ is
  // declared before them and members are initialized in declaration order.
  Sender(CrashTransportConfig config, std::shared_ptr<CrashTransport::Queue> queue)
      : config_(std::move(config)), queue_(std::move(queue)), url_(envelope_url(config_.endpoint)),
        auth_(auth_header(config_.endpoint, config_.client_id)) {}

  void run() {
    while (auto envelope = next()) send(std::move(*envelope));
  }

 private:
  // Blocks until an envelope waits or the queue closes. Closing is tested first, so run ends even
  // when envelopes are left.
  std::optional<std::string> next() {
    std::unique_lock lock(queue_->mutex);
    queue_->changed.wait(lock, [&] { return !queue_->waiting.empty() || queue_->closed; });
    if (queue_->closed) return std::nullopt;
    std::string envelope = std::move(queue_->waiting.front());
    queue_->waiting.pop_front();
    // Set under the same lock as the pop. Otherwise flush could see an empty queue and report
    // success while this envelope is still on its way.
    queue_->sending = true;
    return envelope;
  }

  void log(std::string_view line) const {
    if (config_.log) config_.log(line);
  }

  void finish() {
    std::lock_guard lock(queue_->mutex);
    queue_->sending = false;
    queue_->changed.notify_all();
  }

  // Handles one envelope. Every path must reach finish, or sending stays true and flush waits out
  // its whole timeout.
  void send(std::string envelope) {
    const std::uint64_t today =
        config_.day_clock ? config_.day_clock() : unix_day(std::chrono::system_clock::now());
    const auto stored = read_text(config_.counter_file);
    // A missing or unreadable file, or one written on another day, counts as zero reports today.
    const std::uint64_t count = stored ? stored_report_count(*stored, today) : 0;
    if (count >= MAX_REPORTS_PER_DAY) {
      if (!limit_logged_) {
        // Logged once per Sender, so later envelopes over the limit are dropped without another
        // line.
        limit_logged_ = true;
        log(fmt::format("crash reporting: today's {} reports were sent; none more is sent today", MAX_REPORTS_PER_DAY));
      }
      finish();
      return;
    }
    // Counted before the post, so a failed attempt uses up one of the day's reports too. On day
    // 20000 with 3 counted, the file becomes "20000 4".
    if (config_.write_file) config_.write_file(config_.counter_file, fmt::format("{} {}\n", today, count + 1));

    web_request::HttpRequest request;
    request.url = url_;
    request.content_type = std::string(ENVELOPE_CONTENT_TYPE);
    request.headers.push_back({std::string(AUTH_HEADER_NAME), auth_});
    request.body.assign(envelope.begin(), envelope.end());
    const auto result = config_.http ? config_.http->post(request)
                                     : web_request::HttpResult(std::unexpected(web_request::HttpError{"no client"}));

    // The outcome is logged before the waiters wake, so a flush sees its line, and outside the
    // queue's lock: the log may take its own lock (held by a thread that waits in flush) or drop
    // the last owner of the transport, whose destruction takes the queue's lock.
    std::string line;
    if (!result) {
      line = fmt::format("crash reporting: a report was not sent (no answer: {})", result.error().text());
    } else if (result->status >= 200 && result->status <= 299) {
      line = "crash reporting: a report was sent";
    } else if (result->status == 429) {
      std::lock_guard lock(queue_->mutex);
      // From here on enqueue drops new envelopes. The lock ends with this branch, before log is
      // called.
      queue_->refused = true;
      queue_->waiting.clear();
      line = "crash reporting: Sentry refused reports for now (HTTP 429); none more is sent until the app starts again";
    } else {
      line = fmt::format("crash reporting: a report was not sent (HTTP {})", result->status);
    }
    log(line);
    finish();
  }

  CrashTransportConfig config_;
  std::shared_ptr<CrashTransport::Queue> queue_;
  std::string url_;
  std::string auth_;
  bool limit_logged_ = false;
};

}  // namespace

// Whole days since 1970 in UTC, rounded down: 172799 seconds is day 1, 172800 is day 2. A clock
// set before 1970 gives 0.
std::uint64_t unix_day(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) / 86400;
}

// Reads the first two words as day and count and ignores what follows. "20000 3" gives 3 on day
// 20000 and 0 on day 20001, which is how the count starts afresh each day.
std::uint64_t stored_report_count(std::string_view text, std::uint64_t today) {
  std::string_view words[2];
  std::size_t found = 0;
  std::size_t i = 0;
  while (found < 2) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) return 0;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    words[found++] = text.substr(start, i - start);
  }
  const auto day = parse_count_word(words[0]);
  const auto count = parse_count_word(words[1]);
  if (!day || !count || *day != today) return 0;
  return *count;
}

std::shared_ptr<CrashTransport> CrashTransport::create(CrashTransportConfig config) {
  std::shared_ptr<CrashTransport> transport(new CrashTransport());
  // Copied because config is moved into the Sender before a failed start can be logged.
  auto log = config.log;
  auto sender = std::make_shared<Sender>(std::move(config), transport->queue_);
  auto thread = base::start_thread("crash-reports", [sender] { sender->run(); });
  if (!thread) {
    if (log) log(fmt::format("crash reporting: cannot start its thread: {}", thread.error().text()));
    // No thread will empty the queue, so closing it makes enqueue drop envelopes and flush return
    // at once. No lock is needed as nobody else holds the transport yet.
    transport->queue_->closed = true;
  } else {
    transport->thread_ = std::move(*thread);
  }
  return transport;
}

// Joining waits for a post already in progress, since close does not interrupt it.
CrashTransport::~CrashTransport() {
  close();
  if (!thread_.joinable()) return;
  // The last owner may be the sending thread itself (through its log): it cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CrashTransport::enqueue(Envelope envelope) {
  if (!envelope.has_event()) return;
  // Serialized before the lock is taken, so the sender is not held up by it.
  auto bytes = envelope.serialize();
  if (!bytes) return;
  std::lock_guard lock(queue_->mutex);
  if (queue_->closed || queue_->refused || queue_->accepted >= MAX_ENVELOPES_PER_TRANSPORT) return;
  // Counts acceptances over the queue's whole life. Sending an envelope does not free a place.
  ++queue_->accepted;
  queue_->waiting.push_back(std::move(*bytes));
  queue_->changed.notify_all();
}

bool CrashTransport::flush(std::chrono::milliseconds timeout) {
  // One fixed deadline, so repeated or spurious wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(queue_->mutex);
  while (true) {
    if (queue_->waiting.empty() && !queue_->sending) return true;
    if (queue_->closed && !queue_->sending) return queue_->waiting.empty();
    if (queue_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (queue_->waiting.empty() && !queue_->sending) return true;
      return false;
    }
  }
}

// False means an envelope was still waiting or being sent at the timeout; close then drops those
// waiting.
bool CrashTransport::shutdown(std::chrono::milliseconds timeout) {
  const bool flushed = flush(timeout);
  close();
  return flushed;
}

void CrashTransport::close() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->waiting.clear();
    queue_->changed.notify_all();
  }
}

}  // namespace lumaro::crash_report
