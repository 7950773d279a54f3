/*
 * Carries out the pairing commands on the host's keyring and opens that keyring for `serve`. A
 * command resolves the keys path, opens the keyring through open_keys and hands failures back as
 * HostError. For pairing, the code is set before the listeners open; then pair_until_done lets the
 * calling thread run the server while a watcher thread prints events and enforces the time limit.
 * The connection threads reach the watcher through a PairRun, whose `done` ends both server and
 * watcher. The observer and the watcher refer to that local state, so both are gone before the
 * function returns.
 */
#include "lumaro/cast_keys/pairing_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "lumaro/base/mutex.h"
#include "lumaro/base/private_files.h"
#include "lumaro/base/thread.h"
#include "lumaro/base/utf8.h"
#include "lumaro/host_core/civil_date.h"
#include "lumaro/transport/discovery.h"
#include "lumaro/transport/keys.h"

namespace lumaro::cast_keys {

namespace {

using serve::HostError;
using namespace std::chrono_literals;

// The longest sleep of the watcher, and so roughly how late a queued line, the stop flag or the
// deadline is noticed.
constexpr std::chrono::milliseconds WATCH_POLL{50};

// Each line with one write, so that lines from threads never interleave.
base::LineSink stdout_line_sink() {
  return [](std::string_view line) {
    std::string text(line);
    // The line break is added before writing, so it travels in the same call as the text.
    text += '\n';
    std::size_t done = 0;
    // write may take fewer bytes than offered: if 4 of 10 were taken, the next call gets the last
    // 6. An error drops the rest, as a sink has no way to report it.
    while (done < text.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };
}

void write_line(const base::LineSink& sink, std::string_view line) {
  // An empty sink drops the line; calling it would throw.
  if (sink) sink(line);
}

std::string trimmed_lower(std::string_view text) {
  // isspace is undefined for negative values, which a plain char above 127 can have, hence the
  // cast.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale is, which is enough for hexadecimal digits.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pairing server configuration of `pair`, as serve builds it, without stream clients.
host_core::HostServerConfig pair_server_config(const cli::PairArgs& args) {
  host_core::HostServerConfig config;
  config.network_listen = args.listen.to_sockaddr();
  // Cleared first, so that a default address in the configuration cannot open a stream listener
  // that the arguments did not ask for.
  config.stream_listen.reset();
  if (args.mux_listen) config.stream_listen = args.mux_listen->to_sockaddr();
  config.cable_clients = false;
  if (args.discovery == cli::OnOff::On) config.discovery = transport::DiscoveryConfig::defaults();
  return config;
}

HostError listen_error(const host_core::ListenError& error) {
  // This kind is told by its own text; the others are reported with the address that could not be
  // listened on.
  if (error.kind == host_core::ListenError::Kind::NoTransport) return HostError::failed(error.text());
  return HostError::cannot_listen(host_core::socket_address_text(error.address), fmt::format("{}", error.error));
}

// The events of a pair run, handed from the connection threads to the watcher.
struct PairRun {
  base::Mutex mutex;
  std::deque<std::string> lines GUARDED_BY(mutex);
  // Stays empty until a device pairs, which is how a timeout or a stop is told from success.
  std::optional<transport::PeerRecord> paired GUARDED_BY(mutex);
  // Stopped when the run is over; the pairing server and the watcher sleep on it.
  host_core::EngineWaiter done;

  void flush(const base::LineSink& log) {
    std::deque<std::string> taken;
    {
      // The lock covers just the swap. Writing happens after it is released, so slow output does
      // not hold up a connection thread that is adding an event.
      base::MutexLock lock(mutex);
      taken.swap(lines);
    }
    for (const std::string& line : taken) write_line(log, line);
  }
};

}  // namespace

CommandOutput CommandOutput::standard() { return CommandOutput{stdout_line_sink(), base::stderr_line_sink()}; }

std::expected<std::filesystem::path, HostError> keys_file_path(const std::optional<std::filesystem::path>& keys_file,
                                                                const engine_platform::EnvLookup& env) {
  if (keys_file) return *keys_file;
  if (auto folder = engine_platform::data_folder(env)) return *folder / engine_platform::HOST_KEYS_FILE_NAME;
  return std::unexpected(HostError::failed("cannot find %LOCALAPPDATA% for the keys"));
}

KeysResult open_keys(const std::optional<std::filesystem::path>& keys_file, transport::PairingSettings settings,
                     KeysOpening opening, const base::LineSink& log, const engine_platform::EnvLookup& env) {
  auto resolved = keys_file_path(keys_file, env);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path& path = *resolved;
  // A host's start keeps the data folder this user's alone, also when an older build left it
  // open to others (best effort: the keys file itself is always written 0600).
  if (!keys_file && opening == KeysOpening::Lenient) (void)base::narrow_private_folder(path.parent_path());
  // The keyring gets the same defaults that pair_server_config uses for discovery, and gets them
  // also when discovery is off.
  const transport::DiscoveryConfig host = transport::DiscoveryConfig::defaults();
  auto window = engine_platform::open_host_keys(path, host.name, host.host_id, settings, log, opening);
  if (!window) return std::unexpected(HostError::failed(std::move(window.error())));
  return std::move(*window);
}

KeysResult open_serve_keys(const std::optional<std::filesystem::path>& keys_file,
                           const std::optional<std::string>& pairing_code, cli::OnOff usb_confirm,
                           const base::LineSink& err) {
  transport::PairingSettings settings = engine_platform::HOST_PAIRING_SETTINGS;
  // The one setting in which `serve` differs from the other commands, which use
  // HOST_PAIRING_SETTINGS as it is.
  settings.code_free = usb_confirm == cli::OnOff::On;
  auto window = open_keys(keys_file, settings, KeysOpening::Lenient, err);
  if (!window) return window;
  (*window)->set_observer([err](const transport::PairingEvent& event) { print_pairing_event(event, err); });
  // The observer has to be in place by now, since setting the code is announced to it and that
  // prints the code. It holds its own copy of `err`, because it stays with the window after this
  // function returns.
  if (pairing_code) {
    // The command line took six digits only.
    if (auto code = transport::PairingCode::parse(*pairing_code)) set_fixed_code(**window, *code);
  }
  return window;
}

std::string pairing_event_text(const transport::PairingEvent& event) {
  namespace e = transport::pairing_event;
  // Device names are the devices' own: their controls are escaped in the line.
  const auto name = [](std::string_view device) { return base::escape_control_characters(device); };
  // Each branch uses members that the other event types lack, so the choice is made at compile
  // time. The last branch takes whatever is left: a new event type would end up there and compile
  // only if it had the same members.
  return std::visit(
      [&name](const auto& ev) -> std::string {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, e::CodeShown>) {
          if (!ev.device_name) return fmt::format("pairing: code {} shown (enter it on the device to pair)", ev.code.to_string());
          return fmt::format("pairing: code {} for {} (enter it on the device)", ev.code.to_string(), name(*ev.device_name));
        } else if constexpr (std::is_same_v<T, e::CodeClosed>) {
          return "pairing: the code is no longer valid";
        } else if constexpr (std::is_same_v<T, e::Paired>) {
          return fmt::format("pairing: {} paired (key {})", name(ev.record.name), transport::key_fingerprint(ev.record.key));
        } else if constexpr (std::is_same_v<T, e::WrongCode>) {
          return fmt::format("pairing: {} used a wrong code, {} attempts left", name(ev.device_name), ev.tries_left);
        } else {
          return fmt::format("pairing: {} has a new key ({} instead of {}): it must pair again", name(ev.device_name),
                             transport::key_fingerprint(ev.new_key), transport::key_fingerprint(ev.stored_key));
        }
      },
      event);
}

void print_pairing_event(const transport::PairingEvent& event, const base::LineSink& err) {
  write_line(err, pairing_event_text(event));
}

void set_fixed_code(transport::PairingWindow& window, const transport::PairingCode& code) { window.set_fixed_code(code); }

std::optional<transport::PeerRecord> find_paired_device(transport::Keyring& keyring, std::string_view text) {
  const std::string wanted = trimmed_lower(text);
  auto peers = keyring.reload_peers();
  // A store that cannot be read looks the same to the caller as a device that is not paired.
  if (!peers) return std::nullopt;
  for (const transport::PeerRecord& peer : *peers) {
    // `wanted` is in lower case by now, so the two texts must be as well for a match.
    if (wanted == transport::hex_key(peer.key) || wanted == transport::key_fingerprint(peer.key)) return peer;
  }
  return std::nullopt;
}

std::vector<std::string> paired_device_lines(const transport::Keyring& keyring) {
  std::vector<std::string> lines{fmt::format("host key: {}", transport::key_fingerprint(keyring.public_key()))};
  const std::vector<transport::PeerRecord> peers = keyring.peers();
  if (peers.empty()) lines.emplace_back("no paired devices");
  for (const transport::PeerRecord& peer : peers) {
    // The first two columns are the two forms that find_paired_device accepts. The id is padded to
    // 16 digits: 255 is shown as 00000000000000ff.
    lines.push_back(fmt::format("{}  {}  {}  id {:016x}  paired {}", transport::key_fingerprint(peer.key),
                                transport::hex_key(peer.key), peer.name, peer.device_id,
                                host_core::format_utc_time(peer.paired_at)));
  }
  return lines;
}

void record_served_device(ServedDeviceSlot& slot, const transport::PublicKey& device) {
  base::MutexLock lock(slot.mutex);
  // A later device replaces an earlier one; `held` tells an empty slot from a stored key.
  slot.held = true;
  slot.key = device.bytes();
}

std::expected<std::optional<transport::PeerRecord>, host_core::ServeError> pair_until_done(
    host_core::HostServer& server, transport::PairingWindow& window, std::chrono::seconds timeout,
    const std::atomic<bool>& stop, const base::LineSink& log) {
  // The observer, the watcher and the server all refer to `run`, so none of them may use it after
  // this function returns.
  PairRun run;
  window.set_observer([&run](const transport::PairingEvent& event) {
    const auto* paired = std::get_if<transport::pairing_event::Paired>(&event);
    {
      base::MutexLock lock(run.mutex);
      run.lines.push_back(pairing_event_text(event));
      // Stored before `done` is stopped below, so the record is there once the run winds up.
      if (paired) run.paired = paired->record;
    }
    if (paired) {
      // On the device's handshake, which still has to tell the device it is in.
      host_core::HandshakeRegistry::spare_current();
      // Comes last: it makes the server and the watcher finish, and by then this handshake has
      // been spared.
      run.done.stop();
    }
  });
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The stop flag may be set by a signal handler, which cannot wake a waiter: it is looked at every
  // WATCH_POLL; the run's end wakes the watcher at once.
  auto watcher = base::start_thread("pair-watcher", [&run, &stop, &log, deadline] {
    while (!run.done.is_stopped()) {
      run.flush(log);
      // Stop flag and deadline end the run in the same way, so the result does not tell which of
      // them it was.
      if (stop.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= deadline) run.done.stop();
      run.done.sleep_unless_stopped(WATCH_POLL);
    }
    // Lines added after the loop's last flush are printed here. The line of the successful pairing
    // is usually one of them, as its event stops the run right after queuing it.
    run.flush(log);
  });
  if (!watcher) {
    // The window outlives this call, and its observer would be left with a reference to the
    // destroyed `run`.
    window.set_observer({});
    return std::unexpected(host_core::ServeError{host_core::ServeError::Kind::ThreadStart, watcher.error().text()});
  }

  ServedDeviceSlot served;
  auto ran = host_core::run_pairing_server(
      server, run.done, [&served](const transport::PublicKey& key) { record_served_device(served, key); }, log);
  // The server can also return by itself, for example with an error. Without this stop the join
  // below would then wait until the deadline.
  run.done.stop();
  watcher->join();
  window.set_observer({});
  {
    base::MutexLock lock(served.mutex);
    served.held = false;
    served.key = {};
  }
  // A server error takes precedence, even if a device has paired.
  if (!ran) return std::unexpected(std::move(ran.error()));
  base::MutexLock lock(run.mutex);
  // A device that paired just as the time ran out or the stop came still counts as a success.
  return run.paired;
}

CommandResult pair_command(const cli::PairArgs& args, const std::atomic<bool>& stop, const CommandOutput& output) {
  auto window = open_keys(args.keys.keys_file, engine_platform::HOST_PAIRING_SETTINGS, KeysOpening::Lenient,
                          output.err);
  if (!window) return std::unexpected(std::move(window.error()));
  std::optional<transport::PairingCode> fixed;
  if (args.pairing_code) fixed = transport::PairingCode::parse(*args.pairing_code);
  // A code that was not given, or does not parse, leaves it to the window to open with a code of
  // its own.
  if (fixed) {
    set_fixed_code(**window, *fixed);
  } else {
    (void)(*window)->open();
  }
  // Printed by hand, because the observer that turns events into lines is set only later, in
  // pair_until_done.
  if (auto open = (*window)->current()) {
    write_line(output.err, fmt::format("pairing: code {} (enter it on the device to pair)", open->code.to_string()));
  }

  auto server = host_core::open_listeners(pair_server_config(args), *window, host_core::HostTimeouts{});
  if (!server) return std::unexpected(listen_error(server.error()));
  auto paired = pair_until_done(**server, **window, std::chrono::seconds(args.timeout_s), stop, output.err);
  if (!paired) {
    if (paired.error().kind == host_core::ServeError::Kind::Host) return std::unexpected(HostError::failed(paired.error().text));
    return std::unexpected(HostError::failed(fmt::format("cannot start the accepting thread: {}", paired.error().text)));
  }
  // Also reached when `stop` ended the run early; the text names the full time limit in that case
  // too.
  if (!*paired) return std::unexpected(HostError::pairing_failed(fmt::format("no device paired within {} s", args.timeout_s)));
  const transport::PeerRecord& device = **paired;
  // The only line `pair` sends to `out`; the code and the events go to `err`.
  write_line(output.out, fmt::format("paired {}  {}  {}", transport::key_fingerprint(device.key),
                                     transport::hex_key(device.key), device.name));
  return {};
}

namespace {

// True when the keys file is not there: a command that only reads or forgets must not make one
// (nor its folder). A path that cannot be looked at is left to the opening, which names why.
bool no_keys_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing file gives false with `ec` clear, so the answer is true. If the check itself fails,
  // `ec` is set and the answer is false, and the caller goes on to open the file.
  return !std::filesystem::exists(path, ec) && !ec;
}

HostError no_such_device(std::string_view text) {
  return HostError::pairing_failed(fmt::format("no paired device has the key {} (see list-paired)", text));
}

}  // namespace

CommandResult unpair_command(const cli::UnpairArgs& args, const CommandOutput& output) {
  auto path = keys_file_path(args.keys.keys_file);
  if (!path) return std::unexpected(std::move(path.error()));
  if (no_keys_file(*path)) {
    // With nothing paired, forgetting everything has already been achieved, whereas forgetting one
    // named device fails.
    if (args.all) return {};
    return std::unexpected(no_such_device(args.device.value_or("")));
  }
  auto window = open_keys(args.keys.keys_file, engine_platform::HOST_PAIRING_SETTINGS, KeysOpening::Strict,
                          output.err);
  if (!window) return std::unexpected(std::move(window.error()));
  transport::Keyring& keyring = (*window)->keyring();
  // The keys are copied out first, so that removing peers does not disturb the list being walked.
  std::vector<transport::PublicKey> keys;
  if (args.all) {
    for (const transport::PeerRecord& peer : keyring.peers()) keys.push_back(peer.key);
  } else {
    const std::string text = args.device.value_or("");
    auto device = find_paired_device(keyring, text);
    if (!device) return std::unexpected(no_such_device(text));
    keys.push_back(device->key);
  }
  for (const transport::PublicKey& key : keys) {
    // The first failure ends the command; devices removed before it stay removed and have had
    // their line printed.
    if (auto removed = keyring.remove_peer(key); !removed) return std::unexpected(HostError::failed(removed.error().text()));
    write_line(output.out, fmt::format("forgot {}", transport::key_fingerprint(key)));
  }
  return {};
}

CommandResult list_paired_command(const cli::KeysArgs& args, const CommandOutput& output) {
  auto path = keys_file_path(args.keys_file);
  if (!path) return std::unexpected(std::move(path.error()));
  // Having no keys file is a normal state for this command, so it prints the empty list and
  // succeeds.
  if (no_keys_file(*path)) {
    write_line(output.out, fmt::format("host key: none yet ({} does not exist; the first start of the host makes it)",
                                       path->string()));
    write_line(output.out, "no paired devices");
    return {};
  }
  // Strict opening also means that open_keys leaves the data folder's permissions as they are.
  auto window = open_keys(args.keys_file, engine_platform::HOST_PAIRING_SETTINGS, KeysOpening::Strict, output.err);
  if (!window) return std::unexpected(std::move(window.error()));
  for (const std::string& line : paired_device_lines((*window)->keyring())) write_line(output.out, line);
  return {};
}

}  // namespace lumaro::cast_keys
