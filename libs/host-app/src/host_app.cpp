/*
 * Drives the host's connections from one command loop: run_engine takes commands from a queue,
 * handle_command dispatches them, and engine_tick then advances timeouts and publishes a snapshot
 * if it differs from the last. One primary attempt carries the connection in the foreground, while
 * sessions moved aside stream on in a list; session commands are matched to either by device key
 * and session number. Events leave through deliver, which applies nicknames and logs them, and
 * snapshots go to the same observer. Orientation, stream preferences and the input flag are shared
 * objects, the orientation registry behind a mutex. Shutdown stops sessions first, then service
 * threads, then invitation workers.
 */
#include "lumaro/host_app/host_app.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "lumaro/base/overloaded.h"
#include "lumaro/host_app/engine_texts.h"
#include "lumaro/host_app/ids.h"
#include "lumaro/host_app/service_threads.h"
#include "lumaro/host_app/ui_view.h"
#include "lumaro/base/utf8.h"
#include "lumaro/host_core/device_name.h"
#include "lumaro/usb_host/usb_serial.h"

namespace lumaro::host_app {
namespace {

// Truncates toward zero, so 1999 ms gives 1. The callers use it for log text.
std::uint64_t whole_seconds(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Clamps times before the epoch to 0, because a cast to unsigned would wrap: -5 ms would become
// 18446744073709551611.
std::uint64_t wall_ms_of(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view orientation_word(Orientation o) { return o == Orientation::portrait ? "portrait" : "landscape"; }

// Returns false when the session has no orientation channel, which lets callers log a restart only
// after a request has gone through.
bool request_orientation(const SessionRecord& session, Orientation o, bool follow) {
  if (!session.orientation) return false;
  return session.orientation->request(protocol::OrientationSetting{wire_orientation(o), follow});
}

// Peers without a socket have no IP and give nullopt. Unmapping makes an IPv4 peer seen through an
// IPv6 socket compare equal to its plain IPv4 form.
std::optional<transport::IpAddress> peer_ip(const SessionPeer& peer) {
  if (const auto* s = std::get_if<SocketPeer>(&peer)) return s->ip.unmapped();
  return std::nullopt;
}

bool same_ip(const transport::IpAddress& a, const transport::IpAddress& b) { return a.unmapped() == b.unmapped(); }

// Key text from commands passes through here before use as a key; text that does not parse gives
// nullopt, which callers log or skip.
std::optional<transport::PublicKey> key_of_text(std::string_view text) {
  auto bytes = transport::parse_hex_key(text);
  if (!bytes) return std::nullopt;
  return transport::PublicKey(*bytes);
}

// Outside text in a log line, its line breaks and other controls escaped.
std::string safe(std::string_view text) { return base::escape_control_characters(text); }

// Category 2 reads as domain and 1 as private; other values, such as 0 or 7, fall through to
// public.
std::string network_text(const NetworkInfo& n) {
  const std::string_view kind = n.category == 2 ? "domain" : n.category == 1 ? "private" : "public";
  return fmt::format("network: the network in use is {}", kind);
}

}  // namespace

// Members initialise in the order the class declares them, not in the order written here.
// host_settings_ must be ready before device_settings_, orientation_ and input_allowed_, and
// config_ and clock_ before primary_, whose arguments read both. Shared objects not supplied by
// the setup are created here, so later code uses these pointers without null checks.
HostApp::HostApp(HostAppSetup setup)
    : config_(std::move(setup.config)),
      observer_(std::move(setup.observer)),
      pairing_(std::move(setup.pairing)),
      host_settings_(std::move(setup.settings)),
      device_settings_(host_settings_.devices),
      orientation_(setup.orientation ? std::move(setup.orientation)
                                     : std::make_shared<SharedOrientation>(host_settings_.orientations)),
      preferences_(setup.preferences ? std::move(setup.preferences) : std::make_shared<SharedStreamPreferences>()),
      input_blocked_(setup.input_blocked ? std::move(setup.input_blocked) : std::make_shared<std::atomic<bool>>(false)),
      input_allowed_changed_(std::move(setup.input_allowed_changed)),
      input_allowed_(host_settings_.allow_input),
      commands_(std::move(setup.commands)),
      start_invite_(std::move(setup.start_invite)),
      wake_search_(std::move(setup.wake_search)),
      wake_start_(std::move(setup.wake_start)),
      clock_(setup.clock ? setup.clock : &host_core::system_clock()),
      wall_clock_(setup.wall_clock ? std::move(setup.wall_clock) : system_wall_clock()),
      primary_(durations(), clock_->now()) {
  // The shared flag says blocked while the setting says allowed, hence the negation. A flag passed
  // in by the setup may hold another value, so it is overwritten with the stored setting before
  // the callback hears of it.
  input_blocked_->store(!input_allowed_);
  if (input_allowed_changed_) input_allowed_changed_(input_allowed_);
  // on_connect increments before use: with a seed of 1000 the counter starts at 999 and the first
  // invitation is number 1000.
  invitation_counter_ = invitation_seed(wall_clock_()) - 1;  // the first invitation takes the seed
  preferences_->replace(stream_preferences_from(device_settings_.entries()));
  // This is more than a cache for comparison: publish_snapshot and the invitations read the host
  // name back from last_snapshot_, so it has to be filled in here.
  last_snapshot_.host_name = pairing_ ? pairing_->host_name() : std::string();
  last_snapshot_.engine = engine_state::Starting{};
  last_snapshot_.session = phase::Idle{};
  last_snapshot_.input_allowed = input_allowed_;
}

// Covers an engine that left by an exception or did not run at all, where run_engine has not
// reached its own shut_down call.
HostApp::~HostApp() { shut_down(); }

AttemptDurations HostApp::durations() const {
  return {config_.waiting_timeout, config_.reconnect_window, config_.pairing_timeout, config_.start_timeout,
          config_.install_timeout};
}

Now HostApp::now() { return {clock_->now(), wall_ms_of(wall_clock_())}; }

void HostApp::log(std::string text) {
  if (observer_) observer_(LogUpdate{std::move(text)});
}

std::string HostApp::fingerprint(const transport::PublicKey& key) const { return transport::key_fingerprint(key); }

// Sends events to the log and then to the observer. The key selects the nickname to show; pass
// nullopt when the device has no known key, and its own name is kept.
void HostApp::deliver(const std::optional<transport::PublicKey>& key, Events events) {
  for (auto& event : events) {
    std::optional<std::string> nickname;
    if (key) nickname = device_settings_.get(*key).nickname;
    std::visit(
        [&](auto& e) {
          // Events differ in shape. This test accepts a name member that can take a string,
          // whether plain or optional, and lets events without one compile and pass unchanged.
          if constexpr (requires { e.name = std::string(); }) {
            using Name = std::decay_t<decltype(e.name)>;
            if constexpr (std::is_same_v<Name, std::string>) {
              // The nickname and the event's own name both go to clean_name. An empty result
              // leaves the name as it was, so an event does not lose its name here.
              auto shown = host_core::clean_name(nickname ? std::optional<std::string_view>(*nickname) : std::nullopt, e.name);
              if (!shown.empty()) e.name = std::move(shown);
            } else if (e.name) {
              // An optional name that is not set stays unset, even if the device has a nickname.
              auto shown = host_core::clean_name(nickname ? std::optional<std::string_view>(*nickname) : std::nullopt, *e.name);
              if (!shown.empty()) e.name = std::move(shown);
            }
          }
        },
        event);
    // Logged after the name was replaced, so the log line and the observer show the same name.
    log(notification_log_line(event));
    if (observer_) observer_(event);
  }
}

// Collects the live values into host_settings_, refreshes the shared stream preferences and then
// writes the file. It locks the orientation mutex itself, so callers must have released that lock
// first, as on_orientation and on_forget do with their inner blocks.
void HostApp::save_settings() {
  {
    // The lock covers just the copy of the entries, so the file is written without holding up
    // other users of the registry.
    std::lock_guard lock(orientation_->mutex);
    host_settings_.orientations = orientation_->registry.entries();
  }
  host_settings_.devices = device_settings_.entries();
  host_settings_.allow_input = input_allowed_;
  preferences_->replace(stream_preferences_from(host_settings_.devices));
  // Without a path the settings still take effect in memory. A failed write is logged and the
  // in-memory values stay in force.
  if (!config_.settings_path) return;
  if (auto written = write_settings_file(*config_.settings_path, host_settings_); !written) {
    log(settings_save_failure_line(*config_.settings_path, written.error()));
  }
}

// Gate for commands that change a device's settings: the text must parse as a key and the key must
// be in the keyring. Refusals are logged under the given area. Without a pairing object no key
// passes.
std::optional<transport::PublicKey> HostApp::check_paired_key(std::string_view area, const std::string& key_text) {
  const auto key = key_of_text(key_text);
  if (!key) {
    log(fmt::format("{}: {} is not a device key", area, safe(key_text)));
    return std::nullopt;
  }
  if (!pairing_ || !pairing_->keyring().find_peer(*key)) {
    log(fmt::format("{}: {} is not a paired device", area, fingerprint(*key)));
    return std::nullopt;
  }
  return key;
}

// --- commands

void HostApp::handle_command(EngineCommand command) {
  // The visitor receives the command as a mutable value, so handlers can move strings, lists and
  // reply handles out of it. Overloaded needs a matching lambda for each alternative; Stop has an
  // empty one because run_engine leaves its loop before passing it on.
  std::visit(
      base::Overloaded{
          [&](command::Connect& c) { on_connect(c.id); },
          [&](command::CableTarget& c) { on_cable_target(c); },
          [&](command::Disconnect&) { on_disconnect(); },
          [&](command::DisconnectDevice& c) { on_disconnect_device(c.key); },
          [&](command::AllowInput& c) { on_allow_input(c.allowed); },
          [&](command::Refresh&) { on_refresh(); },
          [&](command::PairNewDevice&) { on_pair_new_device(); },
          [&](command::CancelPairing&) {
            // pairing_info_ is left alone here. It goes when a WindowClosed step arrives or when
            // publish_snapshot finds that no code is current.
            if (pairing_) pairing_->close();
          },
          [&](command::Forget& c) { on_forget(c.key); },
          [&](command::ChooseOrientation& c) {
            // The lambda runs under the orientation lock and its result says whether the registry
            // changed, which decides whether settings are saved. It must not call anything that
            // takes that lock again.
            on_orientation(c.key, [&](OrientationRegistry& r, const transport::PublicKey& k) {
              return r.choose(k, c.orientation, c.remember);
            });
          },
          [&](command::SetDeviceOrientation& c) {
            on_orientation(c.key, [&](OrientationRegistry& r, const transport::PublicKey& k) {
              return r.set_setting(k, c.setting);
            });
          },
          [&](command::TurnDevice& c) {
            on_orientation(c.key,
                           [&](OrientationRegistry& r, const transport::PublicKey& k) { return r.turn(k, c.orientation); });
          },
          [&](command::SetFollowRotation& c) {
            on_orientation(c.key,
                           [&](OrientationRegistry& r, const transport::PublicKey& k) { return r.set_follow(k, c.follow); });
          },
          [&](command::SetNickname& c) {
            on_device_setting("nickname", c.key,
                              [&](DeviceSettingsMap& m, const transport::PublicKey& k) { return m.set_nickname(k, c.nickname); });
          },
          [&](command::SetFavorite& c) {
            on_device_setting("favourite", c.key,
                              [&](DeviceSettingsMap& m, const transport::PublicKey& k) { return m.set_favorite(k, c.favorite); });
          },
          [&](command::SetDeviceVideo& c) {
            // No codec in the command means automatic. The last arm of the choice below catches
            // whatever is neither h264 nor hevc, so a new codec value would end up as av1 until it
            // gets an arm of its own.
            VideoChoice choice = VideoChoice::automatic;
            if (c.codec) {
              choice = *c.codec == VideoCodec::h264   ? VideoChoice::h264
                       : *c.codec == VideoCodec::hevc ? VideoChoice::hevc
                                                      : VideoChoice::av1;
            }
            on_device_setting("video", c.key,
                              [&](DeviceSettingsMap& m, const transport::PublicKey& k) { return m.set_video(k, choice); });
          },
          [&](command::SetDeviceFrameRate& c) {
            on_device_setting("frame rate", c.key, [&](DeviceSettingsMap& m, const transport::PublicKey& k) {
              return m.set_frame_rate(k, FrameRateChoice{c.fps});
            });
          },
          [&](command::HostEncoders& c) { encoders_ = std::move(c.codecs); },
          [&](command::Pairing& c) { on_pairing_step(c.step); },
          [&](command::Stop&) {},
          [&](command::Listening& c) { listening_ = c; },
          [&](command::SetEngineState& c) {
            // The pointer looks into c.state, so the problem has to be logged before the state is
            // moved away below.
            if (const auto* failed = std::get_if<engine_state::Failed>(&c.state)) {
              log(fmt::format("host: {}", problem_detail(failed->problem)));
            }
            engine_state_ = std::move(c.state);
          },
          [&](command::SetMaxDevices& c) { max_devices_ = std::max<std::uint64_t>(c.count, 1); },
          [&](command::NetworkChanged& c) {
            // Log first: the next statement moves the network out of the command.
            log(c.network ? network_text(*c.network) : std::string("network: no network connected"));
            network_ = std::move(c.network);
          },
          [&](command::DevicesFound& c) { lists_.merge_announcements(c.devices, clock_->now()); },
          [&](command::UsbDevices& c) {
            // The new rows must be in place first, because update_waiting_problem reads them to
            // decide what the waiting screen says.
            lists_.set_usb_devices(std::move(c.devices));
            refresh_set_up_devices();
            update_waiting_problem();
          },
          [&](command::UsbWatcherReady& c) { usb_watcher_ = std::move(c.requests); },
          [&](command::UsbmuxDevices& c) {
            lists_.set_usbmux_devices(std::move(c.devices));
            update_waiting_problem();
          },
          [&](command::UsbmuxWatcherReady& c) { usbmux_watcher_ = std::move(c.requests); },
          [&](command::InvitationAnswered& c) { on_invitation_answered(c); },
          [&](command::SessionConnected& c) { on_session_connected(c); },
          [&](command::StreamStarted& c) { on_stream_started(c); },
          [&](command::SessionRates& c) { on_session_rates(c); },
          [&](command::SessionStartFailed& c) { on_session_start_failed(c); },
          [&](command::SessionEnded& c) { on_session_ended(c); },
          [&](command::LogText& c) { log(std::move(c.line)); },
      },
      command);
}

// The worker holds the same flag, so setting it reaches the running invitation. Clearing the
// number makes on_invitation_answered drop an answer that is already in the queue. The thread is
// not joined here; it stays in workers_ until it is reaped or the app shuts down.
void HostApp::cancel_invitation() {
  if (invitation_cancel_) invitation_cancel_->store(true);
  invitation_cancel_.reset();
  invitation_number_.reset();
}

// Stops the current session at once instead of waiting for its SessionEnded. The events go out
// under the old current_device_, so callers must assign the new device afterwards. Without a
// session record it does nothing.
void HostApp::end_current_for_room() {
  if (!current_session_) return;
  stop_session(*current_session_);
  auto result = primary_.end(now());
  deliver(current_device_, std::move(result.events));
  current_session_.reset();
}

// Starts a connection to a listed device. It clears what an earlier connect or disconnect left
// behind, makes room for the new session, and then takes one of three routes: an invitation over
// the network, a switch to accessory mode over USB, or a dial through usbmux. The session itself
// arrives later as a SessionConnected command.
void HostApp::on_connect(const ConnectId& id) {
  // The list can change between the user's choice and this command, so an id that no longer
  // resolves is logged and dropped.
  const auto row = lists_.find_row(id);
  if (!row) {
    log(fmt::format("connect: {} is no longer listed", connect_id_debug(id)));
    return;
  }
  // An explicit connect overrides an earlier disconnect; otherwise recently_disconnected could
  // send away the very device the user has just picked.
  user_disconnect_.reset();
  cancel_invitation();

  // The key is found through the paired devices of the last published snapshot. A row that matches
  // none leaves it empty, and the device stays unidentified until its session connects.
  std::optional<transport::PublicKey> row_key;
  for (const auto& paired : last_snapshot_.paired) {
    if (paired_matches_row(paired, *row)) {
      row_key = key_of_text(paired.key);
      break;
    }
  }
  if (row_key) {
    if (auto index = find_other_session(*row_key); index && other_[*index].session) {
      log(fmt::format("connect: {} is already streaming next to another device", safe(row->name)));
      return;
    }
  }

  // Counts the sessions aside plus the new one. With max_devices_ 2 and none aside, 0 + 1 < 2
  // holds and the current session moves aside; with one already aside, 1 + 1 < 2 fails and the
  // current session is ended instead. With max_devices_ 1 the current session is ended too.
  if (other_.size() + 1 < max_devices_ && current_session_ && current_device_) {
    // Connecting again to the current device replaces its session, since keeping the old one aside
    // would leave two entries for one key.
    if (row_key && *row_key == *current_device_) {
      end_current_for_room();
    } else {
      move_current_aside();
    }
  } else {
    end_current_for_room();
  }
  // Set only after room was made, because both helpers above still need the previous device's key.
  current_device_ = row_key;

  if (!row->cable_id) {
    if (!row->address) return;
    // The invitation tells the device which ports to reach, so there is no point in sending one
    // while nothing listens on the network.
    if (!listening_.network) {
      deliver(current_device_, primary_.fail(row->name, Problem::of(ProblemKind::notListening), now()));
      return;
    }
    // Shared by this object and the worker, so it outlives whichever of them lets go first.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    invitation_cancel_ = cancel;
    // The worker's answer carries this number back, which is how an answer to an earlier
    // invitation is told apart from the current one.
    const std::uint32_t number = ++invitation_counter_;
    invitation_number_ = number;
    // Workers that have set their finished flag are joined and dropped here, so the list does not
    // grow with each invitation. A worker still running is kept, and this connect does not wait
    // for it.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.finished->load()) return false;
      if (w.thread.joinable()) w.thread.join();
      return true;
    });
    primary_.invite(row->name, now());
    // Remembered so that on_session_connected can recognise the invited device by IP and id and
    // use its listed name, and so that on_disconnect knows which IP to turn away.
    pending_target_ = PendingTarget{row->name, row->network_id, *row->address};
    const auto address = transport::make_socket_address(*row->address, config_.device_port);
    log(fmt::format("connect: inviting {} at {}", safe(row->name), host_core::socket_address_text(address)));
    InviteRequest request;
    request.device_name = row->name;
    request.device_id = row->network_id;
    request.host_name = last_snapshot_.host_name;
    request.host_id = pairing_ ? pairing_->host_id() : 0;
    request.control_port = listening_.control_port;
    request.stream_port = listening_.stream_port;
    request.number = number;
    request.device_address = address;
    request.cancel = cancel;
    request.finished = std::make_shared<std::atomic<bool>>(false);
    request.answer_to = commands_;
    // Copied out before the request is moved into the starter; the Worker entry needs the same
    // flag for reaping.
    auto finished = request.finished;
    std::optional<std::jthread> thread;
    // A missing starter and one that returns no thread are handled alike below: the code answers
    // itself with 2, which maps to no_answer, and passes the current number so that the answer is
    // accepted.
    if (start_invite_) thread = start_invite_(std::move(request));
    if (!thread) {
      on_invitation_answered(command::InvitationAnswered{row->name, 2, number});
      return;
    }
    workers_.push_back(Worker{std::move(*thread), finished});
    return;
  }

