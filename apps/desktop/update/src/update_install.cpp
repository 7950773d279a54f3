/*
 * Takes a pending update from bytes in memory to a started installer, and on a later start reports
 * how that went. install_update takes the update out of UpdateState, has prepare write, re-read,
 * check and stage it, leaves a marker file and starts the installer; if preparing or starting
 * fails, the update goes back into the state. check_update_marker later compares that marker with
 * the running version to build the state's first view. update_install and install_waiting_update
 * stand in front and hold the installation back while stream_is_on reports a stream. The view and
 * the pending update have separate mutexes, so neither waits for the other.
 */
#include "lumaro/desktop/update_install.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "lumaro/base/ascii.h"
#include "lumaro/base/error.h"
#include "lumaro/base/json.h"
#include "lumaro/base/overloaded.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/base/utf8.h"
#include "lumaro/desktop/minisign.h"
#include "lumaro/host_app/device_lists.h"
#include "lumaro/host_app/file_helpers.h"

// POSIX leaves this declaration to the program. verify_installer_signature passes it to
// posix_spawn, so the helper runs with this process's environment.
extern char** environ;

namespace lumaro::desktop {

using base::JsonValue;

namespace {

// The carriage return is in the set, so trim also removes what remains of a CRLF ending.
constexpr std::string_view SPACE = " \t\n\r\v\f";

// The result is a view into `text` and must not outlive it. Once a first non-space is found, a
// last one must exist too, so the second search needs no check: " ab " gives start 1, last 2 and
// length 2.
std::string_view trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(SPACE);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(SPACE) - start + 1);
}

// Empty text is refused, which is how is_file_name_version rejects a missing part such as in
// "1..2". The range test keeps to ASCII digits whatever the locale.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits at line feeds, dropping a carriage return before each.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`. A final line feed adds no empty line, but an empty line in the
  // middle is kept: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    // A last line without a line feed keeps its carriage return, as there it is not part of a line
    // ending.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// Takes an errno value. Callers read errno in the return statement itself, before a descriptor's
// destructor can run and change it.
std::string io_text(int error) { return host_app::IoError{error}.text(); }

// Writes all of `bytes` to `fd`, retrying after signals.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(io_text(errno));
    // A write may take fewer bytes than asked, so the view moves on by the number written and the
    // loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// An empty sink is allowed and drops the line, so callers need no check of their own.
void log_line(const base::LineSink& log, const std::string& line) {
  if (log) log(line);
}

// Accepts null so that callers can pass the result of find directly. A missing state, one that is
// not a string, or another word counts as not active.
bool active_state(const JsonValue* record) {
  if (record == nullptr) return false;
  const JsonValue* state = record->find("state");
  const std::string* text = state != nullptr ? state->as_string() : nullptr;
  return text != nullptr && (*text == "starting" || *text == "streaming" || *text == "reconnecting");
}

// Writes the bytes to a new file at `path` and makes them durable.
std::expected<void, std::string> write_installer(const std::filesystem::path& path, std::string_view bytes) {
  // Mode 0700 gives the file execute permission, for its owner alone. O_TRUNC would empty a file
  // already there, but prepare unlinks the path beforehand.
  base::UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0700));
  if (!fd.valid()) return std::unexpected(io_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // Closing a file does not force its data to the disk, so the sync has to come first, while the
  // descriptor is still open.
  if (::fsync(fd.get()) != 0) return std::unexpected(io_text(errno));
  // Released before closing, so that a close error can be returned and the destructor does not
  // close the same number a second time.
  if (::close(fd.release()) != 0) return std::unexpected(io_text(errno));
  return {};
}

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(io_text(errno));
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal before any data arrived is not a failure; the read is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(io_text(errno));
    }
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// The verified bytes in a sealed in-memory file: nothing can change them after the check, as a
// process of the same user can change the installer in the user's data folder. The file starts by
// its /proc/self/fd path, which the started program's exec resolves to this file.
class StagedInstaller {
 public:
  static std::expected<StagedInstaller, std::string> stage(std::string_view bytes) {
    // Sealing must be allowed at creation, or F_ADD_SEALS fails. Without MFD_CLOEXEC the
    // descriptor stays open across exec, which the /proc/self/fd path relies on in a child
    // process.
    base::UniqueFd fd(::memfd_create("KIVO-installer", MFD_ALLOW_SEALING));
    if (!fd.valid()) return std::unexpected(io_text(errno));
    if (auto written = write_all(fd.get(), bytes); !written) return std::unexpected(std::move(written.error()));
    // The seals come after the writing, since they block writes and any change of size.
    // F_SEAL_SEAL also fixes the set of seals itself.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
      return std::unexpected(io_text(errno));
    return StagedInstaller(std::move(fd));
  }
  // The path names a descriptor number of the process that resolves it, and is valid only while
  // this object keeps the descriptor open.
  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

