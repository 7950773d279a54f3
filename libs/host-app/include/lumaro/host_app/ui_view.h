// The view model: how one EngineSnapshot becomes the AppState the web UI shows. The rows of one
// paired device merge into one device entry; each row gets its button's action and the problem
// that keeps its cable from working. Pure functions of their arguments; none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/host_app/attempt_phase.h"
#include "lumaro/host_app/problem.h"
#include "lumaro/host_app/snapshot.h"
#include "lumaro/host_app/ui_records.h"

namespace lumaro::host_app {

// The action of a device row's button.
enum class DeviceAction : std::uint8_t { connect = 0, repair = 1, allowOnDevice = 2, useCable = 3, none = 4 };

// "connect", "repair", "allowOnDevice", "useCable", "none".
std::string_view device_action_text(DeviceAction action);

// The rows of one device entry, in snapshot order (never empty), with the paired device they
// belong to. The pointers refer into the snapshot the group was made from.
struct DeviceGroup {
  std::vector<const DeviceRow*> rows;
  const PairedRow* paired = nullptr;
};

AppState build_ui_view(const EngineSnapshot& snapshot);
// The AppState of an engine that could not start: failed with setupFailed carrying `detail`.
AppState failed_ui_view(std::string_view host_name, std::string_view detail);

ProblemView problem_view(const Problem& problem);
EngineView engine_view(const EngineState& state);
SessionView session_view(const AttemptPhase& phase, std::optional<std::uint64_t> since, const PairedRow* paired,
                         bool can_disconnect, std::optional<Orientation> orientation);
DeviceView device_view(const DeviceGroup& group);
ConnectionView connection_view(const DeviceRow& row);
PairedView paired_view(const PairedRow& paired);

std::vector<DeviceGroup> group_device_rows(const EngineSnapshot& snapshot);
// Whether the paired device and the row are one device: by discovery id for a network row, by
// USB serial (ASCII case ignored) for a cable row.
bool paired_matches_row(const PairedRow& paired, const DeviceRow& row);

// "connect:net:" and 16 lower-case hexadecimal digits, or "connect:usb:" and the cable id.
std::string row_connect_id(const DeviceRow& row);
DeviceAction row_action(const DeviceRow& row);
std::optional<Problem> cable_problem(const DeviceRow& row);
// The problem that a cable transport's failure text names; usbPrompt when it names none.
Problem usb_failure_problem(std::string_view failure);

}  // namespace lumaro::host_app
