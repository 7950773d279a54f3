// The track request of the analytics service and the reading of its answer.
#include <fmt/format.h>

#include "lumaro/base/json.h"
#include "lumaro/base/utf8.h"
#include "lumaro/usage_analytics/usage_service.h"

namespace lumaro::usage_analytics {
namespace {

using base::JsonValue;

// Takes decoded code points, not bytes: 0x85 and 0xA0 also occur as bytes inside other UTF-8
// characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The body as text (invalid sequences as U+FFFD), without white space at either end.
std::string trimmed_text(std::span<const std::uint8_t> body) {
  std::string_view raw(reinterpret_cast<const char*>(body.data()), body.size());
  std::string text;
  std::size_t keep = 0;  // the length up to the last character that is not white space
  bool started = false;
  for (std::size_t pos = 0; pos < raw.size();) {
    char32_t c = base::decode_utf8_lossy(raw, pos);
    // Leading white space is dropped here. Later white space is added at once and cut off again by
    // the final resize if nothing else follows: " 1 \n" grows to "1 \n" with keep at 1, and ends
    // as "1". A blank body gives an empty text.
    if (!started && is_white_space(c)) continue;
    started = true;
    base::append_utf8(text, c);
    if (!is_white_space(c)) keep = text.size();
  }
  text.resize(keep);
  return text;
}

// The first `count` characters of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Decoding serves just to move pos by whole characters, so the cut never falls inside one.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) (void)base::decode_utf8_lossy(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace

std::string_view analytics_host(UsageRegion region) {
  switch (region) {
    case UsageRegion::us: return "api.mixpanel.com";
    case UsageRegion::eu: return "api-eu.mixpanel.com";
    case UsageRegion::in: break;
  }
  return "api-in.mixpanel.com";
}

// With verbose=1 the answer is a JSON object with "status" and "error", the form read_track_reply
// looks for.
std::string track_url(UsageRegion region) { return fmt::format("https://{}/track?ip=1&verbose=1", analytics_host(region)); }

std::string percent_encode(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // Unsigned, because a negative char would give an index outside HEX. The byte 0xC3 becomes
    // "%C3".
    auto b = static_cast<unsigned char>(ch);
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                 b == '.' || b == '_' || b == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    }
  }
  return out;
}

std::string track_batch_text(std::span<const QueuedEvent> events, std::string_view token, std::string_view usage_id) {
  JsonValue::Array batch;
  batch.reserve(events.size());
  for (const auto& event : events) {
    // Works on a copy, so the queued event itself never gets the id or the token; both are set at
    // sending time and replace properties of the same name.
    PropertyMap properties = event.properties;
    properties["distinct_id"] = std::string(usage_id);
    properties["token"] = std::string(token);
    batch.push_back(JsonValue::object({{"event", event.event}, {"properties", properties_json(properties)}}));
  }
  return base::json_text(JsonValue(std::move(batch)));
}

std::string build_track_body(std::span<const QueuedEvent> events, std::string_view token, std::string_view usage_id) {
  return "data=" + percent_encode(track_batch_text(events, token, usage_id));
}

web_request::HttpRequest build_track_request(std::span<const QueuedEvent> events, const UsageConfig& config,
                                             std::string_view usage_id) {
  std::string body = build_track_body(events, config.token, usage_id);
  return web_request::HttpRequest{track_url(config.region), std::string(TRACK_CONTENT_TYPE), {},
                                  std::vector<std::uint8_t>(body.begin(), body.end())};
}

// Sorts the answer by status first, then by body. The four listed codes drop the batch; other
// codes except 200, such as 429 or 500, mean a retry, and so does a 200 whose body cannot be
// understood.
TrackOutcome read_track_reply(std::uint16_t status, std::span<const std::uint8_t> body) {
  if (status == 400 || status == 401 || status == 403 || status == 413) {
    return TrackDropped{fmt::format("Mixpanel refused the batch (HTTP {})", status)};
  }
  if (status != 200) return TrackRetry{};
  const std::string text = trimmed_text(body);
  // "1" and "0" are valid JSON too, but bare numbers without a "status", so they have to be
  // compared before parsing.
  if (text == "1") return TrackAccepted{};
  if (text == "0") return TrackDropped{"Mixpanel accepted no event of the batch"};
  auto doc = base::parse_json(text);
  if (!doc) return TrackRetry{};
  const JsonValue* status_value = doc->find("status");
  std::optional<std::int64_t> code = status_value == nullptr ? std::nullopt : status_value->as_int64();
  // A missing "status", or one that is not a whole number, does not tell what became of the batch.
  if (!code) return TrackRetry{};
  if (*code == 1) return TrackAccepted{};
  const JsonValue* error = doc->find("error");
  const std::string* error_text = error == nullptr ? nullptr : error->as_string();
  // The service's own text is cut to 200 characters; a missing or non-string "error" leaves the
  // part after the colon empty.
  return TrackDropped{"Mixpanel refused the batch: " + (error_text ? first_characters(*error_text, 200) : std::string())};
}

}  // namespace lumaro::usage_analytics
