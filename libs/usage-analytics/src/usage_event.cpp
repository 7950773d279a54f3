/*
 * Turns typed usage events into named, flat property maps, and reads the project settings and the
 * usage id that go with them. build_queued_event fills in the common properties, then
 * add_kind_properties adds those of the event's kind; enum values pass through text_of, and free
 * text through sanitize_version or sanitize_label. The embedded settings are built as JSON text
 * once and read back through parse_usage_config, so they meet the same checks as any other text
 * given to it. new_usage_id and parse_usage_id agree on one form of id. Time and random bytes come
 * from the caller.
 */
#include "lumaro/usage_analytics/usage_event.h"

#include <string>
#include <type_traits>

#include "lumaro/base/json.h"

namespace lumaro::usage_analytics {
namespace {

// The build's settings LUMARO_USAGE_REGION and LUMARO_USAGE_TOKEN; an empty one is null.
constexpr std::string_view kBuildRegion = LUMARO_USAGE_REGION;
constexpr std::string_view kBuildToken = LUMARO_USAGE_TOKEN;

// A value is quoted and escaped as a JSON string, so a quote in it cannot break the text around
// it. The bare null is not a string, and parse_usage_config therefore yields no config.
std::string json_text_or_null(std::string_view value) {
  return value.empty() ? std::string("null") : base::json_text(base::JsonValue(value));
}

// "region" and "token" must match the keys that parse_usage_config looks up; it ignores the other
// two.
std::string make_embedded_config() {
  return "{\n"
         "  \"$comment\": \"Usage analytics project of the desktop app and the setup helper; a null token or region "
         "turns usage data off.\",\n"
         "  \"mixpanelProjectId\": 0,\n"
         "  \"region\": " + json_text_or_null(kBuildRegion) + ",\n"
         "  \"token\": " + json_text_or_null(kBuildToken) + "\n"
         "}\n";
}

constexpr char kHexLower[] = "0123456789abcdef";

// A fixed ASCII set, independent of the locale; bytes from 0x80 up never count as space.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the argument and must not outlive it. Text of nothing but spaces comes
// back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Two digits per byte, upper half first, so 0x0A gives "0a" and the length is the same for all
// inputs.
std::string hex_lower(const UsageRandom& bytes) {
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out += kHexLower[b >> 4];
    out += kHexLower[b & 0xF];
  }
  return out;
}

// In these two-way choices any value but the one tested gets the second text, so a new enumerator
// would pass silently under the wrong name.
std::string_view text_of(UsageSource v) { return v == UsageSource::installer ? "installer" : "computer"; }
std::string_view text_of(UsageOs v) { return v == UsageOs::windows ? "windows" : "macos"; }
std::string_view text_of(BuildChannel v) { return v == BuildChannel::test ? "test" : "release"; }

// There is no default label, which lets the compiler warn about an enumerator without a case. The
// final return serves both the case that breaks and a value outside the enum.
std::string_view text_of(SecureBootState v) {
  switch (v) {
    case SecureBootState::on: return "on";
    case SecureBootState::off: return "off";
    case SecureBootState::unknown: break;
  }
  return "unknown";
}

std::string_view text_of(SmartAppControlState v) {
  switch (v) {
    case SmartAppControlState::off: return "off";
    case SmartAppControlState::evaluation: return "evaluation";
    case SmartAppControlState::on: return "on";
    case SmartAppControlState::unknown: break;
  }
  return "unknown";
}

// Unlike the two above, there is no "unknown" here: a value outside the enum is reported as
// "usb_apple".
std::string_view text_of(UsageTransport v) {
  switch (v) {
    case UsageTransport::wifi: return "wifi";
    case UsageTransport::usb_android: return "usb_android";
    case UsageTransport::usb_apple: break;
  }
  return "usb_apple";
}

std::string_view text_of(StreamEndReason v) {
  switch (v) {
    case StreamEndReason::user: return "user";
    case StreamEndReason::device_left: return "device_left";
    case StreamEndReason::error: break;
  }
  return "error";
}

std::string_view text_of(SetupDriverResult v) {
  return v == SetupDriverResult::installed ? "installed" : "failed";
}

std::string_view text_of(SetupFinishedResult v) {
  switch (v) {
    case SetupFinishedResult::completed: return "completed";
    case SetupFinishedResult::cancelled: return "cancelled";
    case SetupFinishedResult::failed: break;
  }
  return "failed";
}

std::string_view text_of(StreamMode v) { return v == StreamMode::extend ? "extend" : "mirror"; }

// Picks the text_of overload by the enum's type. Overloads must stand above this template, since
// argument-dependent lookup does not reach into the unnamed namespace.
template <typename E>
void put(PropertyMap& map, const char* key, E value) {
  map[key] = std::string(text_of(value));
}
void put_text(PropertyMap& map, const char* key, std::string value) { map[key] = std::move(value); }
void put_number(PropertyMap& map, const char* key, std::uint64_t value) { map[key] = value; }
void put_bool(PropertyMap& map, const char* key, bool value) { map[key] = value; }

// Each branch is compiled just for its own event type, as the fields differ. There is no final
// else, so a kind without a branch compiles and adds nothing; a new kind with fields needs its own
// branch here.
void add_kind_properties(PropertyMap& map, const UsageEvent& event) {
  std::visit(
      [&map](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SetupStarted>) {
          put_bool(map, "upgrade", e.upgrade);
          put_bool(map, "signed", e.signed_);
          put_number(map, "windows_build", e.windows_build);
          put(map, "secure_boot", e.secure_boot);
          put(map, "smart_app_control", e.smart_app_control);
          put_bool(map, "webview2_present", e.webview2_present);
        } else if constexpr (std::is_same_v<T, SetupDriver>) {
          put(map, "result", e.result);
          // Without an error the key is left out altogether, while an error text that does not fit
          // the label rules appears as "other".
          if (e.error) put_text(map, "error", sanitize_label(*e.error));
        } else if constexpr (std::is_same_v<T, SetupFinished>) {
          put(map, "result", e.result);
          put_number(map, "seconds", e.seconds);
        } else if constexpr (std::is_same_v<T, SetupUninstalled>) {
        } else if constexpr (std::is_same_v<T, AppOpened>) {
          put_bool(map, "first", e.first);
        } else if constexpr (std::is_same_v<T, DevicePaired>) {
          put(map, "transport", e.transport);
        } else if constexpr (std::is_same_v<T, StreamStarted>) {
          put(map, "transport", e.transport);
          put(map, "mode", e.mode);
          // "HEVC" is stored as "hevc", but "H.264" becomes "other" because of its dot.
          put_text(map, "codec", sanitize_label(e.codec));
          put_number(map, "width", e.width);
          put_number(map, "height", e.height);
          put_number(map, "refresh_hz", e.refresh_hz);
        } else if constexpr (std::is_same_v<T, StreamEnded>) {
          put_number(map, "seconds", e.seconds);
          put(map, "reason", e.reason);
        } else if constexpr (std::is_same_v<T, UpdateInstalled>) {
          put_text(map, "from_version", sanitize_version(e.from_version));
        }
      },
      event);
}

}  // namespace

