// settings.ini: whether input from devices is allowed, and per device (by its key's 64
// lower-case hexadecimal digits) its settings and orientation entry. "key=value" lines under a
// header comment, read leniently (a line that cannot be used is skipped on its own, the last
// valid line for a field wins, at most 256 device keys count) and always written whole.
//
// HostSettings and DeviceSettingsMap are plain values owned by the app thread. Neither map holds
// an entry equal to its default: reading removes them and every edit that makes one removes it.
// SharedStreamPreferences is the one shared object: the app thread replaces its table while
// session threads look devices up, each under its mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lumaro/base/log.h"
#include "lumaro/base/mutex.h"
#include "lumaro/host_app/choices.h"
#include "lumaro/host_app/device_settings.h"
#include "lumaro/host_app/file_helpers.h"
#include "lumaro/transport/keys.h"

namespace lumaro::host_app {

inline constexpr std::string_view SETTINGS_HEADER = "# Lumaro settings, written by the app.";
inline constexpr std::size_t MAX_SETTINGS_DEVICES = 256;
inline constexpr std::size_t MAX_NICKNAME_CHARS = 40;
inline constexpr std::size_t MAX_MODEL_CHARS = 80;
inline constexpr std::uint64_t EARLIEST_LAST_CONNECTED = 1577836800;  // 2020-01-01
inline constexpr std::uint64_t LATEST_LAST_CONNECTED = 4102444800;    // 2100-01-01

// Keyed by the device's key text, in byte order.
using OrientationMap = std::map<std::string, OrientationEntry>;
using DeviceSettingsTable = std::map<std::string, DeviceSettings>;

// What a device reported when it started streaming.
struct ConnectionFacts {
  std::string model;
  std::optional<PanelSize> panel;
  std::optional<DecoderSet> decoders;
  LinkKind link = LinkKind::wifi;
};

// The live per-device settings. Every edit answers whether the stored settings changed; a USB
// serial and a discovery id each belong to at most one device.
class DeviceSettingsMap {
 public:
  DeviceSettingsMap() = default;
  explicit DeviceSettingsMap(DeviceSettingsTable entries) : entries_(std::move(entries)) {}

  DeviceSettings get(const transport::PublicKey& key) const;
  bool set_favorite(const transport::PublicKey& key, bool favorite);
  bool set_nickname(const transport::PublicKey& key, std::optional<std::string> nickname);
  bool set_frame_rate(const transport::PublicKey& key, FrameRateChoice frame_rate);
  bool set_video(const transport::PublicKey& key, VideoChoice video);
  // `now`: UNIX seconds. A model that check_model_text refuses keeps the stored one.
  bool record_connection(const transport::PublicKey& key, const ConnectionFacts& facts, std::uint64_t now);
  // `serial` has passed check_usb_serial. Other devices with the serial (in any ASCII case) lose it.
  bool set_usb_serial(const transport::PublicKey& key, const std::string& serial);
  bool set_discovery_id(const transport::PublicKey& key, std::uint64_t id);
  bool remove(const transport::PublicKey& key);

  const DeviceSettingsTable& entries() const { return entries_; }
  bool operator==(const DeviceSettingsMap&) const = default;

 private:
  template <class Change>
  bool edit(const std::string& key, Change change);
  void drop_defaults();

  DeviceSettingsTable entries_;
};

struct HostSettings {
  OrientationMap orientations;
  DeviceSettingsTable devices;
  bool allow_input = true;
  bool operator==(const HostSettings&) const = default;
};

// Never fails. A missing file gives the defaults; one that cannot be read gives them too, with
// the log line "app: cannot read the settings in {path}: {error}". Lines that are not valid
// UTF-8 are skipped one by one; the file is then copied aside as "settings.ini.unreadable-{unix
// seconds}" and rewritten with what was read, and one "app: " line tells of it.
HostSettings read_settings_file(const std::filesystem::path& path, const base::LineSink& log = {});
HostSettings parse_settings(std::string_view text);
std::string format_settings(const HostSettings& settings);
// format_settings written through write_file_atomically.
[[nodiscard]] std::expected<void, IoError> write_settings_file(const std::filesystem::path& path,
                                                              const HostSettings& settings);
// "app: cannot save the settings to {path}: {error}".
std::string settings_save_failure_line(const std::filesystem::path& path, const IoError& error);

enum class TextCheckError : std::uint8_t { Empty, Invalid };
// Trimmed; 1 to 40 characters without control characters.
std::expected<std::string, TextCheckError> check_nickname(std::string_view text);
// Trimmed; 1 to 80 characters without control characters (empty is invalid).
std::expected<std::string, TextCheckError> check_model_text(std::string_view text);

// The text forms: "auto", "h264", "hevc", "av1"; "auto", "60", "30". Nothing for any other text.
std::optional<VideoChoice> parse_video_choice(std::string_view text);
std::optional<FrameRateChoice> parse_frame_rate_choice(std::string_view text);
// "auto" or the fixed rate in decimal.
std::string frame_rate_choice_text(const FrameRateChoice& choice);
// The codec names joined by "," in the order h264, hevc, av1.
std::string decoder_set_text(DecoderSet set);

// Per device key text, the choices of the devices whose video is not auto or whose rate is fixed.
using StreamPreferences = std::map<std::string, std::pair<FrameRateChoice, VideoChoice>>;
StreamPreferences stream_preferences_from(const DeviceSettingsTable& devices);

// The table the streaming host reads when a device connects.
class SharedStreamPreferences {
 public:
  void replace(StreamPreferences preferences);
  std::optional<std::pair<FrameRateChoice, VideoChoice>> stream_preferences(const transport::PublicKey& key) const;

 private:
  mutable base::Mutex mutex_;
  StreamPreferences table_ GUARDED_BY(mutex_);
};

}  // namespace lumaro::host_app
