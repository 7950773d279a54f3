// The crash-report client: the endpoint (a DSN of the Sentry protocol), envelopes, the client
// that fills an event's defaults, runs the before-send step and hands the envelope to its
// transport, and the process-wide slot of the current client that the panic hook reads.
//
// CrashClient is thread-safe: any thread may capture and flush. After close() it drops every
// event. EnvelopeTransport is the seam to the sending side (CrashTransport in the app).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/json.h"
#include "lumaro/crash_report/crash_event.h"

namespace lumaro::crash_report {

// scheme://public_key[:secret]@host[:port][/path]/project
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::optional<std::string> secret_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "" or "/a/b" before the project
  std::string project_id;
  bool operator==(const Dsn&) const = default;
};

// The DSN's parts, or nothing when the text is no DSN.
std::optional<Dsn> parse_dsn(std::string_view text);
// The project's envelope address on the endpoint's host.
std::string envelope_url(const Dsn& dsn);
// The authentication header value with the public key, protocol version 7 and the client.
std::string auth_header(const Dsn& dsn, std::string_view client);

struct EnvelopeItem {
  std::string type;  // "event", ...
  base::JsonValue payload;
};

struct Envelope {
  base::JsonValue header;  // an object, with "event_id" for events
  std::vector<EnvelopeItem> items;

  bool has_event() const;
  // The envelope text: the header, then each item's header and payload, one line each; nothing
  // when a text in it is not valid UTF-8.
  std::optional<std::string> serialize() const;
};

class EnvelopeTransport {
 public:
  virtual ~EnvelopeTransport() = default;
  virtual void enqueue(Envelope envelope) = 0;
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

struct CrashClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  double sample_rate = 1.0;
  std::size_t max_breadcrumbs = 0;  // this client keeps no breadcrumbs
  std::chrono::milliseconds shutdown_timeout{2000};
  // Runs on every event before it leaves; nothing drops the event.
  std::function<std::optional<base::JsonValue>(base::JsonValue)> before_send;
  std::shared_ptr<EnvelopeTransport> transport;
};

class CrashClient {
 public:
  explicit CrashClient(CrashClientOptions options);
  ~CrashClient();
  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  // Fills event_id, timestamp, platform ("native"), level ("error"), release and environment
  // where the event has none, runs before-send and enqueues the envelope. The event id, or
  // nothing when the event was dropped.
  std::optional<std::string> capture_event(base::JsonValue event);
  bool flush(std::chrono::milliseconds timeout);
  // Shuts the transport down with the shutdown time-out; later events are dropped.
  bool close();

  const CrashClientOptions& options() const { return options_; }

 private:
  CrashClientOptions options_;
  std::atomic<bool> closed_{false};
};

// The current crash client of the process, as the panic hook sees it.
struct CrashClientState {
  std::shared_ptr<CrashClient> client;
  ModuleLookup module_at;
  std::uint8_t kind = CRASH_KIND_SIGNAL;  // of the app's own modules
  std::uint8_t arch = CRASH_ARCH_X86_64;
};

void set_current_crash_client(std::optional<CrashClientState> state);
std::optional<CrashClientState> current_crash_client();

}  // namespace lumaro::crash_report
