/*
 * Turns one named installer event into an analytics request and reports the outcome as a single
 * line. run_usage_event adds the computer's facts, has the pairs checked by parse_installer_event,
 * and queues the event; a dry run prints it and stops there. Otherwise a detached worker runs
 * send_installer_event, which finds or creates the usage id and posts. The worker and the waiting
 * caller share only a LineSlot, and sends_running counts the workers that have not finished. Event
 * errors are returned before a worker starts, so the send itself only yields text.
 */
#include "lumaro/windows_setup/installer_usage.h"

#include <atomic>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "lumaro/base/json.h"
#include "lumaro/base/thread.h"
#include "lumaro/usage_analytics/usage_files.h"
#include "lumaro/usage_analytics/usage_service.h"

namespace lumaro::windows_setup {
namespace {

namespace ua = usage_analytics;
using Kind = InstallerEventError::Kind;

// Gives every check the same short way to fail; the name is copied, so the error may outlive the
// arguments it came from.
std::unexpected<InstallerEventError> refuse(Kind kind, std::string_view name) {
  return std::unexpected(InstallerEventError{kind, std::string(name)});
}

// The pairs of one event, each used at most once (the first pair with its key).
class PropReader {
 public:
  // Keeps a reference to the pairs, so they must outlive the reader and the views that take()
  // returns.
  explicit PropReader(const EventProps& props) : props_(props), used_(props.size(), false) {}

  // Marks the pair as used, so a second call with the same key finds the next duplicate or
  // nothing. Readers therefore take each key once and leave repeats for unused() to find.
  std::optional<std::string_view> take(std::string_view key) {
    for (std::size_t i = 0; i < props_.size(); ++i) {
      if (!used_[i] && props_[i].first == key) {
        used_[i] = true;
        return props_[i].second;
      }
    }
    return std::nullopt;
  }
  // The first pair not used: an unknown key or a repeated one.
  std::optional<std::string> unused() const {
    for (std::size_t i = 0; i < props_.size(); ++i) {
      if (!used_[i]) return props_[i].first;
    }
    return std::nullopt;
  }

