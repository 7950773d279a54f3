// HostApp: the engine's state, owned by the app thread "host-app". run_engine serves the command
// channel: it waits at most 250 ms for a command, handles it, then ticks (expires network
// devices, polls the attempts, ends sessions that did not start in time, publishes the snapshot
// when it changed). Everything it learns arrives as an EngineCommand; it answers through the
// observer (snapshots, events, log lines) and, for cable_target, a reply channel.
//
// Threads: HostApp is touched by the app thread only. It shares the orientation registry (its
// mutex), the keyring (through the pairing window), the stream preferences and the input-blocked
// flag; each session's orientation cell is asked while the registry lock is held at a session
// start, and after it is released by the orientation commands.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/host_app/attempt.h"
#include "lumaro/host_app/command.h"
#include "lumaro/host_app/device_lists.h"
#include "lumaro/host_app/engine_config.h"
#include "lumaro/host_app/engine_log.h"
#include "lumaro/host_app/orientation_registry.h"
#include "lumaro/host_app/settings_file.h"
#include "lumaro/host_app/snapshot.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/transport/pairing_window.h"

namespace lumaro::host_app {

inline constexpr std::chrono::milliseconds COMMAND_WAIT{250};
inline constexpr std::chrono::seconds USER_DISCONNECT_MEMORY{60};
inline constexpr std::string_view LOST_TEXT = "the connection was lost";

// What an "invite" thread is given.
struct InviteRequest {
  std::string device_name;
  std::uint64_t device_id = 0;
  std::string host_name;
  std::uint64_t host_id = 0;
  std::uint16_t control_port = 0;
  std::uint16_t stream_port = 0;
  std::uint32_t number = 0;
  sockaddr_storage device_address{};
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> finished;  // set by the worker as it ends
  CommandSender answer_to;                      // for InvitationAnswered
};

// Starts the "invite" thread; nothing when it cannot start.
using InviteStarter = std::function<std::optional<std::jthread>(InviteRequest)>;

// What the engine start gives the app thread.
struct HostAppSetup {
  EngineConfig config;
  EngineObserver observer;
  std::shared_ptr<transport::PairingWindow> pairing;  // the window and the host keyring
  HostSettings settings;
  std::shared_ptr<SharedOrientation> orientation;
  std::shared_ptr<SharedStreamPreferences> preferences;
  std::shared_ptr<std::atomic<bool>> input_blocked;
  std::function<void(bool allowed)> input_allowed_changed;  // at the start and on every change
  CommandSender commands;             // the app thread's own channel, for the invitation workers
  InviteStarter start_invite;         // empty: invitations cannot start
  std::function<void()> wake_search;  // empty: no device search
  std::function<void()> wake_start;   // the host start's retry wait
  host_core::MonotonicClock* clock = nullptr;  // none: the system clock
  WallClock wall_clock;                        // empty: the system clock
};

struct OtherSession {
  std::optional<std::uint64_t> session_number;
  ConnectAttempt attempt;
  std::optional<SessionRecord> session;
  transport::PublicKey device_key;
};

class HostApp {
 public:
  explicit HostApp(HostAppSetup setup);
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;
  ~HostApp();

  void handle_command(EngineCommand command);
  void engine_tick();
  void publish_snapshot();
  // Stops the current and the other sessions and cancels the running invitation.
  void shut_down_sessions();
  // shut_down_sessions, then joins the invitation workers in start order.
  void shut_down();

  const EngineSnapshot& last_snapshot() const { return last_snapshot_; }
  const ConnectAttempt& primary() const { return primary_; }
  const std::vector<OtherSession>& other_sessions() const { return other_; }
  const DeviceSettingsMap& device_settings() const { return device_settings_; }

 private:
  Now now();
  void log(std::string text);
  void deliver(const std::optional<transport::PublicKey>& key, Events events);
  void save_settings();
  AttemptDurations durations() const;
  std::optional<transport::PublicKey> check_paired_key(std::string_view area, const std::string& key_text);
  std::string fingerprint(const transport::PublicKey& key) const;

