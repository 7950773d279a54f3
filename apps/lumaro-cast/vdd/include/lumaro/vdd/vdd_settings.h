// The outside Virtual Display Driver's settings (vdd_settings.xml) turned into the modes its
// monitor offers, exactly as that driver reads them, and the listed mode that suits a panel
// best. Pure computation on the file's items, which the driver link reads; no I/O, no state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumaro::vdd {

inline constexpr std::uint32_t MAX_VDD_MODES = 4096;

// One element (its local name) or one text of the file, in document order.
struct SettingsItem {
  enum class Kind : std::uint8_t { Element, Text };
  Kind kind = Kind::Element;
  std::string value;

  static SettingsItem element(std::string name) { return {Kind::Element, std::move(name)}; }
  static SettingsItem text(std::string value) { return {Kind::Text, std::move(value)}; }
};

struct SettingsFile {
  struct Present {
    std::vector<SettingsItem> items;
    bool complete = true;  // false: the XML broke off part-way and reading stopped there
  };
  struct Absent {};
  struct OptionTxtOnly {};
  std::variant<Present, Absent, OptionTxtOnly> content;
};

struct VddMode {
  std::uint32_t refresh_num = 0;
  std::uint32_t refresh_den = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const VddMode&) const = default;
};

struct VddSettings {
  std::vector<VddMode> modes;
  std::uint32_t monitor_count = 1;
  std::string gpu_name;
  bool built_in = false;
  bool malformed = false;
};

struct VddSettingsError {
  enum class Kind : std::uint8_t { HeightFirst, TooManyModes, OptionTxtOnly, NotANumber };
  Kind kind = Kind::HeightFirst;
  std::uint64_t count = 0;  // TooManyModes
  std::string name;         // NotANumber: the element
  std::string value;        // NotANumber: its whole text

  std::string text() const;
  bool operator==(const VddSettingsError&) const = default;
};

std::expected<VddSettings, VddSettingsError> parse_vdd_settings(const SettingsFile& file);
std::expected<std::int32_t, VddSettingsError> parse_vdd_number(std::string_view name, std::string_view text);

// The driver's own list when it has no settings file: 36 modes.
std::vector<VddMode> built_in_vdd_modes();

// A mode's refresh rate in millihertz (rounded; 0 for a zero denominator, saturated).
std::uint32_t vdd_refresh_mhz(const VddMode& mode);

struct ChosenVddMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_mhz = 0;
  bool operator==(const ChosenVddMode&) const = default;
};
// No listed mode suits the panel (its size as the request gives it).
struct NoVddMode {
  std::uint32_t panel_width = 0;
  std::uint32_t panel_height = 0;
  bool operator==(const NoVddMode&) const = default;
};

std::variant<ChosenVddMode, NoVddMode> choose_vdd_mode(const std::vector<VddMode>& modes, std::uint32_t panel_width,
                                                       std::uint32_t panel_height, std::uint32_t refresh_mhz);

}  // namespace lumaro::vdd