 private:
  const EventProps& props_;
  std::vector<bool> used_;
};

template <class T>
using Parsed = std::expected<T, InstallerEventError>;

// Looks a required property up in a fixed table. The comparison is exact, so "True" is a bad value
// where "true" is accepted, and an absent key is told apart from a wrong one.
template <class T, std::size_t N>
Parsed<T> one_of(PropReader& r, std::string_view key, const std::pair<std::string_view, T> (&choices)[N]) {
  auto value = r.take(key);
  if (!value) return refuse(Kind::MissingProperty, key);
  for (const auto& [text, v] : choices) {
    if (*value == text) return v;
  }
  return refuse(Kind::BadValue, key);
}

Parsed<bool> flag(PropReader& r, std::string_view key) {
  static constexpr std::pair<std::string_view, bool> choices[] = {{"true", true}, {"false", false}};
  return one_of(r, key, choices);
}

// Reads a required number by hand so that signs, spaces and overflow are all decided here: "+5"
// gives 5 and "007" gives 7, while "+", "-1" and an empty value are refused.
Parsed<std::uint32_t> decimal_u32(PropReader& r, std::string_view key) {
  auto value = r.take(key);
  if (!value) return refuse(Kind::MissingProperty, key);
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return refuse(Kind::BadValue, key);
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse(Kind::BadValue, key);
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so n never exceeds 32 bits before the next multiplication and the
    // 64-bit arithmetic cannot overflow. 4294967295 passes; 4294967296 is refused at its last
    // digit.
    if (n > 0xFFFFFFFFull) return refuse(Kind::BadValue, key);
  }
  return static_cast<std::uint32_t>(n);
}

// Reads in a fixed order and returns at the first problem, so with several bad properties the
// caller hears about the earliest one in this order, not in the order of the pairs. The two tables
// must accept every text that secure_boot_text and smart_app_control_text write.
Parsed<ua::UsageEvent> read_started(PropReader& r) {
  static constexpr std::pair<std::string_view, ua::SecureBootState> boot[] = {
      {"on", ua::SecureBootState::on}, {"off", ua::SecureBootState::off}, {"unknown", ua::SecureBootState::unknown}};
  static constexpr std::pair<std::string_view, ua::SmartAppControlState> sac[] = {
      {"off", ua::SmartAppControlState::off},
      {"on", ua::SmartAppControlState::on},
      {"evaluation", ua::SmartAppControlState::evaluation},
      {"unknown", ua::SmartAppControlState::unknown}};
  ua::SetupStarted e;
  auto upgrade = flag(r, "upgrade");
  if (!upgrade) return std::unexpected(upgrade.error());
  auto signed_ = flag(r, "signed");
  if (!signed_) return std::unexpected(signed_.error());
  auto build = decimal_u32(r, "windows_build");
  if (!build) return std::unexpected(build.error());
  auto secure = one_of(r, "secure_boot", boot);
  if (!secure) return std::unexpected(secure.error());
  auto smart = one_of(r, "smart_app_control", sac);
  if (!smart) return std::unexpected(smart.error());
  auto webview = flag(r, "webview2_present");
  if (!webview) return std::unexpected(webview.error());
  e.upgrade = *upgrade;
  e.signed_ = *signed_;
  e.windows_build = *build;
  e.secure_boot = *secure;
  e.smart_app_control = *smart;
  e.webview2_present = *webview;
  return e;
}

Parsed<ua::UsageEvent> read_driver(PropReader& r) {
  static constexpr std::pair<std::string_view, ua::SetupDriverResult> results[] = {
      {"installed", ua::SetupDriverResult::installed}, {"failed", ua::SetupDriverResult::failed}};
  auto result = one_of(r, "result", results);
  if (!result) return std::unexpected(result.error());
  ua::SetupDriver e;
  e.result = *result;
  // The error text is optional and is accepted with either result; leaving it untaken would make
  // parse_installer_event refuse it as unknown.
  if (auto error = r.take("error")) e.error = std::string(*error);
  return e;
}

Parsed<ua::UsageEvent> read_finished(PropReader& r) {
  static constexpr std::pair<std::string_view, ua::SetupFinishedResult> results[] = {
      {"completed", ua::SetupFinishedResult::completed},
      {"cancelled", ua::SetupFinishedResult::cancelled},
      {"failed", ua::SetupFinishedResult::failed}};
  auto result = one_of(r, "result", results);
  if (!result) return std::unexpected(result.error());
  auto seconds = decimal_u32(r, "seconds");
  if (!seconds) return std::unexpected(seconds.error());
  return ua::SetupFinished{*result, *seconds};
}

// The text goes back through read_started, so a spelling that its table lacks would turn every
// setup_started event into a bad value. A value outside the enum also ends as "unknown".
std::string_view secure_boot_text(ua::SecureBootState s) {
  switch (s) {
    case ua::SecureBootState::on: return "on";
    case ua::SecureBootState::off: return "off";
    case ua::SecureBootState::unknown: break;
  }
  return "unknown";
}

// Bound to the smart_app_control table in read_started in the same way: both sides must change
// together.
std::string_view smart_app_control_text(ua::SmartAppControlState s) {
  switch (s) {
    case ua::SmartAppControlState::off: return "off";
    case ua::SmartAppControlState::on: return "on";
    case ua::SmartAppControlState::evaluation: return "evaluation";
    case ua::SmartAppControlState::unknown: break;
  }
  return "unknown";
}

// Build 22631 becomes the OS version "10.0.22631".
ua::UsageAppInfo installer_app_info(std::uint32_t build) {
  ua::UsageAppInfo info;
  info.source = ua::UsageSource::installer;
  info.version = "0.1.2";
  info.os = ua::UsageOs::windows;
  info.os_version = fmt::format("10.0.{}", build);
  info.build_channel = ua::BuildChannel::test;
  return info;
}

// The slot through which the worker hands its line to the waiting caller.
// Workers whose send is still running.
std::atomic<int> sends_running{0};

// Held by shared_ptr on both sides, so a worker that finishes late still has a mutex and a line to
// write to after the caller has gone. An empty line means that the worker is not done yet.
struct LineSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::string> line;
};

}  // namespace

std::string InstallerEventError::text() const {
  switch (kind) {
    case Kind::NotAnInstallerEvent: return fmt::format("not an installer event: {}", name);
    case Kind::NotAProperty: return fmt::format("not a property of this event: {}", name);
    case Kind::MissingProperty: return fmt::format("missing property: {}", name);
    case Kind::BadValue: return fmt::format("bad value for {}", name);
  }
  // Reached only if kind holds a value outside the enum; the switch covers all four kinds.
  return {};
}

// An empty optional compares unequal to any number, so an absent value falls through to unknown,
// as does any number other than 0 and 1.
ua::SecureBootState secure_boot_from(std::optional<std::uint32_t> value) {
  if (value == 1u) return ua::SecureBootState::on;
  if (value == 0u) return ua::SecureBootState::off;
  return ua::SecureBootState::unknown;
}