  void on_connect(const ConnectId& id);
  void on_cable_target(command::CableTarget& c);
  void on_disconnect();
  void on_disconnect_device(const std::string& key_text);
  void on_refresh();
  void on_allow_input(bool allowed);
  void on_pair_new_device();
  void on_pairing_step(const PairingStep& step);
  void on_forget(const std::string& key_text);
  void on_orientation(const std::string& key_text, const std::function<bool(OrientationRegistry&, const transport::PublicKey&)>& apply);
  template <class Edit>
  void on_device_setting(std::string_view area, const std::string& key_text, Edit edit);
  void on_session_connected(command::SessionConnected& c);
  void on_stream_started(const command::StreamStarted& c);
  void on_session_rates(const command::SessionRates& c);
  void on_session_start_failed(const command::SessionStartFailed& c);
  void on_session_ended(const command::SessionEnded& c);
  void on_invitation_answered(const command::InvitationAnswered& c);

  std::optional<std::size_t> find_other_session(const transport::PublicKey& key) const;
  void end_other_session(std::size_t index);
  void end_unstarted_session(std::optional<SessionRecord>& session);
  void move_current_aside();
  void cancel_invitation();
  bool recently_disconnected(const transport::PublicKey& key, const SessionPeer& peer, LinkKind link);
  void refresh_set_up_devices();
  void update_waiting_problem();
  void note_device_facts(const SessionRecord& session, ListenerKind listener, LinkKind link,
                         const std::optional<DeviceRow>& usb_row);
  void save_connection_record();
  void end_current_for_room();

  EngineConfig config_;
  EngineObserver observer_;
  std::shared_ptr<transport::PairingWindow> pairing_;
  HostSettings host_settings_;
  DeviceSettingsMap device_settings_;
  std::shared_ptr<SharedOrientation> orientation_;
  std::shared_ptr<SharedStreamPreferences> preferences_;
  std::shared_ptr<std::atomic<bool>> input_blocked_;
  std::function<void(bool)> input_allowed_changed_;
  bool input_allowed_ = true;
  CommandSender commands_;
  InviteStarter start_invite_;
  std::function<void()> wake_search_;
  std::function<void()> wake_start_;
  host_core::MonotonicClock* clock_;
  WallClock wall_clock_;

  EngineSnapshot last_snapshot_;
  bool session_was_active_ = false;
  std::optional<std::optional<transport::PublicKey>> active_key_;

  EngineState engine_state_ = engine_state::Starting{};
  std::uint64_t max_devices_ = 1;
  command::Listening listening_;
  std::optional<std::vector<VideoCodec>> encoders_;
  std::optional<NetworkInfo> network_;
  DeviceLists lists_;
  std::shared_ptr<CableRequests> usb_watcher_;
  std::shared_ptr<CableRequests> usbmux_watcher_;

  ConnectAttempt primary_;
  std::optional<SessionRecord> current_session_;
  std::optional<std::uint64_t> current_session_number_;
  std::optional<transport::PublicKey> current_device_;
  struct LastLink {
    LinkKind link = LinkKind::wifi;
    ListenerKind listener = ListenerKind::network;
    std::optional<transport::IpAddress> ip;
  };
  std::optional<LastLink> last_link_;
  std::optional<transport::PublicKey> last_session_device_;
  std::vector<OtherSession> other_;

  struct PendingTarget {
    std::string name;
    std::uint64_t device_id = 0;
    transport::IpAddress ip;
  };
  std::optional<PendingTarget> pending_target_;
  std::optional<std::string> waiting_cable_id_;  // the cable id of the last cable connect
  std::shared_ptr<std::atomic<bool>> invitation_cancel_;
  std::uint32_t invitation_counter_ = 0;
  std::optional<std::uint32_t> invitation_number_;  // of the running invitation
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> workers_;
  struct UserDisconnect {
    Instant expiry;
    std::optional<transport::PublicKey> key;
    LinkKind link = LinkKind::wifi;
    std::optional<transport::IpAddress> ip;
  };
  std::optional<UserDisconnect> user_disconnect_;
  struct PendingConnection {
    transport::PublicKey key;
    ConnectionFacts facts;
  };
  std::optional<PendingConnection> pending_connection_;
  std::optional<PairingInfo> pairing_info_;
};

// The body of "host-app": publishes once, serves commands until Stop or every sender is gone,
// then shuts the engine down: the sessions and invitation end, the stop flag is set, the search
// is woken, `threads` are joined in order, then the invitation workers.
void run_engine(HostApp& app, CommandReceiver& commands, std::atomic<bool>& stop_flag,
                const std::function<void()>& wake_search, std::vector<std::jthread> threads);

}  // namespace lumaro::host_app
