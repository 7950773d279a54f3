// The host keyring's commands of lumaro-cast: `pair` runs the listeners until one new device
// pairs, `unpair` forgets paired devices, `list-paired` prints the host key and the paired
// devices; and the keyring opening and pairing-event lines that `serve` uses.
//
// Results go to the output's `out` sink (standard output), progress and pairing events to its
// `err` sink (standard error), one line per call without its line break. Every runner gives
// success or the HostError that the program's exit code comes from.
// Threads: the runners run on the calling thread; `pair` adds the server's threads and one
// watcher thread, all joined before it returns. The pairing observers run on the server's
// connection threads.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/base/mutex.h"
#include "lumaro/cli/cli.h"
#include "lumaro/engine_platform/host_keyring.h"
#include "lumaro/engine_platform/user_environment.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/serve/host_error.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/pairing_window.h"

namespace lumaro::cast_keys {

using engine_platform::KeysOpening;
using KeysResult = std::expected<std::shared_ptr<transport::PairingWindow>, serve::HostError>;
using CommandResult = std::expected<void, serve::HostError>;

struct CommandOutput {
  base::LineSink out;  // results
  base::LineSink err;  // progress, pairing events

  // Standard output and standard error.
  static CommandOutput standard();
};

// The keys file: `keys_file`, else host-keys.bin in the data folder; "cannot find
// %LOCALAPPDATA% for the keys" when there is neither.
std::expected<std::filesystem::path, serve::HostError> keys_file_path(
    const std::optional<std::filesystem::path>& keys_file,
    const engine_platform::EnvLookup& env = engine_platform::system_environment());

// The keys file (`keys_file`, else host-keys.bin in the data folder) opened into the shared
// keyring and pairing state of this computer's host name and id. Fails with "cannot find
// %LOCALAPPDATA% for the keys" when there is no path, or with the keyring's text.
KeysResult open_keys(const std::optional<std::filesystem::path>& keys_file, transport::PairingSettings settings,
                     KeysOpening opening, const base::LineSink& log,
                     const engine_platform::EnvLookup& env = engine_platform::system_environment());

// For `serve`: open_keys (lenient) with the tap-alone pairing on the USB cable allowed by
// `usb_confirm`; every pairing event is printed to `err` from then on; a `pairing_code` becomes
// the window's fixed code at once.
KeysResult open_serve_keys(const std::optional<std::filesystem::path>& keys_file,
                           const std::optional<std::string>& pairing_code, cli::OnOff usb_confirm,
                           const base::LineSink& err);

std::string pairing_event_text(const transport::PairingEvent& event);
void print_pairing_event(const transport::PairingEvent& event, const base::LineSink& err);

// The code becomes the window's code without a deadline; the observer is told it is shown.
void set_fixed_code(transport::PairingWindow& window, const transport::PairingCode& code);

// The paired device (read afresh from the store) whose key's 64 hexadecimal digits or whose
// fingerprint is `text` (surrounding white space and letter case aside); nothing when none
// matches or the store cannot be read.
std::optional<transport::PeerRecord> find_paired_device(transport::Keyring& keyring, std::string_view text);

// "host key: {}", then "no paired devices" or one line per paired device.
std::vector<std::string> paired_device_lines(const transport::Keyring& keyring);

// The device a pairing-mode connection served.
struct ServedDeviceSlot {
  base::Mutex mutex;
  bool held GUARDED_BY(mutex) = false;
  transport::KeyBytes key GUARDED_BY(mutex){};
};
void record_served_device(ServedDeviceSlot& slot, const transport::PublicKey& device);

// Runs the server in pairing mode until a device pairs (its handshake then finishes, so that
// the device learns it is in), `timeout` passes or `stop` is set; the pairing events go to `log`
// meanwhile. The paired device, or nothing; a thread that cannot start is the error.
std::expected<std::optional<transport::PeerRecord>, host_core::ServeError> pair_until_done(
    host_core::HostServer& server, transport::PairingWindow& window, std::chrono::seconds timeout,
    const std::atomic<bool>& stop, const base::LineSink& log);

CommandResult pair_command(const cli::PairArgs& args, const std::atomic<bool>& stop,
                           const CommandOutput& output = CommandOutput::standard());
// unpair and list-paired only read a keys file that is there: without one nothing is paired,
// and neither the file nor its folder is made.
CommandResult unpair_command(const cli::UnpairArgs& args, const CommandOutput& output = CommandOutput::standard());
CommandResult list_paired_command(const cli::KeysArgs& args, const CommandOutput& output = CommandOutput::standard());

}  // namespace lumaro::cast_keys