// The order differs from Secure Boot in having a third state: 2 is evaluation, and anything else,
// or nothing, is unknown.
ua::SmartAppControlState smart_app_control_from(std::optional<std::uint32_t> value) {
  if (value == 0u) return ua::SmartAppControlState::off;
  if (value == 1u) return ua::SmartAppControlState::on;
  if (value == 2u) return ua::SmartAppControlState::evaluation;
  return ua::SmartAppControlState::unknown;
}

std::expected<ua::UsageEvent, InstallerEventError> parse_installer_event(std::string_view name,
                                                                        const EventProps& props) {
  PropReader reader(props);
  // Starts out as the refusal, so an unknown name can return it unchanged from the last branch.
  Parsed<ua::UsageEvent> event = refuse(Kind::NotAnInstallerEvent, name);
  if (name == "setup_started") {
    event = read_started(reader);
  } else if (name == "setup_driver") {
    event = read_driver(reader);
  } else if (name == "setup_finished") {
    event = read_finished(reader);
  } else if (name == "setup_uninstalled") {
    event = ua::SetupUninstalled{};
  } else {
    return event;
  }
  // The reader's own error wins over leftovers, because a reader that stopped early has not taken
  // all its properties and unused() would blame a valid one.
  if (!event) return event;
  // Also catches repeats: with "seconds" given twice the first is used and the second is refused
  // here. For setup_uninstalled, which takes no properties, any pair ends up here.
  if (auto extra = reader.unused()) return refuse(Kind::NotAProperty, *extra);
  return event;
}

std::expected<ua::UsageEvent, InstallerEventError> build_installer_event(std::string_view name,
                                                                        const EventProps& props,
                                                                        const SystemFacts& facts) {
  if (name != "setup_started") return parse_installer_event(name, props);
  // These three facts are measured, not passed in. Refusing them before parsing means that the
  // caller gets the same error whatever value was given, instead of having that value judged
  // first.
  for (const auto& [key, value] : props) {
    if (key == "windows_build" || key == "secure_boot" || key == "smart_app_control") {
      return refuse(Kind::NotAProperty, key);
    }
  }
  // The facts are added to a copy as text, so that they pass through the same checks as properties
  // from the command line.
  EventProps all = props;
  all.emplace_back("windows_build", fmt::format("{}", facts.windows_build));
  all.emplace_back("secure_boot", std::string(secure_boot_text(facts.secure_boot)));
  all.emplace_back("smart_app_control", std::string(smart_app_control_text(facts.smart_app_control)));
  return parse_installer_event(name, all);
}

// Each early return is one outcome line. The order matters: configuration and folder come first,
// then the opt-out marker, and only then the id, so a PC that has opted out neither gets an id nor
// sends anything.
std::string send_installer_event(const InstallerUsageServices& services, const ua::QueuedEvent& q,
                                 bool may_create_id) {
  if (!services.config) return "[INFO] usage data is not configured in this build: nothing sent";
  if (!services.machine_folder) return fmt::format("[WARN] no ProgramData folder: usage event {} not sent", q.event);
  const std::filesystem::path& folder = *services.machine_folder;
  // Opened once without following a link at its name; everything below works relative to it.
  auto opened = ua::UsageFolder::open(folder);
  // Only a link stops the send here. Other failures to open, such as a folder that does not exist
  // yet, go on without an id, and the folder may be created below.
  if (!opened && opened.error().code == ELOOP) {
    return fmt::format("[WARN] {} is a link or junction: usage event {} not sent", folder.string(), q.event);
  }
  if (opened && opened->present(ua::USAGE_OFF_FILE)) {
    return "[INFO] usage data is turned off on this PC: nothing sent";
  }
  std::optional<std::string> id;
  if (opened) {
    // A file that does not parse leaves id empty and is treated like a missing one: it is replaced
    // if an id may be created.
    if (auto text = opened->read(ua::USAGE_ID_FILE)) id = ua::parse_usage_id(*text);
  }
  if (!id) {
    if (!may_create_id) return fmt::format("[INFO] no usage id on this PC: usage event {} not sent", q.event);
    std::string reason;
    auto bytes = services.random();
    if (!bytes) {
      reason = "no random bytes";
    } else {
      id = ua::new_usage_id(*bytes);
      // The folder is created only when it could not be opened and random bytes are at hand, so a
      // failure there leaves no empty folder behind.
      if (!opened) opened = ua::UsageFolder::create(folder);
      const auto file = folder / ua::USAGE_ID_FILE;
      if (!opened) {
        reason = fmt::format("cannot create {}: {}", folder.string(), opened.error().text());
      } else if (auto written = opened->write(ua::USAGE_ID_FILE, *id); !written) {
        reason = fmt::format("cannot write {}: {}", file.string(), written.error().text());
      }
    }
    // An id that could not be stored is not used, even though it exists in memory; otherwise the
    // next event would get a different one and the two could not be linked.
    if (!reason.empty()) return fmt::format("[WARN] usage event {} not sent: {}", q.event, reason);
  }
  // The request builder takes a list, so the single event is sent as a batch of one.
  const std::vector<ua::QueuedEvent> batch = {q};
  auto posted = services.post(ua::build_track_request(batch, *services.config, *id));
  if (!posted) return fmt::format("[WARN] usage event {} not sent: {}", q.event, posted.error().text());
  ua::TrackOutcome outcome = ua::read_track_reply(posted->status, posted->body);
  if (std::holds_alternative<ua::TrackAccepted>(outcome)) return fmt::format("[OK] usage event {} sent", q.event);
  // Retry only chooses the wording here: the event is not kept or sent again.
  if (std::holds_alternative<ua::TrackRetry>(outcome)) {
    return fmt::format("[WARN] usage event {} not taken (HTTP {})", q.event, posted->status);
  }
  // Accepted and retry have returned by now, so the reply must hold TrackDropped; a further
  // alternative in TrackOutcome would make std::get throw.
  return fmt::format("[WARN] usage event {} refused: {}", q.event, std::get<ua::TrackDropped>(outcome).message);
}