 private:
  explicit StagedInstaller(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// The order matters: the bytes are written, read back from the disk, checked, and then those same
// read bytes are staged. Any failure returns a text that install_update logs and reports, and
// nothing gets staged.
std::expected<StagedInstaller, std::string> prepare(const UpdateInstaller& installer, const PendingUpdate& update,
                                                    const std::filesystem::path& folder,
                                                    const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(io_text(error.value()));
  // Removing the old entry makes the next open create a fresh file, rather than truncate one left
  // by an earlier attempt or write through a link. A path that does not exist is the normal case.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_text(errno));
  if (auto written = write_installer(path, update.installer); !written) return std::unexpected(written.error());
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  // An empty check function refuses the installer instead of skipping the check.
  // feed_signature_check returns such a function for an empty key.
  if (!installer.check_signature) return std::unexpected(std::string("signature on the disk: no update feed is configured"));
  if (auto checked = installer.check_signature(*bytes, update); !checked) {
    return std::unexpected(fmt::format("signature on the disk: {}", checked.error()));
  }
  // With no accepted thumbprints the publisher is not asked about at all. Otherwise a missing
  // verify_publisher counts as no answer, which parse_verify_answer turns into a refusal.
  if (!installer.accepted.empty()) {
    const auto answer = installer.verify_publisher ? installer.verify_publisher(path) : std::nullopt;
    const PublisherCheck verdict = parse_verify_answer(installer.accepted, answer);
    if (const auto* refused = std::get_if<PublisherRefused>(&verdict)) {
      return std::unexpected(fmt::format("Authenticode: {}", refused->reason));
    }
  }
  return StagedInstaller::stage(*bytes);
}

}  // namespace

// ---- state ------------------------------------------------------------------------------------

UpdateView UpdateState::view() const {
  std::lock_guard lock(view_mutex_);
  return view_;
}

// Leaves the state empty, so of two callers at the same time one gets the update and the other
// gets nothing. Whoever takes it must put it back if it is to be tried again.
std::optional<PendingUpdate> UpdateState::take_pending() {
  std::lock_guard lock(pending_mutex_);
  return std::exchange(pending_, std::nullopt);
}

void UpdateState::put_pending(PendingUpdate update) {
  std::lock_guard lock(pending_mutex_);
  // Replaces whatever is pending by then, without comparing versions.
  pending_ = std::move(update);
}

// Accepts three dot-separated numbers with an optional suffix after "-" or "+". Letters, digits,
// ".", "+" and "-" are the whole character set, so the text has no path separator, space or line
// break and can go into a folder name, a file name and the marker.
bool is_file_name_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '+' || c == '-';
    if (!allowed) return false;
  }
  // The suffix is cut off before the numbers are checked: "1.2.3-rc.1" leaves "1.2.3", so dots in
  // the suffix do not count as parts.
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  for (int part = 0; part < 3; ++part) {
    const std::size_t dot = core.find('.');
    if ((part < 2) != (dot != std::string_view::npos)) return false;
    if (!is_digits(core.substr(0, dot))) return false;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return true;
}

// ---- marker -----------------------------------------------------------------------------------

