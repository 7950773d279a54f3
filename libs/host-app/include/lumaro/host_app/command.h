// EngineCommand: every message of the app thread's command channel, from the engine's
// operations, the host start, the service threads, the pairing hook and the session observer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumaro/base/channel.h"
#include "lumaro/host_app/choices.h"
#include "lumaro/host_app/device_lists.h"
#include "lumaro/host_app/session_record.h"
#include "lumaro/host_app/snapshot.h"
#include "lumaro/host_app/stream_info.h"
#include "lumaro/transport/device_search.h"
#include "lumaro/transport/keys.h"

namespace lumaro::host_app {

// A cable watcher's request handle: asks it to open a device's stream.
class CableRequests {
 public:
  virtual ~CableRequests() = default;
  // True when the request was queued; false when the watcher has gone.
  virtual bool connect(const std::string& cable_id) = 0;
};

namespace pairing_step {
struct CodeShown {
  std::optional<std::string> device_name;
  std::string code;
};
struct WindowClosed {};
struct Paired {
  std::string device_name;
  transport::PublicKey key;
};
struct WrongCode {
  std::string device_name;
  std::uint8_t attempts_left = 0;
};
struct KeyChanged {
  std::string device_name;
  transport::PublicKey new_key;
  transport::PublicKey old_key;
};
}  // namespace pairing_step
using PairingStep = std::variant<pairing_step::CodeShown, pairing_step::WindowClosed, pairing_step::Paired,
                                 pairing_step::WrongCode, pairing_step::KeyChanged>;

namespace command {
struct Connect {
  ConnectId id;
};
struct CableTarget {
  ConnectId id;
  base::Sender<std::optional<CableTargetInfo>> reply;
};
struct Disconnect {};
struct DisconnectDevice {
  std::string key;
};
struct AllowInput {
  bool allowed = true;
};
struct Refresh {};
struct PairNewDevice {};
struct CancelPairing {};
struct Forget {
  std::string key;
};
struct ChooseOrientation {
  std::string key;
  Orientation orientation = Orientation::landscape;
  bool remember = false;
};
struct SetDeviceOrientation {
  std::string key;
  OrientationSetting setting = OrientationSetting::ask;
};
struct TurnDevice {
  std::string key;
  Orientation orientation = Orientation::landscape;
};
struct SetFollowRotation {
  std::string key;
  bool follow = false;
};
struct SetNickname {
  std::string key;
  std::optional<std::string> nickname;
};
struct SetFavorite {
  std::string key;
  bool favorite = false;
};
struct SetDeviceVideo {
  std::string key;
  std::optional<VideoCodec> codec;
};
struct SetDeviceFrameRate {
  std::string key;
  std::optional<std::uint32_t> fps;
};
struct HostEncoders {
  std::vector<VideoCodec> codecs;
};
struct Pairing {
  PairingStep step;
};
struct Stop {};
struct Listening {
  bool network = false;
  std::uint16_t control_port = 0;
  std::uint16_t stream_port = 0;
};
struct SetEngineState {
  EngineState state;
};
struct SetMaxDevices {
  std::uint64_t count = 1;
};
struct NetworkChanged {
  std::optional<NetworkInfo> network;
};
struct DevicesFound {
  std::vector<transport::FoundDevice> devices;
};
struct UsbDevices {
  std::vector<CableDevice> devices;
};
struct UsbWatcherReady {
  std::shared_ptr<CableRequests> requests;
};
struct UsbmuxDevices {
  std::vector<CableDevice> devices;
};
struct UsbmuxWatcherReady {
  std::shared_ptr<CableRequests> requests;
};
struct InvitationAnswered {
  std::string device_name;
  std::uint8_t answer = 2;  // 0 accepted, 1 busy, 2 no answer
  std::uint32_t number = 0;  // the invitation's number: an answer counts only for the running one
};
struct SessionConnected {
  SessionRecord session;
  SessionPeer peer;
  ListenerKind listener = ListenerKind::network;
};
struct StreamStarted {
  transport::PublicKey key;
  std::uint64_t number = 0;
  StreamInfo stream;
};
struct SessionRates {
  transport::PublicKey key;
  std::uint64_t number = 0;
  LiveRates rates;
};
struct SessionStartFailed {
  transport::PublicKey key;
  std::string text;
};
struct SessionEnded {
  transport::PublicKey key;
  std::uint64_t number = 0;
  bool device_ended = false;
  std::optional<std::string> end_text;
};
struct LogText {
  std::string line;
};
}  // namespace command

using EngineCommand =
    std::variant<command::Connect, command::CableTarget, command::Disconnect, command::DisconnectDevice,
                 command::AllowInput, command::Refresh, command::PairNewDevice, command::CancelPairing,
                 command::Forget, command::ChooseOrientation, command::SetDeviceOrientation, command::TurnDevice,
                 command::SetFollowRotation, command::SetNickname, command::SetFavorite, command::SetDeviceVideo,
                 command::SetDeviceFrameRate, command::HostEncoders, command::Pairing, command::Stop,
                 command::Listening, command::SetEngineState, command::SetMaxDevices, command::NetworkChanged,
                 command::DevicesFound, command::UsbDevices, command::UsbWatcherReady, command::UsbmuxDevices,
                 command::UsbmuxWatcherReady, command::InvitationAnswered, command::SessionConnected,
                 command::StreamStarted, command::SessionRates, command::SessionStartFailed, command::SessionEnded,
                 command::LogText>;

static_assert(std::variant_size_v<EngineCommand> == 36);

using CommandSender = base::Sender<EngineCommand>;
using CommandReceiver = base::Receiver<EngineCommand>;

}  // namespace lumaro::host_app