// May be read from any thread, since the counter is atomic. It stays true after a timeout until
// the worker has finished.
bool usage_send_outstanding() { return sends_running.load() > 0; }

void remove_usage_files(const std::filesystem::path& folder) {
  auto opened = ua::UsageFolder::open(folder);  // a link in the folder's place: nothing is removed
  if (!opened) return;
  (void)opened->remove(ua::USAGE_ID_FILE);
  (void)opened->remove(ua::USAGE_OFF_FILE);
}

std::expected<void, InstallerEventError> run_usage_event(std::string_view name, const EventProps& props, bool dry_run,
                                                         const InstallerUsageServices& services, std::ostream& out) {
  // Read for every event, not only setup_started, because the build number also goes into the app
  // information.
  SystemFacts facts = services.facts();
  auto event = build_installer_event(name, props, facts);
  if (!event) return std::unexpected(event.error());
  ua::UsageRandom bytes{};
  if (auto random = services.random()) bytes = *random;
  ua::QueuedEvent q = ua::build_queued_event(*event, installer_app_info(facts.windows_build), services.now_ms(), bytes);
  // Returns before the worker and before the removal at the end, so a dry run of setup_uninstalled
  // keeps the usage files.
  if (dry_run) {
    out << fmt::format("[DRY] usage event {} {}\n", q.event, base::json_text(ua::properties_json(q.properties)));
    return {};
  }

  auto slot = std::make_shared<LineSlot>();
  // An uninstall reports only under an id that already exists; creating one would write a file
  // that is about to be deleted.
  bool may_create_id = name != "setup_uninstalled";
  // The worker owns copies of what it uses; it may outlive this call and ends with the process
  // (see usage_send_outstanding).
  ++sends_running;
  // The counter goes up before the thread starts, so usage_send_outstanding cannot miss a worker
  // that has not begun to run. Captures are by value except for the shared slot; a reference to
  // `services` could dangle once the caller has timed out.
  std::thread([slot, services, q, may_create_id] {
    base::prepare_current_thread();
    std::string line = send_installer_event(services, q, may_create_id);
    {
      std::lock_guard lock(slot->mutex);
      slot->line = std::move(line);
      slot->ready.notify_all();
    }
    // Lowered last, after the line is handed over. For a moment the caller may have its line while
    // the count is still above zero, which errs towards reporting a running send.
    --sends_running;
  }).detach();
  {
    std::unique_lock lock(slot->mutex);
    // The predicate covers a worker that finished before the wait began, as well as spurious
    // wake-ups; a plain wait would miss that earlier notification and run to the timeout.
    if (slot->ready.wait_for(lock, std::chrono::milliseconds(services.wait_ms), [&] { return slot->line.has_value(); })) {
      out << *slot->line << "\n";
    } else {
      // The worker goes on after this line and may still succeed. The seconds shown are a separate
      // field from wait_ms, so the two must be changed together.
      out << fmt::format("[WARN] usage event {} not sent within {} s\n", q.event, services.wait_seconds_shown);
    }
  }
  // Comes after the wait, so the worker normally has read the id by then. The files go whatever
  // the outcome of the send, and a late worker cannot bring them back because it may not create an
  // id.
  if (name == "setup_uninstalled" && services.machine_folder) remove_usage_files(*services.machine_folder);
  return {};
}

}  // namespace lumaro::windows_setup
