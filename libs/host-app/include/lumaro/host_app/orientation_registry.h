// OrientationRegistry: the per-device orientation state shared by the app thread, the host
// core's orientation hooks and the snapshot: each device's follow-rotation flag and setting
// (devices at the defaults have no entry), the pending orientation question, the last answer
// for the current session, and the off flag (the host's display cannot turn).
//
// Threads: every method expects the caller to hold the registry's mutex (SharedOrientation
// pairs the two); the "changed" answers tell the caller to save the settings.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lumaro/host_app/choices.h"
#include "lumaro/host_app/device_settings.h"
#include "lumaro/host_app/snapshot.h"
#include "lumaro/transport/keys.h"

namespace lumaro::host_app {

struct CurrentOrientation {
  std::optional<Orientation> orientation;
  bool follow = false;
  bool operator==(const CurrentOrientation&) const = default;
};

class OrientationRegistry {
 public:
  struct Answer {
    transport::PublicKey key;
    Orientation orientation = Orientation::landscape;
  };

  explicit OrientationRegistry(std::map<std::string, OrientationEntry> entries = {});

  void set_off(bool off);
  bool off() const { return off_; }
  CurrentOrientation current_orientation(const transport::PublicKey& key) const;
  OrientationEntry setting_of(const transport::PublicKey& key) const;
  bool choose(const transport::PublicKey& key, Orientation orientation, bool remember);
  bool turn(const transport::PublicKey& key, Orientation orientation);
  bool set_setting(const transport::PublicKey& key, OrientationSetting setting);
  bool set_follow(const transport::PublicKey& key, bool follow);
  bool forget(const transport::PublicKey& key);
  void session_ended(const std::optional<transport::PublicKey>& key);
  CurrentOrientation orientation_at_start(const std::string& name, const transport::PublicKey& key);
  std::optional<Orientation> device_rotated(const transport::PublicKey& key, Orientation orientation);

  const std::optional<OrientationPrompt>& prompt() const { return prompt_; }
  const std::optional<Answer>& answer() const { return answer_; }
  const std::map<std::string, OrientationEntry>& entries() const { return entries_; }

 private:
  bool prompt_belongs_to(const transport::PublicKey& key) const;
  bool answer_belongs_to(const transport::PublicKey& key) const;
  void store(const std::string& key_text, OrientationEntry entry);

  std::optional<OrientationPrompt> prompt_;
  std::map<std::string, OrientationEntry> entries_;
  bool off_ = false;
  std::optional<Answer> answer_;
};

// The registry with its mutex. A lock whose holder died keeps working (std::mutex has no
// poisoning, so this holds by construction).
struct SharedOrientation {
  std::mutex mutex;
  OrientationRegistry registry;

  explicit SharedOrientation(std::map<std::string, OrientationEntry> entries = {}) : registry(std::move(entries)) {}
};

}  // namespace lumaro::host_app