// index() selects the name, so the list must follow the order of the alternatives in UsageEvent.
// The static_assert notices a changed count but not a changed order.
std::string_view usage_event_name(const UsageEvent& event) {
  static constexpr std::string_view kNames[] = {
      "setup_started",     "setup_driver", "setup_finished", "setup_uninstalled", "app_opened",
      "device_paired",     "stream_started", "stream_ended", "update_installed"};
  static_assert(std::size(kNames) == std::variant_size_v<UsageEvent>);
  return kNames[event.index()];
}

std::string_view usage_region_text(UsageRegion region) {
  switch (region) {
    case UsageRegion::us: return "us";
    case UsageRegion::eu: return "eu";
    case UsageRegion::in: break;
  }
  return "in";
}

// All or nothing: a missing, null or wrongly typed region or token gives no config. The region
// must match in lower case, so "US" is refused. The token must be exactly 32 hex digits, in either
// case, and is kept as written.
std::optional<UsageConfig> parse_usage_config(std::string_view text) {
  const auto doc = base::parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const base::JsonValue* region_value = doc->find("region");
  const base::JsonValue* token_value = doc->find("token");
  const std::string* region = region_value == nullptr ? nullptr : region_value->as_string();
  const std::string* token = token_value == nullptr ? nullptr : token_value->as_string();
  if (region == nullptr || token == nullptr) return std::nullopt;
  UsageConfig config;
  if (*region == "us") {
    config.region = UsageRegion::us;
  } else if (*region == "eu") {
    config.region = UsageRegion::eu;
  } else if (*region == "in") {
    config.region = UsageRegion::in;
  } else {
    return std::nullopt;
  }
  if (token->size() != 32) return std::nullopt;
  for (char c : *token) {
    if (!is_hex(c)) return std::nullopt;
  }
  config.token = *token;
  return config;
}

