#include "lumaro/host_app/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "lumaro/base/mutex.h"
#include "lumaro/base/utf8.h"
#include "lumaro/host_core/stream_choice.h"
#include "lumaro/transport/discovery.h"
#include "lumaro/usb_host/usb_serial.h"

namespace lumaro::host_app {
namespace {

using usb_host::trim_white_space;

std::optional<std::size_t> count_clean_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const auto c = base::decode_utf8(text, pos);
    if (!c || transport::is_control_char(*c)) return std::nullopt;
  }
  return count;
}

std::expected<std::string, TextCheckError> check_text(std::string_view text, std::size_t max_chars) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(TextCheckError::Empty);
  const auto chars = count_clean_chars(trimmed);
  if (!chars || *chars > max_chars) return std::unexpected(TextCheckError::Invalid);
  return std::string(trimmed);
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class T>
std::optional<T> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_discovery_id(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  for (char c : text) {
    if (!is_hex(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

std::optional<PanelSize> parse_panel(std::string_view text) {
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = parse_digits<std::uint16_t>(text.substr(0, x));
  const auto height = parse_digits<std::uint16_t>(text.substr(x + 1));
  if (!width || !height || *width < 1 || *width > 8192 || *height < 1 || *height > 8192) return std::nullopt;
  return PanelSize{*width, *height};
}

// A comma-separated list of codec names; an unknown or a repeated name drops the whole value.
std::optional<DecoderSet> parse_decoders(std::string_view text) {
  std::vector<VideoCodec> codecs;
  while (true) {
    const std::size_t comma = text.find(',');
    const auto codec = host_core::parse_codec_name(trim_white_space(text.substr(0, comma)));
    if (!codec || std::ranges::find(codecs, *codec) != codecs.end()) return std::nullopt;
    codecs.push_back(*codec);
    if (comma == std::string_view::npos) return protocol::decoder_mask(codecs);
    text.remove_prefix(comma + 1);
  }
}

std::optional<LinkKind> parse_link(std::string_view text) {
  if (text == "wifi") return LinkKind::wifi;
  if (text == "usb") return LinkKind::usb;
  if (text == "adb") return LinkKind::adb;
  return std::nullopt;
}

std::optional<OrientationSetting> parse_orientation(std::string_view text) {
  if (text == "landscape") return OrientationSetting::landscape;
  if (text == "portrait") return OrientationSetting::portrait;
  if (text == "ask") return OrientationSetting::ask;
  return std::nullopt;
}

template <class T, class U>
void set_if(T& field, const std::optional<U>& value) {
  if (value) field = *value;
}

void apply_device_field(DeviceSettings& device, std::string_view field, std::string_view value) {
  if (field == "video") {
    set_if(device.video, parse_video_choice(value));
  } else if (field == "frame_rate") {
    set_if(device.frame_rate, parse_frame_rate_choice(value));
  } else if (field == "decoders") {
    if (auto set = parse_decoders(value)) device.decoders = *set;
  } else if (field == "nickname") {
    if (auto nickname = check_nickname(value)) device.nickname = std::move(*nickname);
  } else if (field == "model") {
    if (auto model = check_model_text(value)) device.model = std::move(*model);
  } else if (field == "favorite") {
    set_if(device.favorite, parse_bool(value));
  } else if (field == "discovery_id") {
    if (auto id = parse_discovery_id(value)) device.discovery_id = *id;
  } else if (field == "usb_serial") {
    if (auto serial = usb_host::check_usb_serial(value)) device.usb_serial = std::move(*serial);
  } else if (field == "panel") {
    if (auto panel = parse_panel(value)) device.panel = *panel;
  } else if (field == "last_connected") {
    const auto seconds = parse_digits<std::uint64_t>(value);
    if (seconds && *seconds >= EARLIEST_LAST_CONNECTED && *seconds <= LATEST_LAST_CONNECTED) {
      device.last_connected = *seconds;
    }
  } else if (field == "last_link") {
    if (auto link = parse_link(value)) device.last_link = *link;
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void parse_line(HostSettings& settings, std::set<std::string>& seen, std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view key = trim_white_space(line.substr(0, equals));
  const std::string_view value = trim_white_space(line.substr(equals + 1));
  if (key == "allow_input") {
    set_if(settings.allow_input, parse_bool(value));
    return;
  }
  constexpr std::string_view DEVICE = "device.";
  if (!key.starts_with(DEVICE)) return;
  const std::string_view rest = key.substr(DEVICE.size());
  const std::size_t dot = rest.find('.');
  if (dot != 64) return;
  for (char c : rest.substr(0, 64)) {
    if (!is_hex(c)) return;
  }
  std::string device_key = lower_ascii(rest.substr(0, 64));
  if (!seen.contains(device_key)) {
    if (seen.size() >= MAX_SETTINGS_DEVICES) return;
    seen.insert(device_key);
  }
  const std::string_view field = rest.substr(65);
  if (field == "orientation") {
    set_if(settings.orientations[device_key].orientation, parse_orientation(value));
  } else if (field == "follow_rotation") {
    set_if(settings.orientations[device_key].follow_rotation, parse_bool(value));
  } else {
    apply_device_field(settings.devices[device_key], field, value);
  }
}

template <class Map>
void erase_defaults(Map& map) {
  std::erase_if(map, [](const auto& entry) { return entry.second == typename Map::mapped_type{}; });
}

}  // namespace

std::expected<std::string, TextCheckError> check_nickname(std::string_view text) {
  return check_text(text, MAX_NICKNAME_CHARS);
}

std::expected<std::string, TextCheckError> check_model_text(std::string_view text) {
  auto checked = check_text(text, MAX_MODEL_CHARS);
  if (!checked) return std::unexpected(TextCheckError::Invalid);
  return checked;
}

std::optional<VideoChoice> parse_video_choice(std::string_view text) {
  if (text == "auto") return VideoChoice::automatic;
  if (text == "h264") return VideoChoice::h264;
  if (text == "hevc") return VideoChoice::hevc;
  if (text == "av1") return VideoChoice::av1;
  return std::nullopt;
}

std::optional<FrameRateChoice> parse_frame_rate_choice(std::string_view text) {
  if (text == "auto") return FrameRateChoice{};
  if (text == "60") return FrameRateChoice{60};
  if (text == "30") return FrameRateChoice{30};
  return std::nullopt;
}

std::string frame_rate_choice_text(const FrameRateChoice& choice) {
  return choice.fps ? std::to_string(*choice.fps) : std::string("auto");
}

std::string decoder_set_text(DecoderSet set) {
  std::vector<std::string_view> names;
  if ((set.bits & 1) != 0) names.push_back("h264");
  if ((set.bits & 2) != 0) names.push_back("hevc");
  if ((set.bits & 4) != 0) names.push_back("av1");
  return fmt::format("{}", fmt::join(names, ","));
}

namespace {

// parse_settings, counting the lines that are not valid UTF-8 (they are skipped).
HostSettings parse_readable_lines(std::string_view text, std::size_t& unreadable) {
  HostSettings settings;
  std::set<std::string> seen;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!base::is_valid_utf8(line)) {
      ++unreadable;
      continue;
    }
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    parse_line(settings, seen, line);
  }
  erase_defaults(settings.orientations);
  erase_defaults(settings.devices);
  return settings;
}

// Keeps a copy of the file's bytes beside it and writes what was read over it, so that the next
// start reads it whole and nothing that could not be read is lost. The log line says what happened.
std::string keep_unreadable_aside(const std::filesystem::path& path, std::string_view bytes,
                                  const HostSettings& settings, std::size_t unreadable) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  std::filesystem::path aside = path;
  aside.replace_filename(fmt::format("{}.unreadable-{}", path.filename().string(), std::max<long long>(0, seconds)));
  const std::string skipped = fmt::format("app: {} {} of the settings in {} {} not valid UTF-8 and {} skipped",
                                          unreadable, unreadable == 1 ? "line" : "lines", path.string(),
                                          unreadable == 1 ? "is" : "are", unreadable == 1 ? "was" : "were");
  if (auto kept = write_file_atomically(aside, bytes); !kept) {
    return fmt::format("{}; the file cannot be kept aside ({}) and stays as it is", skipped, kept.error().text());
  }
  if (auto written = write_file_atomically(path, format_settings(settings)); !written) {
    return fmt::format("{}; the file is kept as {}, and cannot be written again ({})", skipped, aside.string(),
                       written.error().text());
  }
  return fmt::format("{}; the file is kept as {}", skipped, aside.string());
}

}  // namespace

HostSettings parse_settings(std::string_view text) {
  std::size_t unreadable = 0;
  return parse_readable_lines(text, unreadable);
}

HostSettings read_settings_file(const std::filesystem::path& path, const base::LineSink& log) {
  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  const auto cannot_read = [&](int code) {
    if (log) log(fmt::format("app: cannot read the settings in {}: {}", path.string(), IoError{code}.text()));
    return HostSettings{};
  };
  if (status_error) return cannot_read(status_error.value());
  if (std::filesystem::is_directory(status)) return cannot_read(EISDIR);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return cannot_read(errno != 0 ? errno : EIO);
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return cannot_read(EIO);
  const std::string text = buffer.str();
  std::size_t unreadable = 0;
  HostSettings settings = parse_readable_lines(text, unreadable);
  if (unreadable > 0) {
    const std::string line = keep_unreadable_aside(path, text, settings, unreadable);
    if (log) log(line);
  }
  return settings;
}

std::string format_settings(const HostSettings& settings) {
  std::string out;
  out += SETTINGS_HEADER;
  out += '\n';
  out += fmt::format("allow_input={}\n", settings.allow_input);
  std::set<std::string> keys;
  for (const auto& [key, entry] : settings.orientations) keys.insert(key);
  for (const auto& [key, entry] : settings.devices) keys.insert(key);
  for (const std::string& key : keys) {
    const auto line = [&](std::string_view field, std::string_view value) {
      out += fmt::format("device.{}.{}={}\n", key, field, value);
    };
    if (auto it = settings.orientations.find(key); it != settings.orientations.end()) {
      if (it->second.orientation != OrientationSetting::ask) {
        line("orientation", orientation_setting_text(it->second.orientation));
      }
      if (it->second.follow_rotation) line("follow_rotation", "true");
    }
    const auto it = settings.devices.find(key);
    if (it == settings.devices.end()) continue;
    const DeviceSettings& d = it->second;
    if (d.nickname) line("nickname", *d.nickname);
    if (d.favorite) line("favorite", "true");
    if (d.video != VideoChoice::automatic) line("video", video_choice_text(d.video));
    if (d.frame_rate.fps) line("frame_rate", std::to_string(*d.frame_rate.fps));
    if (d.decoders) line("decoders", decoder_set_text(*d.decoders));
    if (d.discovery_id) line("discovery_id", fmt::format("{:016x}", *d.discovery_id));
    if (d.usb_serial) line("usb_serial", *d.usb_serial);
    if (!d.model.empty()) line("model", d.model);
    if (d.panel) line("panel", fmt::format("{}x{}", d.panel->width, d.panel->height));
    if (d.last_connected) line("last_connected", std::to_string(*d.last_connected));
    if (d.last_link) line("last_link", link_kind_text(*d.last_link));
  }
  return out;
}

std::expected<void, IoError> write_settings_file(const std::filesystem::path& path, const HostSettings& settings) {
  return write_file_atomically(path, format_settings(settings));
}

std::string settings_save_failure_line(const std::filesystem::path& path, const IoError& error) {
  return fmt::format("app: cannot save the settings to {}: {}", path.string(), error.text());
}

// --- DeviceSettingsMap ------------------------------------------------------------------------

template <class Change>
bool DeviceSettingsMap::edit(const std::string& key, Change change) {
  const auto it = entries_.find(key);
  const DeviceSettings stored = it == entries_.end() ? DeviceSettings{} : it->second;
  DeviceSettings copy = stored;
  change(copy);
  if (copy == stored) return false;
  if (copy == DeviceSettings{}) {
    entries_.erase(key);
  } else {
    entries_[key] = std::move(copy);
  }
  return true;
}

void DeviceSettingsMap::drop_defaults() { erase_defaults(entries_); }

DeviceSettings DeviceSettingsMap::get(const transport::PublicKey& key) const {
  const auto it = entries_.find(transport::hex_key(key));
  return it == entries_.end() ? DeviceSettings{} : it->second;
}

bool DeviceSettingsMap::set_favorite(const transport::PublicKey& key, bool favorite) {
  return edit(transport::hex_key(key), [&](DeviceSettings& d) { d.favorite = favorite; });
}

bool DeviceSettingsMap::set_nickname(const transport::PublicKey& key, std::optional<std::string> nickname) {
  return edit(transport::hex_key(key), [&](DeviceSettings& d) { d.nickname = std::move(nickname); });
}

bool DeviceSettingsMap::set_frame_rate(const transport::PublicKey& key, FrameRateChoice frame_rate) {
  return edit(transport::hex_key(key), [&](DeviceSettings& d) { d.frame_rate = frame_rate; });
}

bool DeviceSettingsMap::set_video(const transport::PublicKey& key, VideoChoice video) {
  return edit(transport::hex_key(key), [&](DeviceSettings& d) { d.video = video; });
}

bool DeviceSettingsMap::record_connection(const transport::PublicKey& key, const ConnectionFacts& facts,
                                          std::uint64_t now) {
  return edit(transport::hex_key(key), [&](DeviceSettings& d) {
    if (auto model = check_model_text(facts.model)) d.model = std::move(*model);
    if (facts.panel) d.panel = facts.panel;
    if (facts.decoders) d.decoders = facts.decoders;
    d.last_connected = now;
    d.last_link = facts.link;
  });
}

bool DeviceSettingsMap::set_usb_serial(const transport::PublicKey& key, const std::string& serial) {
  const std::string own = transport::hex_key(key);
  bool changed = false;
  for (auto& [other, settings] : entries_) {
    if (other != own && settings.usb_serial && usb_host::equal_ignoring_ascii_case(*settings.usb_serial, serial)) {
      settings.usb_serial.reset();
      changed = true;
    }
  }
  drop_defaults();
  return edit(own, [&](DeviceSettings& d) { d.usb_serial = serial; }) || changed;
}

bool DeviceSettingsMap::set_discovery_id(const transport::PublicKey& key, std::uint64_t id) {
  const std::string own = transport::hex_key(key);
  bool changed = false;
  for (auto& [other, settings] : entries_) {
    if (other != own && settings.discovery_id == id) {
      settings.discovery_id.reset();
      changed = true;
    }
  }
  drop_defaults();
  return edit(own, [&](DeviceSettings& d) { d.discovery_id = id; }) || changed;
}

bool DeviceSettingsMap::remove(const transport::PublicKey& key) { return entries_.erase(transport::hex_key(key)) > 0; }

// --- Stream preferences -----------------------------------------------------------------------

StreamPreferences stream_preferences_from(const DeviceSettingsTable& devices) {
  StreamPreferences preferences;
  for (const auto& [key, d] : devices) {
    if (d.video != VideoChoice::automatic || d.frame_rate.fps) preferences.emplace(key, std::pair{d.frame_rate, d.video});
  }
  return preferences;
}

void SharedStreamPreferences::replace(StreamPreferences preferences) {
  base::MutexLock lock(mutex_);
  table_ = std::move(preferences);
}

std::optional<std::pair<FrameRateChoice, VideoChoice>> SharedStreamPreferences::stream_preferences(
    const transport::PublicKey& key) const {
  const std::string text = transport::hex_key(key);
  base::MutexLock lock(mutex_);
  const auto it = table_.find(text);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lumaro::host_app
