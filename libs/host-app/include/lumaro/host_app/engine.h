// Engine: the operations through which an embedding app drives the engine. EngineHandle is the
// real one: each operation checks its arguments on the caller's thread and queues one command
// for the app thread; only cable_target waits (at most 2 s) and stop ends the app thread.
//
// Ownership: the embedding app owns the handle; releasing it does what stop does. Stop drops
// the held hook, ends and joins the app thread, then frees the link's keep-alive, in this order.
// Threads: operations may be called from any thread; the caller serialises them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lumaro/host_app/choices.h"
#include "lumaro/host_app/command.h"
#include "lumaro/host_app/engine_log.h"
#include "lumaro/host_app/file_helpers.h"
#include "lumaro/transport/keyring.h"

namespace lumaro::host_app {

inline constexpr std::chrono::seconds CABLE_TARGET_WAIT{2};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual bool connect(std::string_view id) = 0;
  virtual void disconnect() = 0;
  virtual bool disconnect_device(std::string_view id) = 0;
  virtual void refresh() = 0;
  virtual std::optional<CableTargetInfo> cable_target(std::string_view id) = 0;
  virtual void allow_input(bool allowed) = 0;
  virtual void pair_new_device() = 0;
  virtual void cancel_pairing() = 0;
  virtual bool forget(std::string_view id) = 0;
  virtual bool choose_orientation(std::string_view key, std::string_view orientation, bool remember) = 0;
  virtual bool set_device_orientation(std::string_view id, std::string_view setting) = 0;
  virtual bool turn_device(std::string_view id, std::string_view orientation) = 0;
  virtual bool set_follow_rotation(std::string_view id, bool follow) = 0;
  virtual bool set_nickname(std::string_view id, std::string_view nickname) = 0;
  virtual bool set_favorite(std::string_view id, bool favorite) = 0;
  virtual bool set_device_video(std::string_view id, std::string_view value) = 0;
  virtual bool set_device_frame_rate(std::string_view id, std::string_view value) = 0;
  virtual void log_line(std::string_view text) = 0;
  virtual void stop() = 0;
};

// What the handle shares with the app thread besides the channel.
struct HostContext {
  std::shared_ptr<transport::Keyring> keyring;
};

class EngineHandle final : public Engine {
 public:
  struct Link {
    CommandSender commands;
    std::shared_ptr<HostContext> host;
    std::jthread app_thread;
    std::shared_ptr<void> keep_alive;  // what the engine's threads use; freed once app_thread ended
  };

  EngineHandle(Link link, std::shared_ptr<EngineLog> log, std::filesystem::path log_path,
               std::filesystem::path metrics_folder, std::optional<InstanceLock> lock);
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle() override;

  bool connect(std::string_view id) override;
  void disconnect() override;
  bool disconnect_device(std::string_view id) override;
  void refresh() override;
  std::optional<CableTargetInfo> cable_target(std::string_view id) override;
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

  // Held until stop, which drops it first, before the app thread is told to end (a hook that
  // calls back into the handle, such as a route of log lines into log_line).
  void hold_hook(std::shared_ptr<void> hook) { hook_ = std::move(hook); }

  const std::filesystem::path& log_path() const { return log_path_; }
  const std::filesystem::path& metrics_folder() const { return metrics_folder_; }

 private:
  // Whether the handle still had its link (the command may have been dropped).
  bool send(EngineCommand command);
  // Whether the command was queued.
  bool queue(EngineCommand command);
  bool is_paired(const std::string& key_text) const;

  std::shared_ptr<void> hook_;
  std::optional<Link> link_;
  std::shared_ptr<EngineLog> log_;
  std::filesystem::path log_path_;
  std::filesystem::path metrics_folder_;
  std::optional<InstanceLock> lock_;
};

}  // namespace lumaro::host_app