std::string update_marker_text(const UpdateMarker& marker) {
  return fmt::format("from={}\nto={}\nat={}\n", marker.from, marker.to, marker.at);
}

std::optional<UpdateMarker> parse_update_marker(std::string_view text) {
  // The limit also covers files cut off by read_update_marker: its 600-byte buffer is larger than
  // the 512 bytes accepted here, so an overlong file is refused rather than parsed in part.
  if (text.size() >= 513 || !base::is_valid_utf8(text)) return std::nullopt;
  std::optional<std::string_view> from, to, at;
  for (std::string_view line : lines_of(text)) {
    line = trim(line);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    std::optional<std::string_view>* slot = key == "from" ? &from : key == "to" ? &to : key == "at" ? &at : nullptr;
    // The first of several equal keys wins. Unknown keys are ignored, as are lines without "=".
    if (slot != nullptr && !*slot) *slot = value;
  }
  if (!from || !to || !at || !is_file_name_version(*from) || !is_file_name_version(*to)) return std::nullopt;
  // The largest 64-bit number, 18446744073709551615, has 20 digits. A larger number of 20 digits
  // passes here and is refused by from_chars as out of range.
  if (at->size() > 20 || !is_digits(*at)) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(at->data(), at->data() + at->size(), seconds);
  if (error != std::errc() || end != at->data() + at->size()) return std::nullopt;
  // The three values are views into the caller's text, so the versions are copied into strings
  // here.
  return UpdateMarker{std::string(*from), std::string(*to), seconds};
}

std::optional<UpdateMarker> read_update_marker(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[600];
  // A file shorter than the buffer sets the fail and end bits, which is expected; gcount gives the
  // real length, and the check below looks only for a real read error.
  file.read(buffer, sizeof buffer);
  text.assign(buffer, static_cast<std::size_t>(file.gcount()));
  if (file.bad()) return std::nullopt;
  return parse_update_marker(text);
}

// Meant to run before the app uses the state, as it creates it. `installed` is called with the old
// version when the marker shows a finished update, and may be empty.
std::shared_ptr<UpdateState> check_update_marker(const std::filesystem::path& data_folder,
                                                 std::string_view running_version, const base::LineSink& log,
                                                 const std::function<void(std::string_view from)>& installed) {
  const std::filesystem::path path = data_folder / UPDATE_MARKER_FILE;
  UpdateView view = UpdateOff{UpdateOffReason::NoKey};
  std::error_code error;
  (void)std::filesystem::symlink_status(path, error);
  // The status is that of the entry itself, not of a link's target, so even a dangling link gets
  // past here and is removed.
  if (!error) {
    const auto marker = read_update_marker(path);
    // Removed before the outcome is known, so that one attempt is reported once and an unreadable
    // marker does not stay behind.
    std::filesystem::remove(path, error);
    // With a marker from 1.0.0 to 1.1.0, running 1.1.0 means updated and running 1.0.0 means not
    // installed. Running 1.2.0 fits neither, so the marker says nothing about it and is dropped.
    if (marker && (running_version == marker->to || running_version == marker->from)) {
      if (running_version == marker->to) {
        if (installed) installed(marker->from);
        view = UpdateUpdated{marker->to};
      } else {
        // The same path that install_update gives the installer for its log. The two must change
        // together, or the view points to a file that is not there.
        const auto log_path = data_folder / "updates" / marker->to / fmt::format("setup-{}.log", marker->to);
        view = UpdateNotInstalled{marker->to, log_path.string()};
      }
      log_line(log, fmt::format("update: from {} to {}: {}", marker->from, marker->to, update_view_debug(view)));
    }
  }
  auto state = std::make_shared<UpdateState>(std::move(view));
  log_line(log, "update: off (NoKey)");
  return state;
}

