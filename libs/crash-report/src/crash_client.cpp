/*
 * Turns crash events into envelopes and hands them to a transport. parse_dsn splits the endpoint
 * text that envelope_url and auth_header later draw on, capture_event fills in missing members,
 * runs the before_send hook and enqueues one envelope per accepted event, and serialize gives an
 * envelope its line-based text. A closed client takes no more events, and the first close shuts
 * the transport down. A process-wide slot with its own mutex holds the client state that other
 * code can fetch.
 */
#include "lumaro/crash_report/crash_client.h"

#include <mutex>
#include <random>

#include <fmt/format.h>

namespace lumaro::crash_report {

using base::JsonValue;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits give at most 99999, so the sum cannot overflow before the range check below;
  // "70000" gets that far and is refused there.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string new_event_id() {
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}()};
  // The generator is shared by all threads, so both draws happen under the lock.
  std::lock_guard guard(lock);
  std::uint64_t a = random(), b = random();
  // A version-4 UUID in its simple form.
  a = (a & ~0xF000ull) | 0x4000ull;
  // Sets the top two bits to 10, so the 17th hex digit is 8, 9, a or b.
  b = (b & ~(0xC000ull << 48)) | (0x8000ull << 48);
  return fmt::format("{:016x}{:016x}", a, b);
}

void default_member(JsonValue& event, std::string_view key, JsonValue value) {
  // The event must already be an object. A member that is present stays as it is, whatever its
  // value.
  if (event.find(key) == nullptr) event.as_object()->push_back({std::string(key), std::move(value)});
}

std::mutex slot_lock;
std::optional<CrashClientState> slot;

}  // namespace

std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  text.remove_prefix(scheme_end + 3);
  const auto at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto user = text.substr(0, at);
  text.remove_prefix(at + 1);
  const auto colon = user.find(':');
  dsn.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secret_key = std::string(user.substr(colon + 1));
  if (dsn.public_key.empty()) return std::nullopt;
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto authority = text.substr(0, slash);
  auto path = text.substr(slash);
  const auto port_colon = authority.rfind(':');
  dsn.host = std::string(authority.substr(0, port_colon));
  if (port_colon != std::string_view::npos) {
    dsn.port = parse_port(authority.substr(port_colon + 1));
    if (!dsn.port) return std::nullopt;
  }
  if (dsn.host.empty() || text.find_first_of("?# ") != std::string_view::npos) return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto last = path.rfind('/');
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path = std::string(path.substr(0, last));
  if (dsn.project_id.empty()) return std::nullopt;
  return dsn;
}

std::string envelope_url(const Dsn& dsn) {
  std::string url = fmt::format("{}://{}", dsn.scheme, dsn.host);
  if (dsn.port) url += fmt::format(":{}", *dsn.port);
  // The path is empty or starts with a slash, so it can follow the host directly: "/sub" and "42"
  // give "/sub/api/42/envelope/".
  return url + fmt::format("{}/api/{}/envelope/", dsn.path, dsn.project_id);
}

std::string auth_header(const Dsn& dsn, std::string_view client) {
  return fmt::format("Sentry sentry_key={}, sentry_version=7, sentry_client={}", dsn.public_key, client);
}

bool Envelope::has_event() const {
  for (const auto& item : items) {
    if (item.type == "event") return true;
  }
  return false;
}

std::optional<std::string> Envelope::serialize() const {
  auto head = base::json_utf8_text(header);
  if (!head) return std::nullopt;
  std::string out = *head + "\n";
  for (const auto& item : items) {
    auto payload = base::json_utf8_text(item.payload);
    // One payload that has no text form fails the whole envelope, so a partial one is not
    // returned.
    if (!payload) return std::nullopt;
    // The length counts the payload's bytes without the newline that ends it.
    out += JsonValue::object({{"type", JsonValue(item.type)}, {"length", JsonValue(payload->size())}}).compact();
    out += "\n" + *payload + "\n";
  }
  return out;
}

CrashClient::CrashClient(CrashClientOptions options) : options_(std::move(options)) {}

CrashClient::~CrashClient() { close(); }

std::optional<std::string> CrashClient::capture_event(JsonValue event) {
  if (closed_ || !event.is_object() || !options_.transport) return std::nullopt;
  if (options_.sample_rate < 1.0) {
    static thread_local std::mt19937 random{std::random_device{}()};
    // The draw lies in [0, 1), so a rate of 0 drops every event and 0.25 keeps about one in four.
    if (std::uniform_real_distribution<double>(0.0, 1.0)(random) >= options_.sample_rate) return std::nullopt;
  }
  default_member(event, "event_id", JsonValue(new_event_id()));
  const auto* given = event.find("event_id")->as_string();
  // Copied now because the event is moved away below, while the envelope header and the caller
  // still need the id.
  const std::string id = given != nullptr ? *given : new_event_id();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  default_member(event, "timestamp", JsonValue(now));
  default_member(event, "platform", JsonValue("native"));
  default_member(event, "level", JsonValue("error"));
  default_member(event, "release", JsonValue(options_.release));
  default_member(event, "environment", JsonValue(options_.environment));
  // Runs after the defaults so that the hook sees the filled-in event; returning nothing drops it.
  if (options_.before_send) {
    auto prepared = options_.before_send(std::move(event));
    if (!prepared) return std::nullopt;
    event = std::move(*prepared);
  }
  Envelope envelope;
  envelope.header = JsonValue::object({{"event_id", JsonValue(id)}});
  envelope.items.push_back({"event", std::move(event)});
  options_.transport->enqueue(std::move(envelope));
  return id;
}

bool CrashClient::flush(std::chrono::milliseconds timeout) {
  if (!options_.transport) return true;
  return options_.transport->flush(timeout);
}

bool CrashClient::close() {
  // The exchange lets one caller through to the shutdown, so the destructor may follow an explicit
  // close.
  if (closed_.exchange(true) || !options_.transport) return true;
  return options_.transport->shutdown(options_.shutdown_timeout);
}

void set_current_crash_client(std::optional<CrashClientState> state) {
  std::lock_guard guard(slot_lock);
  slot = std::move(state);
}

std::optional<CrashClientState> current_crash_client() {
  std::lock_guard guard(slot_lock);
  // Hands out a copy, which stays usable when another thread replaces the slot.
  return slot;
}

}  // namespace lumaro::crash_report
