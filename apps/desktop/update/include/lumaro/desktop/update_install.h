// Installing an update: a pending installer is written to updates/<version>/ in the data folder,
// read back and checked, optionally checked for the publisher's certificate by the setup helper,
// and started elevated after the marker update-started.ini was written. At the next start
// check_update_marker reads (and deletes) the marker and sets the update state from it.
//
// UpdateState is shared by the Shell, the command workers and the tray; its view and its pending
// update sit behind separate locks, each held only to copy, take or put back. install_update
// takes the pending update out first, so a concurrent second call finds nothing. No update feed
// is configured here: the view is off (noKey) unless the marker tells otherwise, and nothing
// fills `pending` outside tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/desktop/app_records.h"
#include "lumaro/platform/elevated_start.h"

namespace lumaro::desktop {

inline constexpr std::string_view UPDATE_MARKER_FILE = "update-started.ini";

// A downloaded update waiting to be installed.
struct PendingUpdate {
  std::string installer;  // the installer's bytes
  std::string version;
  std::string signature;  // as the feed's signature check needs it
  bool operator==(const PendingUpdate&) const = default;
};

class UpdateState {
 public:
  explicit UpdateState(UpdateView view) : view_(std::move(view)) {}

  UpdateView view() const;
  // Takes the pending update, leaving none.
  std::optional<PendingUpdate> take_pending();
  // Puts an update (back) in place of whatever is pending.
  void put_pending(PendingUpdate update);

