// What the USB watcher derives and decides without touching the bus: one record per enumerated
// device (key, name, label, kind, driver verdict), the order in which a switch claims
// interfaces, the --usb-device serial filter with its port following, the device table that
// plans each scan's switches and opens and remembers failures, the status of each device, the
// row reported for it and the failure lines.
//
// Plain data and pure functions; the caller passes the time of a monotonic clock. Nothing here
// blocks, locks or touches a device. A SerialFilter and a UsbDeviceTable belong to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumaro/usb_host/enumerated_device.h"

namespace lumaro::usb_host {

using UsbInstant = std::chrono::steady_clock::time_point;
using UsbDuration = std::chrono::nanoseconds;

inline constexpr std::uint16_t GOOGLE_VENDOR_ID = 0x18D1;
inline constexpr UsbDuration RESWITCH_WAIT = std::chrono::seconds(30);
inline constexpr UsbDuration PORT_FOLLOW_WINDOW = std::chrono::seconds(15);
inline constexpr UsbDuration INSTALL_WINDOW = std::chrono::seconds(60);
inline constexpr UsbDuration OPEN_RETRY_WAIT = std::chrono::seconds(3);
inline constexpr UsbDuration FAILURE_LINE_PERIOD = std::chrono::seconds(60);

enum class UsbDeviceKind : std::uint8_t { AccessoryMode = 0, AndroidNormal = 1, NotAndroid = 2 };
// "in accessory mode", "an Android device in normal mode", "not an Android device".
std::string_view kind_text(UsbDeviceKind kind);

struct DriverVerdict {
  enum class Kind : std::uint8_t { Usable, NoDriver, Hiding };
  Kind kind = Kind::NoDriver;
  std::string name;  // Hiding: the driver's service name
  // "a usable driver", "no driver yet", "the driver {}, which hides its interfaces".
  std::string text() const;
  bool operator==(const DriverVerdict&) const = default;
};

DriverVerdict driver_verdict(const std::optional<std::string>& service);
bool android_maker_vid(std::uint16_t vendor_id);
UsbDeviceKind classify(const EnumeratedDevice& device);
// Interface numbers in the order a switch tries to claim them: ADB, still image, the rest.
std::vector<std::uint8_t> claim_order(const std::vector<EnumeratedInterface>& interfaces);
// "[3, 2]", "[]".
std::string port_list_text(const std::vector<std::uint8_t>& ports);

struct UsbDeviceRecord {
  std::string key;
  std::string name;
  std::string label;
  EnumeratedDevice info;
  std::optional<std::string> serial;
  std::optional<std::string> location;
  std::optional<std::string> instance_id;
  DriverVerdict driver;
  UsbDeviceKind kind = UsbDeviceKind::NotAndroid;

  static UsbDeviceRecord from_info(EnumeratedDevice info);
};

struct UsbStatus {
  enum class Kind : std::uint8_t {
    ReadyToSwitch = 0,
    NoAccessorySupport = 1,
    LinkOpen = 2,
    DriverInstalling = 3,
    NeedsCableSetup = 4,
    Problem = 5,
  };
  Kind kind = Kind::ReadyToSwitch;
  std::string message;  // NeedsCableSetup and Problem only

  static UsbStatus of(Kind kind, std::string message = {});
  std::string text() const;
  bool operator==(const UsbStatus&) const = default;
};

struct UsbDeviceRow {
  UsbStatus status;
  std::string key;
  std::string name;
  std::string label;
  std::optional<std::string> serial;
  std::optional<std::string> instance_id;
  bool accessory = false;

  // The row of `record`. An accessory carries the serial stored for it in `accessory_serials`.
  static UsbDeviceRow build(const UsbDeviceRecord& record, const UsbStatus& status,
                            const std::map<std::string, std::optional<std::string>>& accessory_serials);
  bool operator==(const UsbDeviceRow&) const = default;
};

struct FilterEntry {
  std::string key;
  std::optional<std::string> serial;
  std::optional<std::string> location;
  UsbDeviceKind kind = UsbDeviceKind::NotAndroid;
};

enum class FilterVerdict : std::uint8_t { Allowed, Skip, LeftAlone };

class SerialFilter {
 public:
  explicit SerialFilter(std::optional<std::vector<std::string>> serials = std::nullopt)
      : serials_(std::move(serials)) {}
  // One verdict per entry, in order; an accessory in a port where an allowed phone was seen
  // less than 15 s ago is allowed, and stays allowed while present.
  std::vector<FilterVerdict> verdicts(const std::vector<FilterEntry>& entries, UsbInstant now);

