// The tray's texts as the page sends them, and the tray item the user chose.
#pragma once

#include <optional>
#include <string>

namespace lumaro::desktop {

// The turn target: the paired device and the orientation the turn item turns it to.
struct TurnTarget {
  std::string turn_id;
  std::string turn_to;
  bool operator==(const TurnTarget&) const = default;
};

struct TrayWords {
  std::string tooltip;
  std::string open;
  std::string disconnect;
  std::string turn;
  std::string quit;
  std::optional<TurnTarget> turn_target;
  std::optional<std::string> update;
  bool disconnect_enabled = false;
  bool operator==(const TrayWords&) const = default;
};

TrayWords default_tray_words();

enum class TrayAction { open, disconnect, turn, update, quit };

}  // namespace lumaro::desktop