std::string_view embedded_usage_config_text() {
  // Built on the first call and kept until the program ends, so the returned view stays valid. C++
  // makes this first construction happen once even with several threads.
  static const std::string text = make_embedded_config();
  return text;
}

std::optional<UsageConfig> embedded_usage_config() { return parse_usage_config(embedded_usage_config_text()); }

// One unfit character replaces the whole text instead of being cut out: " 1.4.0-beta " gives
// "1.4.0-beta", but "1.4.0 (7)" gives "other" for its inner space. The limit of 32 bytes applies
// after trimming, and case is kept.
std::string sanitize_version(std::string_view text) {
  const auto t = trim(text);
  if (t.empty() || t.size() > 32) return "other";
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return "other";
  }
  return std::string(t);
}

// Narrower than sanitize_version: no dots, dashes or plus signs, and letters are lowered, so
// spellings that differ in case count as one label.
std::string sanitize_label(std::string_view text) {
  const auto t = trim(text);
  if (t.empty() || t.size() > 40) return "other";
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    const char l = to_lower(c);
    const bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_';
    if (!ok) return "other";
    out += l;
  }
  return out;
}

QueuedEvent build_queued_event(const UsageEvent& event, const UsageAppInfo& app,
                               std::uint64_t now_ms, const UsageRandom& random) {
  QueuedEvent out;
  out.event = std::string(usage_event_name(event));
  out.time_ms = now_ms;
  auto& map = out.properties;
  put(map, "app", app.source);
  put_text(map, "app_version", sanitize_version(app.version));
  put(map, "os", app.os);
  put_text(map, "os_version", sanitize_version(app.os_version));
  put(map, "build_channel", app.build_channel);
  put_number(map, "time", now_ms);
  // The service uses $insert_id to recognise an event that arrives twice, so each event needs
  // fresh random bytes, which then stay with it in the queue.
  put_text(map, "$insert_id", hex_lower(random));
  // Comes last, so a kind property named like a common one, such as "time", would replace it.
  add_kind_properties(map, event);
  return out;
}

std::string new_usage_id(UsageRandom random) {
  // Marks the id as a version 4 UUID: the upper half of byte 6 becomes 4, and the top two bits of
  // byte 8 become 10. 0xAB turns into 0x4B, and 0xFF into 0xBF.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  const std::string hex = hex_lower(random);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // i counts hex digits without the dashes, which gives groups of 8, 4, 4, 4 and 12. In the
    // output the dashes land at 8, 13, 18 and 23, the places parse_usage_id checks.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

// Accepts surrounding white space and upper-case letters, and returns the trimmed lower-case form,
// so one id always compares equal to itself.
std::optional<std::string> parse_usage_id(std::string_view text) {
  const auto t = trim(text);
  if (t.size() != 36) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = to_lower(t[i]);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!is_hex(c)) {
      return std::nullopt;
    }
    out += c;
  }
  // Positions 14 and 19 begin the third and fourth group and hold the marks set by new_usage_id:
  // the 4, and a digit from 8 to b.
  if (out[14] != '4') return std::nullopt;
  if (out[19] != '8' && out[19] != '9' && out[19] != 'a' && out[19] != 'b') return std::nullopt;
  return out;
}

base::JsonValue properties_json(const PropertyMap& properties) {
  base::JsonValue::Object object;
  for (const auto& [key, value] : properties) {
    // The visitor is compiled for each type a property can hold, so a new one must convert to
    // base::JsonValue.
    object.push_back({key, std::visit([](const auto& v) { return base::JsonValue(v); }, value)});
  }
  return base::JsonValue(std::move(object));
}

}  // namespace lumaro::usage_analytics