 private:
  bool passes(const FilterEntry& entry) const;

  std::optional<std::vector<std::string>> serials_;
  std::map<std::string, UsbInstant> allowed_locations_;
  std::set<std::string> allowed_accessories_;
  std::set<std::string> left_alone_;
};

struct UsbAction {
  enum class Kind : std::uint8_t { OpenAccessory, Switch };
  Kind kind = Kind::Switch;
  std::string key;
  bool operator==(const UsbAction&) const = default;
};

// A device of the scan: its key with its kind, or no kind when the filter did not let it through.
struct PresentDevice {
  std::string key;
  std::optional<UsbDeviceKind> kind;
};

struct FailureVerdict {
  enum class Kind : std::uint8_t { First, Installing, StillFailing, Quiet };
  Kind kind = Kind::Quiet;
  std::uint32_t count = 0;  // Installing: the attempt; StillFailing: the repeats
  UsbDuration elapsed{};    // Installing: since the device appeared
  bool operator==(const FailureVerdict&) const = default;
};

// Why an accessory could not be opened.
struct OpenFailure {
  enum class Kind : std::uint8_t { NoDriver, HidingDriver, Busy, NoBulkPair, Other };
  Kind kind = Kind::Other;
  std::string detail;  // NoDriver: the detail; HidingDriver: the driver; Busy, Other: the error text

  std::string message() const;
};

class UsbDeviceTable {
 public:
  explicit UsbDeviceTable(bool switch_on_request) : switch_on_request_(switch_on_request) {}

  void request(const std::string& key) { requested_.insert(key); }
  std::vector<UsbAction> plan(const std::vector<PresentDevice>& devices, UsbInstant now);
  void switch_requested(const std::string& key);
  void accessory_opened(const std::string& key);
  void link_closed(const std::string& key) { open_.erase(key); }
  void mark_no_accessory_support(const std::string& key) { no_accessory_support_.insert(key); }
  // NoDriver and HidingDriver count as Windows installing the driver within the install window.
  FailureVerdict open_failed(const std::string& key, OpenFailure::Kind kind, const std::string& message,
                             UsbInstant now);
  FailureVerdict switch_failed(const std::string& key, const std::string& message, bool needs_cable_setup,
                               UsbInstant now);
  UsbStatus status_of(const std::string& key, UsbDeviceKind kind) const;

 private:
  struct FailureRecord {
    UsbStatus status;
    std::string message;
    std::uint32_t repeats = 0;
    UsbInstant last_logged{};
  };
  FailureVerdict remember(const std::string& key, UsbStatus status, const std::string& message, UsbInstant now);

  std::set<std::string> open_;
  std::map<std::string, UsbInstant> last_open_attempt_;
  std::map<std::string, UsbInstant> last_switch_;
  std::set<std::string> no_accessory_support_;
  std::map<std::string, FailureRecord> failures_;
  std::map<std::string, UsbInstant> appeared_;
  std::map<std::string, std::uint32_t> attempts_;
  std::set<std::string> requested_;
  bool switch_on_request_ = false;
};

inline constexpr std::string_view SWITCH_ACTION = "switch to accessory mode";
inline constexpr std::string_view OPEN_ACTION = "open the accessory";
inline constexpr std::string_view NO_CLAIMABLE_INTERFACE = "no interface can be claimed through the drivers Windows bound";

// The line for a failure of `action`, or nothing for Quiet.
std::optional<std::string> failure_line(std::string_view action, const std::string& message,
                                        const FailureVerdict& verdict);

// Messages of a failed switch.
std::string switch_open_failed_text(const std::string& error);
std::string switch_hiding_driver_text(const std::string& driver);
std::string switch_interface_held_text(const std::string& detail);
std::string switch_no_interface_text(const std::string& detail);

}  // namespace lumaro::usb_host