 private:
  mutable std::mutex view_mutex_;
  UpdateView view_;
  std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;
};

// 1 to 64 bytes of ASCII letters, digits, ".", "+" and "-", whose part before the first "-" or
// "+" is three non-empty runs of digits joined by ".": 1.2.3, 1.2.3-beta.1, 1.2.3+build5.
bool is_file_name_version(std::string_view text);

struct UpdateMarker {
  std::string from;
  std::string to;
  std::uint64_t at = 0;  // UNIX seconds
  bool operator==(const UpdateMarker&) const = default;
};

// "from={from}\nto={to}\nat={at}\n".
std::string update_marker_text(const UpdateMarker& marker);
// The marker the text holds, when it is valid (below 513 bytes, UTF-8, valid versions, "at" of
// 1 to 20 digits that fits 64 bits); the first line of each key counts.
std::optional<UpdateMarker> parse_update_marker(std::string_view text);
std::optional<UpdateMarker> read_update_marker(const std::filesystem::path& path);

// Reads and deletes the marker in the data folder and makes the update state: updated when the
// running version is the marker's "to", notInstalled (with the installer's log path) when it is
// its "from", otherwise off (noKey). Logs "update: from {from} to {to}: {view}" for the first
// two and "update: off (NoKey)" at every start. `installed` records the usage event of an
// installed update with the version it came from (may be empty).
std::shared_ptr<UpdateState> check_update_marker(const std::filesystem::path& data_folder,
                                                 std::string_view running_version, const base::LineSink& log,
                                                 const std::function<void(std::string_view from)>& installed = {});

// Whether the Shell's last state JSON shows a stream starting, streaming or reconnecting; a text
// that is not JSON, or has no "otherSessions" array, counts as on.
bool stream_is_on(const std::optional<std::string>& last_state);

struct PublisherNotChecked {
  bool operator==(const PublisherNotChecked&) const = default;
};
struct PublisherTrusted {
  bool operator==(const PublisherTrusted&) const = default;
};
struct PublisherRefused {
  std::string reason;
  bool operator==(const PublisherRefused&) const = default;
};
using PublisherCheck = std::variant<PublisherNotChecked, PublisherTrusted, PublisherRefused>;

// The publisher configuration built into the app; its thumbprint list is empty.
extern const std::string_view PUBLISHER_CONFIGURATION;
// The configuration's thumbprints that are 40 hexadecimal digits once trimmed, upper-cased.
std::vector<std::string> accepted_publisher_thumbprints(std::string_view configuration = PUBLISHER_CONFIGURATION);
// The verdict on the setup helper's answer line ("trusted {thumbprint}", "not-trusted {code}").
PublisherCheck parse_verify_answer(const std::vector<std::string>& accepted, const std::optional<std::string>& answer);

// The setup helper's first non-blank output line for "verify-catalog --catalog {installer}",
// started beside `executable` without elevation; none when it cannot be started, does not end
// within `limit` (it is then ended) or writes nothing.
std::optional<std::string> verify_installer_signature(const std::filesystem::path& executable,
                                                      const std::filesystem::path& installer,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(15));

// The feed's check of an installer's bytes read back from the disk (the error's text).
using SignatureCheck =
    std::function<std::expected<void, std::string>(std::string_view bytes, const PendingUpdate& update)>;

// The minisign public key (its key file or base64 line) the feed's installers are signed with;
// empty: this product has none.
extern const std::string_view UPDATE_PUBLIC_KEY;
// The check of an installer against its update's minisign signature (`PendingUpdate::signature`,
// the signature file's text) under `public_key`. An empty key gives no check (an empty function:
// install_update then refuses as without a feed); a key that does not parse gives a check that
// refuses every installer with "the update key is not valid: {error}".
SignatureCheck feed_signature_check(std::string_view public_key = UPDATE_PUBLIC_KEY);

struct InstallStarted {
  bool operator==(const InstallStarted&) const = default;
};
struct InstallNothingReady {
  bool operator==(const InstallNothingReady&) const = default;
};
struct InstallRefusedVersion {
  bool operator==(const InstallRefusedVersion&) const = default;
};
struct InstallNotPrepared {
  std::string error;
  bool operator==(const InstallNotPrepared&) const = default;
};
struct InstallDeclined {
  bool operator==(const InstallDeclined&) const = default;
};
struct InstallNotStarted {
  std::string error;
  bool operator==(const InstallNotStarted&) const = default;
};
using InstallResult = std::variant<InstallStarted, InstallNothingReady, InstallRefusedVersion, InstallNotPrepared,
                                   InstallDeclined, InstallNotStarted>;

// The installer starts from a sealed in-memory copy of the bytes that passed the checks (its
// /proc/self/fd path, held until the start returns), so a program that replaces or edits the
// file in the data folder after the check cannot get its own bytes started elevated.
//
// What install_update needs. `check_signature` is the feed's check of the installer's bytes
// read back from the disk (its error text); `verify_publisher` asks the setup helper about the
// installer and is used only when `accepted` is not empty.
struct UpdateInstaller {
  std::shared_ptr<UpdateState> state;  // none in demo mode
  std::filesystem::path data_folder;
  std::string running_version;
  base::LineSink log;
  std::shared_ptr<platform::elevated_start::ElevatedLauncher> launcher;
  SignatureCheck check_signature;
  std::vector<std::string> accepted = accepted_publisher_thumbprints();
  std::function<std::optional<std::string>(const std::filesystem::path& installer)> verify_publisher;
  std::function<std::int64_t()> unix_now;  // seconds; the system clock when empty
};

InstallResult install_update(const UpdateInstaller& installer);
// The tray's update item: nothing during a stream, else whether the installer was started.
bool install_waiting_update(const UpdateInstaller& installer, const std::optional<std::string>& last_state);

enum class UpdateInstallAnswer : std::uint8_t { Started, NothingReady, Declined, Failed, AfterDisconnect, AskFirst };
std::string_view update_install_answer_text(UpdateInstallAnswer answer);  // "started", "nothingReady", ...
UpdateInstallAnswer install_answer(const InstallResult& result);

// update_install {from}: "tray", "confirmed" or "button", else the error
// "unknown request \"{from}\"". During a stream "button" answers afterDisconnect and "tray"
// askFirst without installing; `install` runs otherwise.
[[nodiscard]] std::expected<UpdateInstallAnswer, std::string> update_install(
    std::string_view from, const std::optional<std::string>& last_state, const std::function<InstallResult()>& install);

}  // namespace lumaro::desktop