// When in doubt the answer is yes: a state that cannot be parsed or has no "otherSessions" array
// counts as streaming, which holds an installation back. No state at all means no stream.
bool stream_is_on(const std::optional<std::string>& last_state) {
  if (!last_state) return false;
  const auto root = base::parse_json(*last_state);
  if (!root) return true;
  const JsonValue* other = root->find("otherSessions");
  if (other == nullptr || !other->is_array()) return true;
  // A missing "session" counts as inactive. One active entry among the others is enough: an idle
  // session next to a "reconnecting" one gives a count of 1 and the answer true.
  int count = active_state(root->find("session")) ? 1 : 0;
  for (const JsonValue& session : *other->as_array()) count += active_state(&session) ? 1 : 0;
  return count > 0;
}

// ---- publisher check --------------------------------------------------------------------------

const std::string_view PUBLISHER_CONFIGURATION = R"({
  "$comment": "SHA-1 thumbprints of the code-signing certificates whose installers the app starts; none means the setup helper is not asked.",
  "windowsPublisherThumbprints": []
})";

// Anything malformed is left out rather than reported, so broken JSON gives an empty list, and an
// empty list turns the publisher check off.
std::vector<std::string> accepted_publisher_thumbprints(std::string_view configuration) {
  std::vector<std::string> out;
  const auto root = base::parse_json(configuration);
  if (!root) return out;
  const JsonValue* list = root->find("windowsPublisherThumbprints");
  if (list == nullptr || !list->is_array()) return out;
  for (const JsonValue& item : *list->as_array()) {
    const std::string* text = item.as_string();
    if (text == nullptr) continue;
    // Upper case here is what parse_verify_answer relies on when it compares thumbprints.
    std::string thumbprint = base::ascii_upper(trim(*text));
    // A SHA-1 hash is 20 bytes, so 40 hexadecimal digits. A thumbprint written with spaces between
    // its digits is longer and is left out.
    if (thumbprint.size() == 40 && thumbprint.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
      out.push_back(std::move(thumbprint));
    }
  }
  return out;
}

// The accepted list is looked at first, so without one even a missing answer is no refusal. With a
// list, the single way to a trusted result is "trusted " followed by a thumbprint from it.
PublisherCheck parse_verify_answer(const std::vector<std::string>& accepted, const std::optional<std::string>& answer) {
  if (accepted.empty()) return PublisherNotChecked{};
  if (!answer) return PublisherRefused{"the signature could not be checked (the setup helper did not answer)"};
  const std::string_view line = trim(*answer);
  if (line.starts_with("trusted ")) {
    // Skips the 8 characters of "trusted ", as the 12 below are those of "not-trusted ". The outer
    // trim has removed trailing space, so a bare "trusted" does not match and ends as an
    // unexpected answer.
    const std::string thumbprint = base::ascii_upper(trim(line.substr(8)));
    for (const std::string& known : accepted) {
      if (known == thumbprint) return PublisherTrusted{};
    }
    return PublisherRefused{fmt::format("signed by {}, not by the publisher's certificate", thumbprint)};
  }
  if (line.starts_with("not-trusted ")) {
    return PublisherRefused{fmt::format("Windows does not trust its signature ({})", trim(line.substr(12)))};
  }
  return PublisherRefused{fmt::format("unexpected answer from the setup helper: {}", host_app::quoted_text(line))};
}

