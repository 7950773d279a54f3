#include "lumaro/host_app/engine.h"

#include "lumaro/host_app/ids.h"
#include "lumaro/host_app/settings_file.h"

namespace lumaro::host_app {

EngineHandle::EngineHandle(Link link, std::shared_ptr<EngineLog> log, std::filesystem::path log_path,
                           std::filesystem::path metrics_folder, std::optional<InstanceLock> lock)
    : link_(std::move(link)),
      log_(std::move(log)),
      log_path_(std::move(log_path)),
      metrics_folder_(std::move(metrics_folder)),
      lock_(std::move(lock)) {}

EngineHandle::~EngineHandle() { stop(); }

bool EngineHandle::send(EngineCommand command) {
  if (!link_) return false;
  (void)link_->commands.send(std::move(command));  // a closed channel drops it
  return true;
}

bool EngineHandle::queue(EngineCommand command) {
  if (!link_) return false;
  return link_->commands.send(std::move(command)).has_value();
}

bool EngineHandle::is_paired(const std::string& key_text) const {
  const auto bytes = transport::parse_hex_key(key_text);
  if (!bytes || !link_ || !link_->host || !link_->host->keyring) return false;
  return link_->host->keyring->find_peer(transport::PublicKey(*bytes)).has_value();
}

bool EngineHandle::connect(std::string_view id) {
  auto parsed = parse_connect_id(id);
  if (!parsed) return false;
  return send(command::Connect{std::move(*parsed)});
}

void EngineHandle::disconnect() { send(command::Disconnect{}); }

bool EngineHandle::disconnect_device(std::string_view id) {
  auto key = parse_paired_id(id);
  if (!key) return false;
  return send(command::DisconnectDevice{std::move(*key)});
}

void EngineHandle::refresh() { send(command::Refresh{}); }

std::optional<CableTargetInfo> EngineHandle::cable_target(std::string_view id) {
  auto parsed = parse_connect_id(id);
  if (!parsed) return std::nullopt;
  auto [reply, answer] = base::make_channel<std::optional<CableTargetInfo>>();
  if (!queue(command::CableTarget{std::move(*parsed), std::move(reply)})) return std::nullopt;
  auto got = answer.recv_for(CABLE_TARGET_WAIT);
  if (!got) return std::nullopt;
  return std::move(*got);
}

void EngineHandle::allow_input(bool allowed) { send(command::AllowInput{allowed}); }
void EngineHandle::pair_new_device() { send(command::PairNewDevice{}); }
void EngineHandle::cancel_pairing() { send(command::CancelPairing{}); }

bool EngineHandle::forget(std::string_view id) {
  auto key = parse_paired_id(id);
  if (!key) return false;
  return send(command::Forget{std::move(*key)});
}

bool EngineHandle::choose_orientation(std::string_view key, std::string_view orientation, bool remember) {
  if (!is_key_text(key)) return false;
  const auto value = parse_orientation(orientation);
  if (!value) return false;
  return send(command::ChooseOrientation{std::string(key), *value, remember});
}

bool EngineHandle::set_device_orientation(std::string_view id, std::string_view setting) {
  auto key = parse_paired_id(id);
  if (!key) return false;
  const auto value = parse_orientation_setting(setting);
  if (!value) return false;
  return send(command::SetDeviceOrientation{std::move(*key), *value});
}

bool EngineHandle::turn_device(std::string_view id, std::string_view orientation) {
  auto key = parse_paired_id(id);
  if (!key) return false;
  const auto value = parse_orientation(orientation);
  if (!value) return false;
  return send(command::TurnDevice{std::move(*key), *value});
}

bool EngineHandle::set_follow_rotation(std::string_view id, bool follow) {
  auto key = parse_paired_id(id);
  if (!key) return false;
  return send(command::SetFollowRotation{std::move(*key), follow});
}

bool EngineHandle::set_nickname(std::string_view id, std::string_view nickname) {
  auto key = parse_paired_id(id);
  if (!key) return false;
  auto cleaned = clean_nickname(nickname);
  if (!cleaned || !link_ || !is_paired(*key)) return false;
  return queue(command::SetNickname{std::move(*key), std::move(*cleaned)});
}

bool EngineHandle::set_favorite(std::string_view id, bool favorite) {
  auto key = parse_paired_id(id);
  if (!key || !link_ || !is_paired(*key)) return false;
  return queue(command::SetFavorite{std::move(*key), favorite});
}

bool EngineHandle::set_device_video(std::string_view id, std::string_view value) {
  auto key = parse_paired_id(id);
  if (!key) return false;
  const auto choice = parse_video_choice(value);
  if (!choice || !link_ || !is_paired(*key)) return false;
  std::optional<VideoCodec> codec;
  switch (*choice) {
    case VideoChoice::h264:
      codec = VideoCodec::h264;
      break;
    case VideoChoice::hevc:
      codec = VideoCodec::hevc;
      break;
    case VideoChoice::av1:
      codec = VideoCodec::av1;
      break;
    case VideoChoice::automatic:
      break;
  }
  return queue(command::SetDeviceVideo{std::move(*key), codec});
}

bool EngineHandle::set_device_frame_rate(std::string_view id, std::string_view value) {
  auto key = parse_paired_id(id);
  if (!key) return false;
  const auto choice = parse_frame_rate_choice(value);
  if (!choice || !link_ || !is_paired(*key)) return false;
  return queue(command::SetDeviceFrameRate{std::move(*key), choice->fps});
}

void EngineHandle::log_line(std::string_view text) {
  if (log_) log_->write_line(text);
}

void EngineHandle::stop() {
  hook_.reset();
  if (auto link = std::exchange(link_, std::nullopt)) {
    (void)link->commands.send(command::Stop{});
    if (link->app_thread.joinable()) link->app_thread.join();
    link->commands = CommandSender();
    link->host.reset();
    link->keep_alive.reset();
    if (log_) log_->write_line("app: stopped");
  }
  log_.reset();
  lock_.reset();
}

}  // namespace lumaro::host_app
