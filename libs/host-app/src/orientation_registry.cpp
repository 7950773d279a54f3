#include "lumaro/host_app/orientation_registry.h"

namespace lumaro::host_app {
namespace {

OrientationSetting as_setting(Orientation o) {
  return o == Orientation::portrait ? OrientationSetting::portrait : OrientationSetting::landscape;
}

std::optional<Orientation> as_orientation(OrientationSetting s) {
  switch (s) {
    case OrientationSetting::landscape:
      return Orientation::landscape;
    case OrientationSetting::portrait:
      return Orientation::portrait;
    case OrientationSetting::ask:
      break;
  }
  return std::nullopt;
}

}  // namespace

OrientationRegistry::OrientationRegistry(std::map<std::string, OrientationEntry> entries) {
  for (auto& [key, entry] : entries) store(key, entry);
}

void OrientationRegistry::store(const std::string& key_text, OrientationEntry entry) {
  if (entry == OrientationEntry{}) {
    entries_.erase(key_text);
  } else {
    entries_[key_text] = entry;
  }
}

bool OrientationRegistry::prompt_belongs_to(const transport::PublicKey& key) const {
  return prompt_ && prompt_->id == transport::hex_key(key);
}

bool OrientationRegistry::answer_belongs_to(const transport::PublicKey& key) const {
  return answer_ && answer_->key == key;
}

void OrientationRegistry::set_off(bool off) {
  off_ = off;
  if (off) prompt_.reset();
}

OrientationEntry OrientationRegistry::setting_of(const transport::PublicKey& key) const {
  auto it = entries_.find(transport::hex_key(key));
  return it == entries_.end() ? OrientationEntry{} : it->second;
}

CurrentOrientation OrientationRegistry::current_orientation(const transport::PublicKey& key) const {
  if (off_) return {};
  const auto entry = setting_of(key);
  const std::optional<Orientation> answered =
      answer_belongs_to(key) ? std::optional<Orientation>(answer_->orientation) : std::nullopt;
  CurrentOrientation result;
  result.follow = entry.follow_rotation;
  if (entry.follow_rotation) {
    result.orientation = answered ? answered : as_orientation(entry.orientation);
    if (!result.orientation) result.orientation = Orientation::landscape;
  } else {
    result.orientation = entry.orientation == OrientationSetting::ask ? answered : as_orientation(entry.orientation);
  }
  return result;
}

bool OrientationRegistry::choose(const transport::PublicKey& key, Orientation orientation, bool remember) {
  answer_ = Answer{key, orientation};
  if (prompt_belongs_to(key)) prompt_.reset();
  if (remember) return set_setting(key, as_setting(orientation));
  return false;
}

bool OrientationRegistry::turn(const transport::PublicKey& key, Orientation orientation) {
  auto it = entries_.find(transport::hex_key(key));
  const bool remember =
      it != entries_.end() && it->second.orientation != OrientationSetting::ask && !it->second.follow_rotation;
  return choose(key, orientation, remember);
}

bool OrientationRegistry::set_setting(const transport::PublicKey& key, OrientationSetting setting) {
  if (const auto o = as_orientation(setting)) {
    if (answer_belongs_to(key)) answer_->orientation = *o;
    if (prompt_belongs_to(key)) prompt_.reset();
  }
  const auto old = setting_of(key);
  store(transport::hex_key(key), OrientationEntry{old.follow_rotation, setting});
  return setting != old.orientation;
}

bool OrientationRegistry::set_follow(const transport::PublicKey& key, bool follow) {
  if (follow && prompt_belongs_to(key)) prompt_.reset();
  const auto old = setting_of(key);
  store(transport::hex_key(key), OrientationEntry{follow, old.orientation});
  return follow != old.follow_rotation;
}

bool OrientationRegistry::forget(const transport::PublicKey& key) {
  if (answer_belongs_to(key)) answer_.reset();
  if (prompt_belongs_to(key)) prompt_.reset();
  return entries_.erase(transport::hex_key(key)) > 0;
}

void OrientationRegistry::session_ended(const std::optional<transport::PublicKey>& key) {
  if (!key || answer_belongs_to(*key)) answer_.reset();
  if (!prompt_) return;
  if (key) {
    const auto prompt_key = transport::parse_hex_key(prompt_->id);
    if (prompt_key && transport::PublicKey(*prompt_key) != *key) return;
  }
  prompt_.reset();
}

CurrentOrientation OrientationRegistry::orientation_at_start(const std::string& name, const transport::PublicKey& key) {
  if (off_) return {};
  auto current = current_orientation(key);
  if (!current.orientation) {
    prompt_ = OrientationPrompt{transport::hex_key(key), name};
    return {Orientation::landscape, false};
  }
  answer_ = Answer{key, *current.orientation};
  return current;
}

std::optional<Orientation> OrientationRegistry::device_rotated(const transport::PublicKey& key, Orientation orientation) {
  if (off_) return std::nullopt;
  auto it = entries_.find(transport::hex_key(key));
  if (it == entries_.end() || !it->second.follow_rotation) return std::nullopt;
  answer_ = Answer{key, orientation};
  return orientation;
}

}  // namespace lumaro::host_app
