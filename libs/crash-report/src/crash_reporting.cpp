/*
 * Switches crash reporting on and off and reports the native crash of an earlier run.
 * start_crash_reporting is the entry at startup, and configure_crash_reporting applies the user's
 * sharing choice then and later, under the object's mutex. Switching on builds the transport and
 * client, installs the panic and native handlers and then deals with a pending record. Switching
 * off undoes this and deletes the record, so nothing is kept while sharing is off.
 */
#include "lumaro/crash_report/crash_reporting.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lumaro/base/json.h"
#include "lumaro/crash_report/crash_record.h"
#include "lumaro/crash_report/crash_transport.h"

namespace lumaro::crash_report {

namespace fs = std::filesystem;

namespace {

// The record's bytes, or nothing when it is a link, a folder or not 4616 bytes long; a
// missing file is `missing`.
std::optional<std::vector<std::uint8_t>> read_pending(const fs::path& path, bool& missing) {
  std::error_code error;
  // Does not follow links, so a link is seen as a link and refused below. A failed status query
  // counts as missing, and the caller then leaves the path alone.
  const auto status = fs::symlink_status(path, error);
  missing = error || status.type() == fs::file_type::not_found;
  if (missing) return std::nullopt;
  if (status.type() == fs::file_type::symlink || status.type() == fs::file_type::directory) return std::nullopt;
  const auto size = fs::file_size(path, error);
  // Checked before reading, so a file of the wrong size is not loaded into memory.
  if (error || size != CRASH_RECORD_SIZE) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened sets the fail bit and ends up here instead of passing as empty
  // bytes.
  if (!in.eof() && in.fail()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<Dsn> crash_config(std::string_view config_json) {
  const auto root = base::parse_json(config_json);
  if (!root || !root->is_object()) return std::nullopt;
  const auto* value = root->find("sentryDsn");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto dsn = parse_dsn(*value->as_string());
  // Only an https endpoint without a secret key is accepted; anything else counts as not
  // configured.
  if (!dsn || dsn->scheme != "https" || dsn->secret_key) return std::nullopt;
  return dsn;
}

CrashReporting::CrashReporting(CrashReportingConfig config) : config_(std::move(config)) {}

CrashReporting::~CrashReporting() {
  std::lock_guard lock(mutex_);
  if (client_) {
    // The slot is emptied before the close, so new lookups do not get a client that is shutting
    // down.
    set_current_crash_client(std::nullopt);
    client_->close();
  }
}

fs::path CrashReporting::pending_record_path() const { return config_.data_folder / CRASH_RECORD_FILE; }

std::shared_ptr<CrashClient> CrashReporting::client() const {
  std::lock_guard lock(mutex_);
  // The copy keeps the client alive for the caller even if reporting is switched off meanwhile; a
  // closed client just returns nothing from capture_event.
  return client_;
}

void CrashReporting::log(std::string_view line) const {
  if (config_.hooks.log) config_.hooks.log(line);
}

void start_crash_reporting(CrashReporting& reporting, bool share) {
  const auto& config = reporting.config();
  if (config.endpoint && !config.debug_build) {
    configure_crash_reporting(reporting, share);
    return;
  }
  if (config.hooks.log) {
    config.hooks.log(fmt::format("crash reporting: off ({})", config.debug_build ? "a debug build never sends"
                                                                                 : "not configured in this build"));
  }
  // Reporting cannot run in this build, so a record left on disk is removed.
  delete_pending_crash_record(reporting);
}

void configure_crash_reporting(CrashReporting& reporting, bool share) {
  // Held during the whole switch. client() locks the same mutex, so the code called from here uses
  // client_ directly.
  std::lock_guard lock(reporting.mutex_);
  const auto& config = reporting.config_;
  if (!config.endpoint || config.debug_build || !share) {
    reporting.switch_off();
  } else if (!reporting.client_) {
    reporting.switch_on();
  }
}

void CrashReporting::switch_off() {
  if (!client_) {
    delete_pending_crash_record(*this);
    return;
  }
  // Leaves client_ empty, so a later call can switch reporting on again.
  auto client = std::move(client_);
  // The handler is disarmed first and the record deleted last, so a record written just before the
  // switch is removed too.
  if (config_.hooks.disarm_native_crash_handler) config_.hooks.disarm_native_crash_handler();
  set_current_crash_client(std::nullopt);
  client->close();
  client.reset();
  log("crash reporting: off (sharing anonymous usage data turned off)");
  delete_pending_crash_record(*this);
}

void CrashReporting::switch_on() {
  const auto& hooks = config_.hooks;
  const OsInfo os = hooks.os_info ? hooks.os_info() : OsInfo{};
  CrashTransportConfig transport;
  // Relies on configure_crash_reporting having checked that an endpoint is set.
  transport.endpoint = *config_.endpoint;
  transport.client_id = "kivo/" + config_.version;
  transport.http = hooks.http_client ? hooks.http_client() : nullptr;
  transport.counter_file = config_.data_folder / COUNTER_FILE;
  transport.day_clock = hooks.day_clock;
  transport.log = hooks.log;
  transport.write_file = hooks.write_file;

  CrashClientOptions options;
  options.dsn = *config_.endpoint;
  options.release = "kivo@" + config_.version;
  options.environment = config_.environment;
  // The hook outlives this function, so it holds its own copies of the system info and the
  // scrubber.
  options.before_send = [os, scrubber = config_.scrubber](base::JsonValue event) -> std::optional<base::JsonValue> {
    if (!scrubber) return event;
    return prepare_crash_event(std::move(event), os.name, os.version, *scrubber);
  };
  options.transport = CrashTransport::create(std::move(transport));
  client_ = std::make_shared<CrashClient>(std::move(options));

  if (config_.report_panics) {
    install_panic_hook({hooks.capture_stack, hooks.disarm_native_crash_handler});
    set_current_crash_client(CrashClientState{client_, hooks.module_at, config_.kind, config_.arch});
  }
  // A missing install hook is treated like a failed install: the client stays on and the log gives
  // the reason.
  const auto installed = hooks.install_native_crash_handler
                             ? hooks.install_native_crash_handler(pending_record_path(), config_.version)
                             : std::expected<void, std::string>(std::unexpected("no native crash handler"));
  if (installed) {
    log("crash reporting: on");
  } else {
    log(fmt::format("crash reporting: on for panics only (native crashes: {})", installed.error()));
  }
  // Must follow the creation of client_, which sends the event.
  report_pending_crash();
}

void CrashReporting::report_pending_crash() {
  bool missing = false;
  const auto bytes = read_pending(pending_record_path(), missing);
  if (missing) return;
  // The bytes are already in memory. Deleting before parsing means each record gets one attempt,
  // so a bad one cannot disturb every start.
  delete_pending_crash_record(*this);
  const auto record = bytes ? read_crash_record(*bytes) : std::nullopt;
  if (!record) {
    log("crash reporting: a crash record could not be read; deleted");
    return;
  }
  const auto now = config_.hooks.now ? config_.hooks.now() : std::chrono::system_clock::now();
  // Both sides are converted to double before subtracting, so a record time ahead of the clock
  // gives a negative age and is still reported.
  const double age = std::chrono::duration<double>(now.time_since_epoch()).count() - static_cast<double>(record->time);
  if (age > MAX_PENDING_RECORD_AGE_SECONDS) {
    log("crash reporting: a crash record older than 30 days was deleted");
    return;
  }
  log("crash reporting: the last run ended in a native crash; reporting it");
  client_->capture_event(native_crash_event(*record, config_.environment));
}

void delete_pending_crash_record(const CrashReporting& reporting) {
  const auto path = reporting.pending_record_path();
  std::error_code error;
  // A file that was not there is no error; only a real failure is logged, and the caller carries
  // on either way.
  if (fs::remove(path, error) || !error || error == std::errc::no_such_file_or_directory) return;
  if (const auto& log = reporting.config().hooks.log) {
    log(fmt::format("crash reporting: cannot delete {}: {} (os error {})", path.string(), error.message(),
                    error.value()));
  }
}

}  // namespace lumaro::crash_report
