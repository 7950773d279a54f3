// The engine of the demonstration mode: every operation writes one line "demo: ..." naming it
// and its arguments to standard error and answers as a successful engine would. It checks no
// argument, has no state and no thread, and may be called from any thread; lines from different
// threads do not interleave. A nickname is written as its count of characters, never as text.
#pragma once

#include "lumaro/host_app/engine.h"

namespace lumaro::desktop {

class DemoEngine final : public host_app::Engine {
 public:
  bool connect(std::string_view id) override;
  void disconnect() override;
  bool disconnect_device(std::string_view id) override;
  void refresh() override;
  std::optional<host_app::CableTargetInfo> cable_target(std::string_view id) override;
  void allow_input(bool allowed) override;
  void pair_new_device() override;
  void cancel_pairing() override;
  bool forget(std::string_view id) override;
  bool choose_orientation(std::string_view key, std::string_view orientation, bool remember) override;
  bool set_device_orientation(std::string_view id, std::string_view setting) override;
  bool turn_device(std::string_view id, std::string_view orientation) override;
  bool set_follow_rotation(std::string_view id, bool follow) override;
  bool set_nickname(std::string_view id, std::string_view nickname) override;
  bool set_favorite(std::string_view id, bool favorite) override;
  bool set_device_video(std::string_view id, std::string_view value) override;
  bool set_device_frame_rate(std::string_view id, std::string_view value) override;
  void log_line(std::string_view text) override;
  void stop() override;
};

}  // namespace lumaro::desktop
