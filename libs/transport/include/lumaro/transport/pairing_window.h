// PairingWindow: the host's shared pairing state. Whether a six-digit code is open, until when,
// how many tries it has left, how many pairings failed in a row, the cool-down that blocks the
// automatic opening after failures, and the observer that is told about every change. It also
// carries the host's name and 64-bit id (sent in every AuthStatus) and the shared Keyring.
//
// Ownership: shared by reference count (std::shared_ptr) between the server, the sessions and
// the engine; build it with `create`.
// Threads: every method may be called from any thread. The state has one mutex and the observer
// another; they are never held together, and the observer is called only after the state mutex
// has been released (in the order the events happened). The observer must return quickly and
// must not call back into the window. No lock is held while waiting for a device.
// Time: deadlines and the cool-down use the injected clock (a steady clock by default). A
// deadline that passed is noticed, and the code wiped, on the next access.
// Settings: durations are taken as given between zero and MAX_PAIRING_DURATION; a longer one is
// cut to that maximum and a negative one counts as zero, so that a deadline can always be
// represented.
// Codes are wiped when they are replaced or the window closes; copies handed out wipe themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/base/mutex.h"
#include "lumaro/transport/keyring.h"
#include "lumaro/transport/keys.h"

namespace lumaro::transport {

// The longest code lifetime or cool-down the window takes.
inline constexpr std::chrono::milliseconds MAX_PAIRING_DURATION = std::chrono::hours(24 * 365);

struct PairingSettings {
  std::chrono::milliseconds code_lifetime{std::chrono::seconds(300)};
  std::chrono::milliseconds cooldown{std::chrono::seconds(60)};
  bool auto_open = true;  // open a code when an unpaired device asks
  bool code_free = true;  // a device on a connection that permits it may pair without a code
  std::uint8_t tries_per_code = 3;
  std::uint8_t max_failures = 9;

  bool operator==(const PairingSettings&) const = default;
};

// The settings as the window keeps them: both durations within 0..MAX_PAIRING_DURATION.
PairingSettings capped_pairing_settings(PairingSettings settings);

namespace pairing_event {
struct CodeShown {
  PairingCode code;
  std::optional<std::chrono::nanoseconds> valid_for;  // nothing: no limit
  std::optional<std::string> device_name;             // nothing: the user opened the window
};
struct CodeClosed {};
struct Paired {
  PeerRecord record;
};
struct WrongCode {
  std::string device_name;
  std::uint8_t tries_left = 0;  // 0 when the window closed
};
struct KeyChanged {
  std::string device_name;
  PublicKey stored_key;
  PublicKey new_key;
};
}  // namespace pairing_event

using PairingEvent = std::variant<pairing_event::CodeShown, pairing_event::CodeClosed, pairing_event::Paired,
                                  pairing_event::WrongCode, pairing_event::KeyChanged>;
using PairingObserver = std::function<void(const PairingEvent&)>;

// An open code and its remaining time (nothing: no limit).
struct OpenCode {
  PairingCode code;
  std::optional<std::chrono::nanoseconds> remaining;
};

// One pairing attempt's copy of the code and the serial number of that code.
struct PairingTry {
  PairingCode code;
  std::uint64_t token = 0;
};

enum class UnpairedAnswer : std::uint8_t { PairingRequired, PairingClosed };

enum class ConsumeOutcome : std::uint8_t {
  NoLongerValid,  // the window closed or another code was drawn meanwhile
  StaysOpen,      // a window without a deadline keeps its code (tries refilled)
  Closed,         // the code was used up and the window closed
};

// What a failed exchange did to the window.
struct FailureOutcome {
  std::uint8_t tries_left = 0;  // 0 when the window is closed
  bool closed = false;          // this failure closed an open code
};

// A copy of the state, for the engine's view and for tests.
struct PairingWindowState {
  bool open = false;
  std::optional<std::chrono::nanoseconds> remaining;  // open: time left, nothing without a deadline
  std::uint64_t token = 0;
  std::uint8_t tries_left = 0;
  std::uint64_t codes_drawn = 0;
  std::uint8_t failures = 0;
  std::optional<std::chrono::nanoseconds> cooldown_left;  // nothing: no cool-down running
};

class PairingWindow {
  struct Private {};

 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;

