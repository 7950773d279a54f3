// Feeds the usage sender's track request: queued events as the queue file holds them (one JSON
// line each) go into the batch request, and the service's reply is read.
//   piece 0: the reply, a u16 status and the body; pieces 1..: queue lines.
// Every line that reads writes back to a line that reads to the same event; the request body is
// "data=" and the percent-encoded batch, a JSON array with one entry per event.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "lumaro/base/json.h"
#include "lumaro/usage_analytics/usage_queue.h"
#include "lumaro/usage_analytics/usage_service.h"

namespace {

using namespace lumaro;
using fuzz::require;

std::string_view text(base::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The batch text of a body; aborts on any other form.
std::string batch_of(const std::vector<std::uint8_t>& body) {
  const std::string_view b(reinterpret_cast<const char*>(body.data()), body.size());
  require(b.starts_with("data="));
  std::string out;
  for (std::size_t i = 5; i < b.size(); ++i) {
    const char c = b[i];
    if (c == '%') {
      require(i + 2 < b.size() && hex(b[i + 1]) >= 0 && hex(b[i + 2]) >= 0);
      out.push_back(static_cast<char>(hex(b[i + 1]) * 16 + hex(b[i + 2])));
      i += 2;
    } else {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~';
      require(plain);
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split_pieces(base::ByteView(data, size));
  if (pieces.empty()) return 0;
  if (pieces[0].size() >= 2) {
    const std::uint16_t status = static_cast<std::uint16_t>((pieces[0][0] << 8) | pieces[0][1]);
    const auto outcome = usage_analytics::read_track_reply(status, pieces[0].subspan(2));
    if (std::holds_alternative<usage_analytics::TrackAccepted>(outcome)) require(status == 200);
  }

  std::vector<usage_analytics::QueuedEvent> events;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto event = usage_analytics::queued_event_from_json(text(pieces[i]));
    if (!event) continue;
    auto line = usage_analytics::queued_event_json(*event);
    require(line.has_value());
    auto again = usage_analytics::queued_event_from_json(*line);
    require(again.has_value() && *again == *event);
    events.push_back(std::move(*event));
  }
  if (events.empty()) return 0;
  usage_analytics::UsageConfig config;
  config.token = "0123456789abcdef0123456789abcdef";
  const auto request = usage_analytics::build_track_request(events, config, "usage-id");
  require(request.content_type == usage_analytics::TRACK_CONTENT_TYPE);
  const std::string batch = batch_of(request.body);
  auto doc = base::parse_json(batch);
  require(doc.has_value() && doc->as_array() != nullptr && doc->as_array()->size() == events.size());
  return 0;
}