  const std::string& cable_id = *row->cable_id;
  // The prefix in the cable id decides the route: ids with it go to the usbmux watcher further
  // down, the rest to the USB watcher.
  if (!cable_id.starts_with(USBMUX_PREFIX)) {
    if (row->cable_state == CableState::in_use) {
      log(fmt::format("connect: {} is already connected by cable; pick it on Wi-Fi or replug the cable", safe(row->name)));
      return;
    }
    // A missing watcher and a refused request both lead to usbUnavailable.
    if (usb_watcher_ && usb_watcher_->connect(cable_id)) {
      auto problem = cable_problem(*row);
      const bool ready = !problem;
      // A row without a problem still needs text for the waiting phase, so the prompt hint fills
      // in. The ready flag was taken before this line for the log.
      if (!problem) problem = Problem::with_text(ProblemKind::usbPrompt, config_.usb_prompt_hint);
      log(fmt::format("connect: switching {} to accessory mode ({})", safe(row->name),
                      ready ? std::string("ready") : fmt::format("tried again after: {}", problem_kind_name(problem->kind))));
      // update_waiting_problem uses this id to find the row whose cable state should change the
      // waiting text.
      waiting_cable_id_ = cable_id;
      primary_.wait_on_device(row->name, true, std::move(*problem), now());
    } else {
      deliver(current_device_, primary_.fail(row->name, Problem::of(ProblemKind::usbUnavailable), now()));
    }
    return;
  }
  if (usbmux_watcher_ && usbmux_watcher_->connect(cable_id)) {
    log(fmt::format("connect: dialling {} on the cable (usbmux)", safe(row->name)));
    waiting_cable_id_ = cable_id;
    primary_.wait_on_device(row->name, true, Problem::of(ProblemKind::usbAppClosed), now());
  } else {
    deliver(current_device_, primary_.fail(row->name, Problem::of(ProblemKind::usbUnavailable), now()));
  }
}

// Answers a request for details about a USB device. The set-up records are read again first, so
// the reply is based on the current ones. A device that is not listed gets an empty reply rather
// than none.
void HostApp::on_cable_target(command::CableTarget& c) {
  refresh_set_up_devices();
  auto info = lists_.cable_target(c.id);
  if (!info) {
    log(fmt::format("usb: cable setup asked for {}, which is not a USB device listed here", connect_id_debug(c.id)));
  } else {
    log(fmt::format("usb: cable setup asked for {} (instance {}, {})", safe(info->name), safe(info->instance_id),
                    info->set_up ? "set up now" : "not set up"));
  }
  (void)c.reply.send(std::move(info));
  // Drops the reply handle now instead of when the command is destroyed.
  c.reply = {};
}

// Ends the primary attempt on the user's behalf. If a device may still turn up from the cancelled
// attempt, that is remembered for a while so the late arrival can be sent away.
void HostApp::on_disconnect() {
  const auto& phase = primary_.phase();
  std::optional<LinkKind> link;
  std::optional<transport::IpAddress> ip;
  // Inviting, waiting and reconnecting leave link set. In the other phases it stays empty and an
  // older memory is cleared. This has to happen before primary_.end, because phase refers to the
  // attempt's own state.
  if (std::holds_alternative<phase::Inviting>(phase)) {
    link = LinkKind::wifi;
    if (pending_target_) ip = pending_target_->ip;
  } else if (const auto* waiting = std::get_if<phase::Waiting>(&phase)) {
    link = waiting->over_cable ? LinkKind::usb : LinkKind::wifi;
    if (pending_target_) ip = pending_target_->ip;
  } else if (std::holds_alternative<phase::Reconnecting>(phase) && last_link_) {
    link = last_link_->link;
    ip = last_link_->ip;
  }
  if (link) {
    // When the key is unknown, current_device_ is empty and recently_disconnected falls back to
    // comparing link and IP.
    user_disconnect_ = UserDisconnect{clock_->now() + USER_DISCONNECT_MEMORY, current_device_, *link, ip};
  } else {
    user_disconnect_.reset();
  }
  auto result = primary_.end(now());
  // With a pending result the record stays in current_session_, and the matching SessionEnded
  // clears it later.
  if (result.pending && current_session_) stop_session(*current_session_);
  cancel_invitation();
  pending_target_.reset();
  deliver(current_device_, std::move(result.events));
}

// Decides whether an arriving session belongs to a connect the user has just cancelled. A
// remembered key settles it alone. Without one the link must match, and over Wi-Fi the IP too;
// over a cable the link is enough, so another unidentified device on the same link also matches
// until the memory expires.
bool HostApp::recently_disconnected(const transport::PublicKey& key, const SessionPeer& peer, LinkKind link) {
  if (!user_disconnect_) return false;
  // The expiry instant itself already counts as expired, and the memory is then cleared.
  if (clock_->now() >= user_disconnect_->expiry) {
    user_disconnect_.reset();
    return false;
  }
  const auto& memory = *user_disconnect_;
  if (memory.key) return *memory.key == key;
  if (memory.link != link) return false;
  if (link != LinkKind::wifi) return true;
  const auto ip = peer_ip(peer);
  // Two unknown IPs count as a match; one known and one unknown do not.
  if (!memory.ip && !ip) return true;
  return memory.ip && ip && same_ip(*memory.ip, *ip);
}

// Sessions moved aside are looked up first. The full on_disconnect runs only if the key is the
// current device, so a request for a device that is not connected changes nothing.
void HostApp::on_disconnect_device(const std::string& key_text) {
  const auto key = key_of_text(key_text);
  if (!key) {
    log(fmt::format("disconnect: {} is not a device key", safe(key_text)));
    return;
  }
  if (auto index = find_other_session(*key)) {
    end_other_session(*index);
    return;
  }
  if (current_device_ && *current_device_ == *key) on_disconnect();
}

void HostApp::on_refresh() {
  if (wake_search_) wake_search_();
  refresh_set_up_devices();
  // Starting is woken again only from the Failed state.
  if (std::holds_alternative<engine_state::Failed>(engine_state_) && wake_start_) wake_start_();
}

void HostApp::on_allow_input(bool allowed) {
  // Repeating the present value causes no callback, log line or file write.
  if (allowed == input_allowed_) return;
  input_allowed_ = allowed;
  // The flag changes before the callback runs, so code reached from the callback already sees the
  // new value.
  input_blocked_->store(!allowed);
  if (input_allowed_changed_) input_allowed_changed_(allowed);
  log(fmt::format("app: touch and pen input {}", allowed ? "allowed" : "turned off"));
  save_settings();
}

void HostApp::on_pair_new_device() {
  if (!pairing_) return;
  const auto code = pairing_->open();
  log(fmt::format("pairing: code shown for a new device, valid {} s", whole_seconds(config_.pairing_timeout)));
  // No device name yet. A CodeShown step replaces this entry once a device has asked for the code.
  pairing_info_ = PairingInfo{std::string(code.as_str()), std::nullopt};
}

// Applies progress from the pairing side to the shown code, the primary attempt and the event
// stream.
void HostApp::on_pairing_step(const PairingStep& step) {
  std::visit(base::Overloaded{
                 [&](const pairing_step::CodeShown& s) {
                   pairing_info_ = PairingInfo{s.code, s.device_name};
                   // A code without a device was opened by the user, so the primary attempt is not
                   // disturbed.
                   if (!s.device_name) return;
                   log(fmt::format("pairing: {} is not paired; a code is shown for it", safe(*s.device_name)));
                   auto events = primary_.show_pairing_code(*s.device_name, s.code, now());
                   // The device being paired has no known key. If the attempt did enter the
                   // pairing phase, the former key must go, or the snapshot would name the wrong
                   // device as the session's.
                   if (std::holds_alternative<phase::Pairing>(primary_.phase())) current_device_.reset();
                   deliver(std::nullopt, std::move(events));
                 },
                 [&](const pairing_step::WindowClosed&) {
                   pairing_info_.reset();
                   primary_.pairing_closed(now());
                 },
                 [&](const pairing_step::Paired& s) {
                   log(fmt::format("pairing: {} paired (key {})", safe(s.device_name), fingerprint(s.key)));
                   deliver(s.key, {event::Paired{s.device_name}});
                 },
                 [&](const pairing_step::WrongCode& s) {
                   log(fmt::format("pairing: {} used a wrong code, {} attempts left", safe(s.device_name), s.attempts_left));
                   deliver(std::nullopt, primary_.wrong_code(s.device_name, s.attempts_left, now()));
                 },
                 [&](const pairing_step::KeyChanged& s) {
                   log(fmt::format("pairing: {} has a new key ({} instead of {}); it must pair again", safe(s.device_name),
                                   fingerprint(s.new_key), fingerprint(s.old_key)));
                   // Delivered under the old key because the device's nickname is stored under
                   // that one.
                   deliver(s.old_key, {event::KeyChanged{s.device_name}});
                 },
             },
             step);
}

// Removes a device from the keyring, then its orientation and settings, and finally ends its
// sessions. The keyring comes first: if that removal fails, nothing else is touched.
void HostApp::on_forget(const std::string& key_text) {
  const auto key = key_of_text(key_text);
  if (!key) {
    log(fmt::format("pairing: cannot forget {}: not a key", safe(key_text)));
    return;
  }
  if (!pairing_) return;
  auto removed = pairing_->remove_peer(*key);
  if (!removed) {
    log(fmt::format("pairing: cannot forget the device: {}", removed.error().text()));
    return;
  }
  // False means that the key was not in the keyring, so there is nothing to clean up.
  if (!*removed) return;
  log(fmt::format("pairing: forgot the device {}", fingerprint(*key)));
  {
    // The inner block releases the lock before save_settings takes it again.
    std::lock_guard lock(orientation_->mutex);
    orientation_->registry.forget(*key);
  }
  device_settings_.remove(*key);
  save_settings();
  if (auto index = find_other_session(*key)) end_other_session(*index);
  if (current_session_ && current_session_->key == *key) {
    // The record is moved out and the member cleared before the stop, so current_session_ is
    // already empty when the events go out. The device's settings are gone by then, so its stored
    // nickname is no longer applied to them.
    auto session = std::move(*current_session_);
    current_session_.reset();
    stop_session(session);
    auto result = primary_.end(now());
    deliver(current_device_, std::move(result.events));
  }
}

// Shared path for the orientation commands. The edit and the reading of its result happen under
// one lock, so no other thread can change the registry in between. Saving and the request to the
// session follow after the lock is released.
void HostApp::on_orientation(const std::string& key_text,
                             const std::function<bool(OrientationRegistry&, const transport::PublicKey&)>& apply) {
  const auto key = check_paired_key("orientation", key_text);
  if (!key) return;
  bool changed = false;
  CurrentOrientation current;
  {
    std::lock_guard lock(orientation_->mutex);
    changed = apply(orientation_->registry, *key);
    current = orientation_->registry.current_orientation(*key);
  }
  if (changed) save_settings();
  // Runs even if the registry did not change, so repeating a choice asks the live session again.
  if (current_session_ && current_session_->key == *key && current.orientation) {
    if (request_orientation(*current_session_, *current.orientation, current.follow)) {
      log(fmt::format("orientation: {} restarts in {}{}", fingerprint(*key), orientation_word(*current.orientation),
                      current.follow ? ", following its rotation" : ""));
    }
  }
}

// The edit reports whether it changed anything; if not, there is no log line and the settings file
// is not rewritten.
template <class Edit>
void HostApp::on_device_setting(std::string_view area, const std::string& key_text, Edit edit) {
  const auto key = check_paired_key(area, key_text);
  if (!key) return;
  if (!edit(device_settings_, *key)) return;
  log(fmt::format("{}: changed for {}", area, fingerprint(*key)));
  save_settings();
}

void HostApp::on_invitation_answered(const command::InvitationAnswered& c) {
  // A cancelled or an earlier invitation's answer says nothing about the running one.
  if (invitation_number_ != c.number) return;
  // Cleared so that a second answer with the same number is dropped.
  invitation_number_.reset();
  // 0 is accepted and 1 is busy; other values, including the 2 that on_connect passes when no
  // worker started, count as no answer.
  const auto answer = c.answer == 0 ? InviteAnswer::accepted : c.answer == 1 ? InviteAnswer::busy : InviteAnswer::no_answer;
  deliver(current_device_, primary_.answer_invitation(c.device_name, answer, config_.firewall_hint, now()));
}

// Places a new session. It works out link and name from the peer, then either renews an entry kept
// aside, turns the device away after a recent disconnect, or makes it the primary session.
void HostApp::on_session_connected(command::SessionConnected& c) {
  auto& session = c.session;
  LinkKind link = LinkKind::wifi;
  std::optional<DeviceRow> row;
  std::optional<std::string> pending_name;
  std::string fallback = session.device_name;
  // A stream peer with a name came over USB, and that name is used as the serial for the row
  // lookup. Otherwise the stream listener means adb, and what remains is treated as Wi-Fi.
  const auto* stream_peer = std::get_if<StreamPeer>(&c.peer);
  if (stream_peer && !stream_peer->name.empty()) {
    row = lists_.find_row_by_serial(stream_peer->name);
    link = LinkKind::usb;
  } else if (c.listener == ListenerKind::stream) {
    fallback = "a device over adb";
    link = LinkKind::adb;
  } else {
    const auto ip = peer_ip(c.peer);
    if (ip && session.discovery_id) row = lists_.find_network_row(*session.discovery_id, *ip);
    // Both IP and discovery id must match the invited device, so that another device connecting in
    // the meantime does not get its name.
    if (pending_target_ && ip && same_ip(pending_target_->ip, *ip) && session.discovery_id &&
        pending_target_->device_id == *session.discovery_id) {
      pending_name = pending_target_->name;
    }
  }
  const std::string name =
      pick_device_name(row ? std::optional<std::string>(row->name) : std::nullopt, pending_name,
                       std::optional<std::string>(session.device_name), std::nullopt, fallback);
  const std::string peer = peer_text(c.peer);
  const auto listener = listener_kind_text(c.listener);

  // A device already kept aside renews its own entry and leaves the primary attempt alone. Storing
  // the new number makes later messages about the replaced session fail the number check.
  if (auto index = find_other_session(session.key)) {
    auto& entry = other_[*index];
    log(fmt::format("session: {} (streaming next to another device) connected over {} ({})", safe(name), listener, safe(peer)));
    entry.attempt.start(name, link, now());
    entry.session_number = session.number;
    entry.session = std::move(session);
    return;
  }
  // A different device has arrived. The helper moves the present one aside only while it is
  // starting or streaming.
  if (current_device_ && *current_device_ != session.key) move_current_aside();
  if (recently_disconnected(session.key, c.peer, link)) {
    log(fmt::format("session: {} ({}) sent away: its connect was cancelled", safe(name), safe(peer)));
    stop_session(session);
    return;
  }
  // Kept after the session ends, because on_disconnect needs it while the attempt is reconnecting.
  last_link_ = LastLink{link, c.listener, peer_ip(c.peer)};
  log(fmt::format("session: {} connected over {} ({})", safe(name), listener, safe(peer)));
  // The row is passed on for USB links only; a row found through the network contributes no model.
  note_device_facts(session, c.listener, link, link == LinkKind::usb ? row : std::nullopt);
  {
    std::lock_guard lock(orientation_->mutex);
    auto& registry = orientation_->registry;
    // If another device held the last session, the registry is told that it is over before the new
    // device's orientation is read.
    const auto previous = std::exchange(last_session_device_, session.key);
    if (previous && *previous != session.key) registry.session_ended(previous);
    const auto current = registry.current_orientation(session.key);
    // An orientation already settled for this device is sent to the new session at once, so an
    // answer given before it connected is not lost.
    if (current.orientation && request_orientation(session, *current.orientation, current.follow)) {
      log(fmt::format("orientation: {} restarts in {}, as answered while it was being set up", safe(name),
                      orientation_word(*current.orientation)));
    }
  }
  // Number and key are both read before the record is moved into current_session_.
  current_session_number_ = session.number;
  const auto key = session.key;
  current_session_ = std::move(session);
  pending_target_.reset();
  primary_.start(name, link, now());
  current_device_ = key;
}

// Moves the matching attempt to streaming. A session aside must match by key and number; the
// primary is matched by number. A message that fits neither is about a replaced session and only
// gets logged.
void HostApp::on_stream_started(const command::StreamStarted& c) {
  if (auto index = find_other_session(c.key)) {
    auto& entry = other_[*index];
    if (entry.session_number == c.number) deliver(c.key, entry.attempt.streaming_began(c.stream, now()));
    return;
  }
  if (current_session_number_ == c.number) {
    // The facts gathered at connect time are stored only now, so a connection that does not reach
    // streaming leaves no record.
    save_connection_record();
    deliver(current_device_, primary_.streaming_began(c.stream, now()));
    return;
  }
  log(fmt::format("session: an earlier session of {} streams; the window follows its newer one", fingerprint(c.key)));
}

void HostApp::on_session_rates(const command::SessionRates& c) {
  if (auto index = find_other_session(c.key)) {
    auto& entry = other_[*index];
    if (entry.session_number == c.number) entry.attempt.set_live_rates(c.rates);
    return;
  }
  if (current_session_number_ == c.number) primary_.set_live_rates(c.rates);
}

// A failed start matters only to a device without a live session. If the current device already
// has one, the failure belongs to an additional connection and is just logged.
void HostApp::on_session_start_failed(const command::SessionStartFailed& c) {
  if (auto index = find_other_session(c.key)) {
    auto& entry = other_[*index];
    log(fmt::format("session: could not start again: {} ({})", safe(c.text), fingerprint(c.key)));
    // With a live session of the same key in the entry, its attempt is not told of the failure.
    if (!entry.session || entry.session->key != c.key) entry.attempt.note_start_failure(c.text);
    return;
  }
  if (!current_session_ || current_session_->key != c.key) {
    pending_connection_.reset();
    log(fmt::format("session: could not start: {}", safe(c.text)));
    primary_.note_start_failure(c.text);
    // Nothing is under way any more, so the registry is told that no session is left, without
    // naming a device.
    if (std::holds_alternative<phase::Idle>(primary_.phase())) {
      std::lock_guard lock(orientation_->mutex);
      orientation_->registry.session_ended(std::nullopt);
    }
    return;
  }
  log(fmt::format("session: another connection of {} could not start ({}); its session goes on", fingerprint(c.key),
                  safe(c.text)));
}

// An empty reason tells the attempt that the device ended the session itself. Otherwise the given
// text is passed, or LOST_TEXT if there is none.
void HostApp::on_session_ended(const command::SessionEnded& c) {
  std::optional<std::string> reason;
  if (!c.device_ended) reason = c.end_text.value_or(std::string(LOST_TEXT));
  if (auto index = find_other_session(c.key)) {
    auto& entry = other_[*index];
    if (entry.session_number != c.number) return;
    entry.session.reset();
    auto events = entry.attempt.session_ended(reason, now());
    // Copied because entry and phase refer into other_ and are invalid after the erase below.
    const auto key = entry.device_key;
    const auto& phase = entry.attempt.phase();
    // The attempt has already taken in the end of the session. Unless it is starting or streaming,
    // it is not kept aside any longer.
    if (!std::holds_alternative<phase::Starting>(phase) && !std::holds_alternative<phase::Streaming>(phase)) {
      other_.erase(other_.begin() + static_cast<std::ptrdiff_t>(*index));
    }
    deliver(key, std::move(events));
    return;
  }
  if (current_session_number_ == c.number) {
    current_session_.reset();
    pending_connection_.reset();
    deliver(current_device_, primary_.session_ended(reason, now()));
    return;
  }
  log(fmt::format("session: an earlier session of {} ended; the window follows its newer one", fingerprint(c.key)));
}

// --- tables

std::optional<std::size_t> HostApp::find_other_session(const transport::PublicKey& key) const {
  // Returns a position in other_, which goes stale with the next erase or insertion, so callers
  // use it straight away.
  for (std::size_t i = 0; i < other_.size(); ++i) {
    if (other_[i].device_key == key) return i;
  }
  return std::nullopt;
}

void HostApp::end_other_session(std::size_t index) {
  auto& entry = other_[index];
  auto result = entry.attempt.end(now());
  const auto key = entry.device_key;
  // With a pending result the entry stays until its SessionEnded arrives, which then finds it by
  // key and number. Otherwise it is stopped and erased right here.
  if (result.pending && entry.session) {
    stop_session(*entry.session);
  } else {
    if (entry.session) stop_session(*entry.session);
    other_.erase(other_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  deliver(key, std::move(result.events));
}

// Serves the primary session and those aside alike: it takes the optional by reference and empties
// it, so the same connection is not stopped twice through it.
void HostApp::end_unstarted_session(std::optional<SessionRecord>& session) {
  if (!session) return;
  log(fmt::format("session: {} connected but did not start streaming within {} s; ending that connection",
                  safe(session->device_name), whole_seconds(config_.start_timeout)));
  stop_session(*session);
  session.reset();
}

// Turns the primary attempt into an entry of other_ and puts a fresh attempt in its place. An
// attempt that is inviting, waiting or idle, or has no device key, stays where it is.
void HostApp::move_current_aside() {
  if (!current_device_) return;
  const auto& phase = primary_.phase();
  if (!std::holds_alternative<phase::Starting>(phase) && !std::holds_alternative<phase::Streaming>(phase)) return;
  const auto key = *current_device_;
  other_.push_back(OtherSession{current_session_number_, std::move(primary_), std::move(current_session_), key});
  primary_ = ConnectAttempt(durations(), clock_->now());
  // Moving from an optional leaves it engaged with an emptied value, so it must be reset
  // explicitly to read as no session.
  current_session_.reset();
  current_session_number_.reset();
  log(fmt::format("session: {} keeps streaming while another device connects", fingerprint(key)));
  pending_connection_.reset();
  current_device_.reset();
}

void HostApp::refresh_set_up_devices() {
  if (!config_.cable_setup_records) return;
  auto ids = config_.cable_setup_records();
  std::string joined;
  // Built before the ids are moved into the list. The separator goes in front of later ids, so two
  // ids A and B give "A, B".
  for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  // The result is true when the set changed, which keeps repeated refreshes out of the log.
  if (lists_.set_cable_setup_ids(std::move(ids))) {
    log(fmt::format("usb: devices set up for the cable on this computer: {}", joined.empty() ? "none" : joined));
  }
}

// Keeps the text of a cable wait in step with the state of the cable being waited on. Attempts in
// another phase or not over a cable are left alone.
void HostApp::update_waiting_problem() {
  const auto* waiting = std::get_if<phase::Waiting>(&primary_.phase());
  if (!waiting || !waiting->over_cable) return;
  std::optional<Problem> problem;
  for (const auto& row : lists_.device_rows()) {
    // Rows of other cables and usbmux rows are skipped; the first row that matches ends the
    // search.
    if (!row.cable_id || !waiting_cable_id_ || *row.cable_id != *waiting_cable_id_ || row.cable_id->starts_with(USBMUX_PREFIX)) {
      continue;
    }
    switch (row.cable_state) {
      case CableState::driver_installing:
        problem = Problem::of(ProblemKind::usbDriverInstalling);
        break;
      case CableState::needs_setup:
        problem = Problem::with_text(ProblemKind::usbCableSetup, row.state_text);
        break;
      case CableState::failed:
        problem = usb_failure_problem(row.state_text);
        break;
      default:
        break;
    }
    break;
  }
  if (problem) {
    primary_.set_waiting_problem(std::move(*problem), now());
  } else if (waiting->problem.kind == ProblemKind::usbDriverInstalling) {
    // Reached when the row no longer reports a problem. After a driver installation has finished,
    // the text goes back from usbDriverInstalling to the prompt; other texts stay as they are.
    primary_.set_waiting_problem(Problem::with_text(ProblemKind::usbPrompt, config_.usb_prompt_hint), now());
  }
}

// Splits what is learned at connect time in two: USB serial and discovery id are saved at once,
// because they help to recognise the device, while model, panel, decoders and link wait in
// pending_connection_ until the stream starts.
void HostApp::note_device_facts(const SessionRecord& session, ListenerKind listener, LinkKind link,
                                const std::optional<DeviceRow>& usb_row) {
  if (listener == ListenerKind::usb && usb_row && usb_row->usb_serial) {
    if (auto serial = usb_host::check_usb_serial(*usb_row->usb_serial)) {
      if (device_settings_.set_usb_serial(session.key, *serial)) {
        log(fmt::format("usb: {} is the device with USB serial {}", fingerprint(session.key), *serial));
        save_settings();
      }
    }
  }
  if (listener == ListenerKind::network && session.discovery_id) {
    // The setter reports a change, so reconnecting with the same id does not write the file again.
    if (device_settings_.set_discovery_id(session.key, *session.discovery_id)) save_settings();
  }
  ConnectionFacts facts;
  if (usb_row) facts.model = usb_row->model;
  // Accepts 1 to 8192, and both sides must pass: 0 by 1080 leaves the panel unset rather than half
  // known.
  const auto valid = [](std::uint16_t side) { return side >= 1 && side <= 8192; };
  if (valid(session.panel_width) && valid(session.panel_height)) {
    facts.panel = PanelSize{session.panel_width, session.panel_height};
  }
  facts.decoders = session.decoders;
  facts.link = link;
  pending_connection_ = PendingConnection{session.key, std::move(facts)};
}

void HostApp::save_connection_record() {
  // Emptied in the same step, so a repeated start message records nothing twice.
  auto pending = std::exchange(pending_connection_, std::nullopt);
  if (!pending) return;
  if (device_settings_.record_connection(pending->key, pending->facts, unix_seconds(wall_clock_()))) save_settings();
}

// --- tick and publication

void HostApp::engine_tick() {
  // One reading serves the polls of this tick, so the attempts are judged against the same
  // instant.
  const Now t = now();
  // An empty merge hands the list the current time without new announcements.
  lists_.merge_announcements({}, t.mono);
  auto events = primary_.poll(t);
  // The attempt only asks for the connection to be ended; the record is owned here, so it is
  // stopped here.
  if (primary_.take_end_connection()) end_unstarted_session(current_session_);
  deliver(current_device_, std::move(events));
  for (std::size_t i = 0; i < other_.size();) {
    auto& entry = other_[i];
    auto entry_events = entry.attempt.poll(t);
    if (entry.attempt.take_end_connection()) end_unstarted_session(entry.session);
    const auto key = entry.device_key;
    const auto& phase = entry.attempt.phase();
    // An entry whose phase is over still stays while it holds a session record, so that the coming
    // SessionEnded finds it.
    const bool keep =
        std::holds_alternative<phase::Starting>(phase) || std::holds_alternative<phase::Streaming>(phase) || entry.session;
    if (!keep) {
      // The erase moves the next entry to index i, so i advances only when the entry is kept.
      // Erasing index 1 of three puts the former third entry at index 1, which is polled next.
      other_.erase(other_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
    deliver(key, std::move(entry_events));
  }
  publish_snapshot();
}

void HostApp::publish_snapshot() {
  const Now t = now();
  // Catches a code that is no longer current without a WindowClosed step having arrived, so the
  // snapshot does not go on showing it.
  if (pairing_info_ && pairing_ && !pairing_->current()) {
    pairing_info_.reset();
    primary_.pairing_closed(t);
  }
  const auto& phase = primary_.phase();
  if (std::holds_alternative<phase::Idle>(phase) || std::holds_alternative<phase::Failed>(phase)) {
    // The flag makes this fire once, on the change from active to idle or failed. active_key_
    // holds the last device seen while active.
    if (session_was_active_) {
      session_was_active_ = false;
      if (auto key = std::exchange(active_key_, std::nullopt)) {
        std::lock_guard lock(orientation_->mutex);
        orientation_->registry.session_ended(*key);
      }
    }
  } else {
    session_was_active_ = true;
    active_key_ = current_device_;
  }

  EngineSnapshot snap;
  {
    // Held while the rows are built, because their orientation fields, the prompt and the session
    // orientation come from the same registry and should agree.
    std::lock_guard lock(orientation_->mutex);
    const auto& registry = orientation_->registry;
    if (pairing_) {
      for (const auto& peer : pairing_->keyring().peers()) {
        PairedRow row;
        const auto key_text = transport::hex_key(peer.key);
        row.settings = device_settings_.get(peer.key);
        row.key = key_text;
        row.fingerprint = transport::key_fingerprint(peer.key);
        row.name = peer.name;
        row.paired_at = peer.paired_at;
        const auto entry = registry.setting_of(peer.key);
        row.follow_rotation = entry.follow_rotation;
        row.orientation_setting = entry.orientation;
        // Left unset while the device's decoders are unknown, which differs from an empty list.
        // With decoders h264 and hevc and encoders h264 alone, the result is h264. Until the
        // host's encoders are known they do not limit the list, and the same device gives h264 and
        // hevc.
        if (row.settings.decoders) {
          std::vector<VideoCodec> codecs;
          for (auto codec : {VideoCodec::h264, VideoCodec::hevc, VideoCodec::av1}) {
            const bool decodes = row.settings.decoders->contains(codec);
            const bool encodes = !encoders_ || std::ranges::find(*encoders_, codec) != encoders_->end();
            if (decodes && encodes) codecs.push_back(codec);
          }
          row.supported_video = std::move(codecs);
        }
        snap.paired.push_back(std::move(row));
      }
    }
    snap.orientation_prompt = registry.prompt();
    if (std::holds_alternative<phase::Streaming>(phase) && current_device_) {
      snap.session_orientation = registry.current_orientation(*current_device_).orientation;
    }
  }
  for (const auto& entry : other_) {
    snap.other_sessions.push_back(
        SessionRow{entry.attempt.phase_started_ms(), transport::hex_key(entry.device_key), entry.attempt.phase()});
  }
  snap.devices = lists_.device_rows();
  snap.host_name = last_snapshot_.host_name;
  snap.engine = engine_state_;
  snap.pairing = pairing_info_;
  snap.network = network_;
  // A failed attempt still names its device; only idle leaves the key out.
  if (!std::holds_alternative<phase::Idle>(phase) && current_device_) snap.session_key = transport::hex_key(*current_device_);
  snap.session = phase;
  snap.session_since = primary_.phase_started_ms();
  snap.max_devices = max_devices_;
  snap.input_allowed = input_allowed_;

  // Favourites come first, then the most recent connection, with the pairing time standing in for
  // devices that have not connected yet. A favourite last used at 100 precedes a device paired at
  // 950 and not yet used, which precedes one used at 900.
  std::ranges::stable_sort(snap.paired, [](const PairedRow& a, const PairedRow& b) {
    if (a.settings.favorite != b.settings.favorite) return a.settings.favorite;
    return a.settings.last_connected.value_or(a.paired_at) > b.settings.last_connected.value_or(b.paired_at);
  });
  const auto favourite = [&](const DeviceRow& row) {
    for (const auto& p : snap.paired) {
      if (paired_matches_row(p, row)) return p.settings.favorite;
    }
    return false;
  };
  // The sort is stable, so devices keep their listed order within the favourites and within the
  // rest.
  std::ranges::stable_sort(snap.devices, [&](const DeviceRow& a, const DeviceRow& b) { return favourite(a) && !favourite(b); });

  // Unchanged snapshots are not sent again, except while the engine is starting. The exception
  // also lets the first one through, which may equal the values set in the constructor.
  if (snap == last_snapshot_ && !std::holds_alternative<engine_state::Starting>(snap.engine)) return;
  last_snapshot_ = snap;
  if (observer_) observer_(std::move(snap));
}

// Stops sessions and cancels the invitation without joining any thread, so run_engine can do this
// before it waits for the service threads.
void HostApp::shut_down_sessions() {
  if (current_session_) {
    stop_session(*current_session_);
    current_session_.reset();
  }
  for (auto& entry : other_) {
    if (entry.session) stop_session(*entry.session);
  }
  cancel_invitation();
}

// The invitation is cancelled before the joins, so a worker can see the flag and finish; joining
// first could wait for the whole invitation.
void HostApp::shut_down() {
  shut_down_sessions();
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  workers_.clear();
}

// Runs until a Stop command arrives or the queue closes. It owns the service threads through the
// by-value parameter, so they are joined before it returns, also when an exception passes through.
void run_engine(HostApp& app, CommandReceiver& commands, std::atomic<bool>& stop_flag,
                const std::function<void()>& wake_search, std::vector<std::jthread> threads) {
  // A failure inside the loop stops the threads before their handles join them on the way out.
  try {
    // Gives the observer a first state before any command has arrived.
    app.publish_snapshot();
    for (;;) {
      // A wait that times out still falls through to engine_tick, so timeouts advance while the
      // queue is quiet.
      auto command = commands.recv_for(COMMAND_WAIT);
      if (command) {
        if (std::holds_alternative<command::Stop>(*command)) break;
        app.handle_command(std::move(*command));
      } else if (command.error() == base::RecvError::Closed) {
        break;
      }
      app.engine_tick();
    }
  } catch (...) {
    stop_flag.store(true);
    if (wake_search) wake_search();
    throw;
  }
  // Sessions and the invitation first, then the service threads, then the workers.
  app.shut_down_sessions();
  stop_flag.store(true);
  // Woken after the flag is set, so that a search thread sleeping in a wait sees the stop when it
  // wakes.
  if (wake_search) wake_search();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  app.shut_down();
}

}  // namespace lumaro::host_app