  struct Options {
    Clock clock;                      // empty: std::chrono::steady_clock::now
    PairingCode::RandomSource random; // empty: the system's random source
  };

  // Closed, no cool-down, no failures, no observer. `host_name` must pass the name check.
  static std::shared_ptr<PairingWindow> create(std::string host_name, std::uint64_t host_id,
                                               std::shared_ptr<Keyring> keyring, PairingSettings settings,
                                               Options options = {});

  PairingWindow(Private, std::string host_name, std::uint64_t host_id, std::shared_ptr<Keyring> keyring,
                PairingSettings settings, Options options);
  PairingWindow(const PairingWindow&) = delete;
  PairingWindow& operator=(const PairingWindow&) = delete;

  const std::string& host_name() const { return host_name_; }
  std::uint64_t host_id() const { return host_id_; }
  Keyring& keyring() const { return *keyring_; }
  const std::shared_ptr<Keyring>& shared_keyring() const { return keyring_; }

  PairingSettings settings() const;
  // Takes effect for the next code drawn, try taken or failure counted.
  void set_settings(PairingSettings settings);
  // Whether the host lets a device pair without a code (on a connection that permits it).
  bool allows_code_free() const;

  // Replaces the observer; an empty one removes it.
  void set_observer(PairingObserver observer);
  // Calls the observer, if one is set, under the observer mutex.
  void notify(const PairingEvent& event);

  // The user opens (or renews) the window: clears the cool-down and the failure count, keeps an
  // open code or draws a new one, tells the observer CodeShown and gives the code.
  PairingCode open();
  // Opens `code` without a deadline (a code fixed by the user); it stays open across pairings.
  void set_fixed_code(const PairingCode& code);
  // The open code with its remaining time, or nothing (an expired code is closed on the way).
  std::optional<OpenCode> current();
  // Closes the window; tells the observer CodeClosed if a code was open.
  void close();

  // An unpaired device asks: may open a code (auto-open, no cool-down, failures below the
  // limit), which tells the observer CodeShown with the device's name.
  UnpairedAnswer request_for_unpaired(std::string_view device_name);
  // The start of a pairing exchange: one try of the open code, or nothing (pairing-closed).
  std::optional<PairingTry> take_try();
  // After a failed exchange: counts the failure and may close the window and start the
  // cool-down. Tells the observer nothing; the caller reports WrongCode (and CodeClosed).
  FailureOutcome record_failure();
  // After a successful exchange with the code of `token`.
  ConsumeOutcome consume(std::uint64_t token);

  PairingWindowState state();

  // Forgets a paired device.
  std::expected<bool, KeyringError> remove_peer(const PublicKey& key) { return keyring_->remove_peer(key); }

 private:
  struct State {
    PairingSettings settings;
    std::optional<PairingCode> code;  // present while open
    std::optional<Instant> deadline;  // open: nothing means no deadline
    std::uint64_t token = 0;
    std::uint8_t tries_left = 0;
    std::uint64_t codes_drawn = 0;
    std::optional<Instant> cooldown_until;
    std::uint8_t failures = 0;
  };

  Instant now() const;
  // Closes an open code whose deadline passed; true when it did.
  bool expire_locked(State& s, Instant now) REQUIRES(state_mutex_);
  void draw_code_locked(State& s, Instant now) REQUIRES(state_mutex_);
  static std::optional<std::chrono::nanoseconds> remaining_locked(const State& s, Instant now);
  void notify_all(const std::vector<PairingEvent>& events);

  const std::string host_name_;
  const std::uint64_t host_id_;
  const std::shared_ptr<Keyring> keyring_;
  const Clock clock_;
  const PairingCode::RandomSource random_;

  mutable base::Mutex state_mutex_;
  State state_ GUARDED_BY(state_mutex_);

  base::Mutex observer_mutex_;
  PairingObserver observer_ GUARDED_BY(observer_mutex_);
};

}  // namespace lumaro::transport
