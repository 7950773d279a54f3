// A UsageService over a temporary app folder and machine folder, a settable clock, counted random
// bytes and a captured log, and helpers that read a track request back.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "lumaro/base/json.h"
#include "lumaro/test_support/log_lines.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/usage_analytics/usage_service.h"
#include "lumaro/web_request/http_client.h"

namespace lumaro::usage_analytics {

inline const UsageConfig TEST_CONFIG{"0123456789abcdef0123456789ABCDEF", UsageRegion::eu};
inline const UsageAppInfo TEST_APP{UsageSource::computer, "0.1.2", UsageOs::windows, "10.0.22631", BuildChannel::test};

// The clock, the counter and the switch are atomic because the worker thread may read them while a
// test changes them. The sources capture this kit's address, so it must outlive any service built
// from them.
struct UsageKit {
  test_support::TempFolder root{"lm-usage"};
  std::filesystem::path app = root / "app";
  std::filesystem::path machine = root / "machine";
  std::atomic<std::uint64_t> now{1'700'000'000'000};
  std::atomic<int> randoms{0};
  std::atomic<bool> random_works{true};
  test_support::LogLines log_lines;

  UsageSources sources() {
    return UsageSources{
        [] { return TEST_APP; },
        [this] { return now.load(); },
        [this]() -> std::optional<UsageRandom> {
          if (!random_works) return std::nullopt;
          UsageRandom r{};
          // Each call fills its bytes with the next count, so the first result is all 0x01 and the
          // second all 0x02. Results differ from one another for 255 calls in a row and are the
          // same in each run.
          r.fill(static_cast<std::uint8_t>(++randoms));
          return r;
        },
        [] { return std::string("2026-12-10"); },
        log_lines.sink(),
    };
  }
  std::vector<std::string> log() const { return log_lines.lines(); }
  void clear_log() { (void)log_lines.take(); }
};

// Events with different n never compare equal, even with the same time stamp. A negative n would
// turn into a huge unsigned number.
inline QueuedEvent queued(std::uint64_t time_ms, int n = 0) {
  return {"app_opened", time_ms, {{"first", n % 2 == 0}, {"time", time_ms}, {"n", static_cast<std::uint64_t>(n)}}};
}

inline std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign; a cut-off one such as "%4" at the end
    // is copied as it stands. A plus sign also stays, matching percent_encode, which writes a
    // space as %20.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The batch a track request carries.
inline base::JsonValue posted_batch(const web_request::HttpRequest& request) {
  std::string body(request.body.begin(), request.body.end());
  // A body without the prefix or with unreadable JSON gives an empty value.
  if (!body.starts_with("data=")) return {};
  auto doc = base::parse_json(percent_decode(body.substr(5)));
  return doc ? *doc : base::JsonValue{};
}

// Zero means an empty batch or one that could not be read. Tests that index into a batch check
// this count first or rely on a known request, since as_array can be null.
inline std::size_t posted_count(const web_request::HttpRequest& request) {
  auto batch = posted_batch(request);
  return batch.as_array() ? batch.as_array()->size() : 0;
}

}  // namespace lumaro::usage_analytics