// Returns the helper's first non-blank line, or nothing if the helper cannot be started, overruns
// the limit, cannot be read or prints nothing. Its exit status is not examined;
// parse_verify_answer judges the text alone.
std::optional<std::string> verify_installer_signature(const std::filesystem::path& executable,
                                                      const std::filesystem::path& installer,
                                                      std::chrono::milliseconds limit) {
  if (!executable.has_parent_path()) return std::nullopt;
  const std::string helper = (executable.parent_path() / "lumaro-setup.exe").string();
  int out[2];
  // Close-on-exec keeps both original ends out of the helper. The dup2 action below gives it a
  // copy as standard output, and a copy does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd read_end(out[0]);
  base::UniqueFd write_end(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn wants pointers to mutable characters, so the arguments are held in strings that
  // live until the call is over.
  std::string args[] = {helper, "verify-catalog", "--catalog", installer.string()};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds a write end, the pipe never reports end of output. Closing it makes
  // the zero-length read below possible once the helper is done.
  write_end = base::UniqueFd();
  if (spawned != 0) return std::nullopt;

  // Poll every 100 ms, draining the output so that the helper never blocks on a full pipe.
  std::string output;
  bool output_ok = true;
  // The steady clock does not jump when the system time is set, so the limit stays a true
  // duration.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 || std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // SIGKILL ends the helper but leaves a zombie until it is waited for, and a signal may
      // interrupt that wait.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    pollfd fd{read_end.get(), POLLIN, 0};
    if (::poll(&fd, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
      if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
      if (got < 0 && errno != EINTR) output_ok = false;
      if (got == 0) {
        // End of output: the helper is ending; keep waiting for it without reading.
        read_end = base::UniqueFd();
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
    }
  }
  // The helper can exit between two polls with output still in the pipe, so the rest is read here.
  // After a zero-length read above, the descriptor is already closed and nothing is left.
  if (read_end.valid()) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(read_end.get(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
    if (got < 0) output_ok = false;
  }
  if (!output_ok) return std::nullopt;
  for (std::string_view line : lines_of(output)) {
    if (!trim(line).empty()) return std::string(line);
  }
  return std::nullopt;
}

// ---- feed signature ---------------------------------------------------------------------------

const std::string_view UPDATE_PUBLIC_KEY = "";

// The result has three forms: an empty function for an empty key, a function that fails with the
// parse error for a bad key, and the real check. A bad key thus shows up when prepare runs the
// check, not here.
SignatureCheck feed_signature_check(std::string_view public_key) {
  if (public_key.empty()) return {};
  auto key = parse_minisign_public_key(public_key);
  if (!key) {
    return [error = fmt::format("the update key is not valid: {}", key.error())](
               std::string_view, const PendingUpdate&) -> std::expected<void, std::string> {
      return std::unexpected(error);
    };
  }
  // The parsed key is copied into the function, so the caller's key text need not live on. The
  // signature comes with each update, while the bytes are those prepare read back.
  return [key = *key](std::string_view bytes, const PendingUpdate& update) -> std::expected<void, std::string> {
    if (auto verified = verify_minisign(key, bytes, update.signature); !verified) {
      return std::unexpected(verified.error().text());
    }
    return {};
  };
}

// ---- installation -----------------------------------------------------------------------------

InstallResult install_update(const UpdateInstaller& installer) {
  if (!installer.state) return InstallNothingReady{};
  // From here on the update is out of the state, so a second call meanwhile finds nothing ready.
  // The failure paths after preparing begins must put it back, or it could not be tried again.
  auto update = installer.state->take_pending();
  if (!update) return InstallNothingReady{};
  // Checked before the version becomes part of any path or command line. A refused update is not
  // put back, since another try would fail in the same way.
  if (!is_file_name_version(update->version)) {
    log_line(installer.log,
             fmt::format("update: refused version {}: not a file name", host_app::quoted_text(update->version)));
    return InstallRefusedVersion{};
  }
  const std::filesystem::path folder = installer.data_folder / "updates" / update->version;
  const std::filesystem::path path = folder / fmt::format("KIVO-{}-x64.exe", update->version);
  const std::filesystem::path log_path = folder / fmt::format("setup-{}.log", update->version);

  auto prepared = prepare(installer, *update, folder, path);
  if (!prepared) {
    log_line(installer.log,
             fmt::format("update: {}: cannot prepare {}: {}", update->version, path.string(), prepared.error()));
    installer.state->put_pending(std::move(*update));
    return InstallNotPrepared{prepared.error()};
  }

  const std::filesystem::path marker_path = installer.data_folder / UPDATE_MARKER_FILE;
  const std::int64_t now = installer.unix_now ? installer.unix_now()
                                              : std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count();
  // A clock before 1970 gives a negative number, which is stored as 0 because parse_update_marker
  // accepts digits alone.
  const UpdateMarker marker{installer.running_version, update->version, now < 0 ? 0 : static_cast<std::uint64_t>(now)};
  // Written before the start, so that the marker is there whichever version runs next. A failed
  // write is logged and the installation goes on; the next start then has no outcome to report.
  if (auto written = host_app::write_file_atomically(marker_path, update_marker_text(marker)); !written) {
    log_line(installer.log, fmt::format("update: cannot write {}: {}", marker_path.string(), written.error().text()));
  }

  const std::string parameters =
      platform::elevated_start::join_command_line({"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                             "/LOG=" + log_path.string()});
  log_line(installer.log, fmt::format("update: starting {} {}", path.string(), parameters));
  // The checked bytes start, not whatever the user-writable path holds by now.
  const auto start = installer.launcher->run_elevated(prepared->path(), parameters, folder);
  if (std::holds_alternative<platform::elevated_start::ElevatedStarted>(start)) return InstallStarted{};
  std::error_code ignored;
  if (std::holds_alternative<platform::elevated_start::ElevatedDeclined>(start)) {
    log_line(installer.log, "update: the administrator prompt was declined");
    // A marker left here would make the next start of the same version report a failed
    // installation, though none was begun.
    std::filesystem::remove(marker_path, ignored);
    installer.state->put_pending(std::move(*update));
    return InstallDeclined{};
  }
  // Started and Declined are ruled out by now; for any alternative other than ElevatedFailed,
  // std::get would throw.
  const std::string error = std::get<platform::elevated_start::ElevatedFailed>(start).error;
  log_line(installer.log, fmt::format("update: the installer did not start: {}", error));
  std::filesystem::remove(marker_path, ignored);
  installer.state->put_pending(std::move(*update));
  return InstallNotStarted{error};
}

// True means that the installer was started. The stream is checked before install_update takes the
// update, so with a stream on it stays pending for a later call.
bool install_waiting_update(const UpdateInstaller& installer, const std::optional<std::string>& last_state) {
  if (stream_is_on(last_state)) return false;
  return std::holds_alternative<InstallStarted>(install_update(installer));
}

std::string_view update_install_answer_text(UpdateInstallAnswer answer) {
  switch (answer) {
    case UpdateInstallAnswer::Started: return "started";
    case UpdateInstallAnswer::NothingReady: return "nothingReady";
    case UpdateInstallAnswer::Declined: return "declined";
    case UpdateInstallAnswer::Failed: return "failed";
    case UpdateInstallAnswer::AfterDisconnect: return "afterDisconnect";
    case UpdateInstallAnswer::AskFirst: return "askFirst";
  }
  // Reached for a value outside the enumeration. The switch has no default, so compilers can warn
  // when a new enumerator lacks a case.
  return "failed";
}

// The generic lambda takes every result without a lambda of its own, such as a refused version or
// a failed preparation. A new result type becomes Failed silently unless it gets its own line.
UpdateInstallAnswer install_answer(const InstallResult& result) {
  return std::visit(base::Overloaded{
                        [](const InstallStarted&) { return UpdateInstallAnswer::Started; },
                        [](const InstallNothingReady&) { return UpdateInstallAnswer::NothingReady; },
                        [](const InstallDeclined&) { return UpdateInstallAnswer::Declined; },
                        [](const auto&) { return UpdateInstallAnswer::Failed; },
                    },
                    result);
}

// `install` runs at most once, and not at all when the request is unknown or has to wait, so a
// pending update is untouched in those cases.
std::expected<UpdateInstallAnswer, std::string> update_install(std::string_view from,
                                                               const std::optional<std::string>& last_state,
                                                               const std::function<InstallResult()>& install) {
  if (from != "tray" && from != "confirmed" && from != "button") {
    return std::unexpected(fmt::format("unknown request {}", host_app::quoted_text(from)));
  }
  // "confirmed" skips the stream check. During a stream, "button" is told that the update waits
  // for the disconnect and "tray" that the user must be asked first; without one, all three
  // install at once.
  if (from != "confirmed" && stream_is_on(last_state)) {
    return from == "button" ? UpdateInstallAnswer::AfterDisconnect : UpdateInstallAnswer::AskFirst;
  }
  return install_answer(install());
}

}  // namespace lumaro::desktop
