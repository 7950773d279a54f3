#include "lumaro/platform/usb_watcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "lumaro/base/thread.h"
#include "lumaro/platform/usb_accessory_control.h"

using namespace lumaro::platform::win32;

namespace lumaro::platform::usb {

namespace {

using usb_host::FailureVerdict;
using usb_host::OpenFailure;
using usb_host::UsbDeviceKind;
using usb_host::UsbDeviceRecord;
using usb_host::UsbStatus;

// Busy comes first: on Windows a held interface may also answer access denied.
bool held_by_another_program(const UsbError& error) {
  return error.kind == UsbError::Kind::Busy || error.win32 == ERROR_ACCESS_DENIED ||
         error.win32 == ERROR_SHARING_VIOLATION;
}

struct BulkPair {
  std::uint8_t alternate = 0;
  std::uint8_t in = 0;
  std::uint8_t out = 0;
};

std::optional<BulkPair> find_bulk_pair(const UsbConfigDescriptor& config) {
  const auto usable = [](const UsbEndpointDescriptor& ep) {
    return ep.is_bulk() && ep.max_packet_size >= 1 && ep.max_packet_size <= 1024;
  };
  for (const auto& interface : config.interfaces) {
    for (const auto& alt : interface.alt_settings) {
      if (alt.interface_number != 0) continue;
      const auto in = std::ranges::find_if(alt.endpoints, [&](const auto& ep) { return usable(ep) && ep.is_in(); });
      const auto out = std::ranges::find_if(alt.endpoints, [&](const auto& ep) { return usable(ep) && !ep.is_in(); });
      if (in != alt.endpoints.end() && out != alt.endpoints.end()) {
        return BulkPair{alt.alternate_setting, in->address, out->address};
      }
    }
  }
  return std::nullopt;
}

OpenFailure other(std::string text) { return OpenFailure{OpenFailure::Kind::Other, std::move(text)}; }

}  // namespace

UsbWatcherSettings UsbWatcherSettings::make(std::uint64_t host_value) {
  return UsbWatcherSettings{usb_host::AccessoryIdentity::make(host_value), std::nullopt, std::chrono::seconds(1), false};
}

bool KeyChannel::send(std::string key) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(key));
  return true;
}

std::vector<std::string> KeyChannel::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void KeyChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

UsbWatcherLoop::UsbWatcherLoop(UsbWatcherInputs inputs)
    : in_(std::move(inputs)),
      clock_(in_.clock != nullptr ? *in_.clock : host_core::system_clock()),
      table_(in_.settings.switch_on_request),
      filter_(in_.settings.serials),
      closed_links_(std::make_shared<KeyChannel>()) {}

UsbWatcherLoop::~UsbWatcherLoop() {
  links_.clear();  // each joins its thread
  closed_links_->close();
  if (in_.requests) in_.requests->close();
}

void UsbWatcherLoop::line(const std::string& label, const std::string& text) const {
  if (in_.log) in_.log(fmt::format("usb: {}: {}", label, text));
}

std::string UsbWatcherLoop::plugged_text(const UsbDeviceRecord& r) const {
  return fmt::format("plugged in: {}, {}, USB serial {}{}", usb_host::kind_text(r.kind), r.driver.text(),
                     r.serial ? *r.serial : "none readable",
                     r.instance_id ? fmt::format(", instance {}", *r.instance_id) : "");
}

void UsbWatcherLoop::scan() {
  // 1. Links that closed.
  for (const std::string& key : closed_links_->take_all()) table_.link_closed(key);
  std::erase_if(links_, [](const LinkThread& l) { return l.done->load(); });

  // 2. The bus.
  std::vector<UsbDeviceRecord> records;
  if (auto listed = in_.bus->list_devices()) {
    for (auto& info : *listed) records.push_back(UsbDeviceRecord::from_info(std::move(info)));
  }
  const usb_host::UsbInstant now = clock_.now();

  // 3. The filter.
  std::vector<usb_host::FilterEntry> entries;
  for (const auto& r : records) entries.push_back({r.key, r.serial, r.location, r.kind});
  const auto verdicts = filter_.verdicts(entries, now);
  std::vector<usb_host::PresentDevice> present;
  std::vector<std::size_t> through;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const UsbDeviceRecord& r = records[i];
    if (verdicts[i] == usb_host::FilterVerdict::LeftAlone) {
      line(r.label, fmt::format("left alone: not one of the --usb-device serials (its USB serial: {})",
                                r.serial ? *r.serial : "none readable"));
    }
    if (verdicts[i] == usb_host::FilterVerdict::Allowed) {
      present.push_back({r.key, r.kind});
      through.push_back(i);
    } else {
      present.push_back({r.key, std::nullopt});
    }
  }

  // 4. Port memory, accessory serials, announcements.
  for (std::size_t i : through) {
    const UsbDeviceRecord& r = records[i];
    if (r.kind == UsbDeviceKind::AndroidNormal && r.serial && r.location) {
      ports_[*r.location] = PortMemory{*r.serial, now};
    }
    if (r.kind == UsbDeviceKind::AccessoryMode && !accessory_serials_.contains(r.key)) {
      std::optional<std::string> serial = r.serial;
      if (r.location) {
        const auto port = ports_.find(*r.location);
        if (port != ports_.end() && now - port->second.seen < usb_host::PORT_FOLLOW_WINDOW) serial = port->second.serial;
      }
      accessory_serials_[r.key] = serial;
    }
    if (!plugged_.contains(r.key)) {
      line(r.label, plugged_text(r));
      plugged_[r.key] = Plugged{r.label, std::nullopt};
    }
  }

  // 5.-6. Requests, the plan and its actions.
  if (in_.requests) {
    for (const std::string& key : in_.requests->take_all()) table_.request(key);
  }
  for (const usb_host::UsbAction& action : table_.plan(present, now)) {
    const auto it = std::ranges::find(records, action.key, &UsbDeviceRecord::key);
    if (it == records.end()) continue;
    if (action.kind == usb_host::UsbAction::Kind::Switch) {
      switch_device(it->info, *it);
    } else {
      open_accessory(it->info, *it);
    }
  }

  // 7. Devices that left.
  std::set<std::string> through_keys;
  for (std::size_t i : through) through_keys.insert(records[i].key);
  for (auto it = plugged_.begin(); it != plugged_.end();) {
    if (through_keys.contains(it->first)) {
      ++it;
      continue;
    }
    line(it->second.label, "unplugged (or gone to another mode)");
    it = plugged_.erase(it);
  }
  std::erase_if(accessory_serials_, [&](const auto& e) { return !through_keys.contains(e.first); });
  std::erase_if(ports_, [&](const auto& e) { return now - e.second.seen >= usb_host::PORT_FOLLOW_WINDOW; });

  // 8.-9. Status lines and the report.
  std::vector<usb_host::UsbDeviceRow> rows;
  for (std::size_t i : through) {
    const UsbDeviceRecord& r = records[i];
    const UsbStatus status = table_.status_of(r.key, r.kind);
    Plugged& p = plugged_[r.key];
    if (p.status != status) {
      line(p.label, status.text());
      p.status = status;
    }
    rows.push_back(usb_host::UsbDeviceRow::build(r, status, accessory_serials_));
  }
  if (!last_report_ || *last_report_ != rows) {
    if (in_.report) in_.report(rows);
    last_report_ = std::move(rows);
  }
  scan_end_ = clock_.now();
}

void UsbWatcherLoop::wait() {
  const host_core::Instant deadline = scan_end_ + in_.settings.scan_period;
  while (!in_.stop->load()) {
    const host_core::Instant now = clock_.now();
    if (now >= deadline) return;
    clock_.sleep_until(std::min(deadline, now + WATCHER_SLEEP_SLICE));
  }
}

void UsbWatcherLoop::switch_device(const UsbDeviceInfo& info, const UsbDeviceRecord& record) {
  line(record.label, "sending the switch to accessory mode");
  std::optional<std::pair<std::string, bool>> failure;  // message, needs the cable setup
  auto device = in_.bus->open(info);
  if (!device) {
    failure.emplace(usb_host::switch_open_failed_text(device.error().text()), false);
  } else if (record.driver.kind == usb_host::DriverVerdict::Kind::Hiding) {
    failure.emplace(usb_host::switch_hiding_driver_text(record.driver.name), true);
  } else {
    std::optional<std::string> detail;
    std::optional<std::string> busy;
    bool claimed = false;
    for (std::uint8_t number : usb_host::claim_order(record.info.interfaces)) {
      auto claim = (*device)->claim_interface(number);
      if (claim) {
        claimed = true;
        break;
      }
      detail = fmt::format("interface {}: {}", number, claim.error().text());
      if (held_by_another_program(claim.error())) busy = detail;
    }
    if (!claimed) {
      if (busy) {
        failure.emplace(usb_host::switch_interface_held_text(*busy), false);
      } else {
        failure.emplace(usb_host::switch_no_interface_text(detail ? *detail : "the device lists no interface"), true);
      }
    } else {
      UsbAccessoryControl control(**device);
      auto version = usb_host::switch_to_accessory(control, in_.settings.identity);
      if (version) {
        table_.switch_requested(record.key);
        line(record.label, fmt::format("asked to switch to accessory mode (AOA {})", *version));
      } else if (version.error().kind == usb_host::AccessoryError::Kind::NotSupported) {
        line(record.label, "no Android Open Accessory support");
        table_.mark_no_accessory_support(record.key);
      } else {
        failure.emplace(version.error().text(), false);
      }
    }
  }
  if (!failure) return;
  const FailureVerdict verdict = table_.switch_failed(record.key, failure->first, failure->second, clock_.now());
  if (auto text = usb_host::failure_line(usb_host::SWITCH_ACTION, failure->first, verdict)) line(record.label, *text);
}

std::expected<std::shared_ptr<BulkStream>, OpenFailure> UsbWatcherLoop::try_open(const UsbDeviceInfo& info,
                                                                                  const UsbDeviceRecord& record) {
  using Kind = usb_host::DriverVerdict::Kind;
  if (record.driver.kind == Kind::NoDriver) {
    return std::unexpected(OpenFailure{OpenFailure::Kind::NoDriver, "the device has no driver yet"});
  }
  if (record.driver.kind == Kind::Hiding) {
    return std::unexpected(OpenFailure{OpenFailure::Kind::HidingDriver, record.driver.name});
  }
  auto device = in_.bus->open(info);
  if (!device) return std::unexpected(other(fmt::format("cannot open the device: {}", device.error().text())));
  if (auto claim = (*device)->claim_interface(0); !claim) {
    const UsbError& e = claim.error();
    if (held_by_another_program(e)) return std::unexpected(OpenFailure{OpenFailure::Kind::Busy, e.text()});
    if (e.kind == UsbError::Kind::NoDevice || e.kind == UsbError::Kind::Access) return std::unexpected(other(e.text()));
    return std::unexpected(OpenFailure{OpenFailure::Kind::NoDriver, e.text()});
  }
  auto config = (*device)->active_configuration();
  if (!config) return std::unexpected(other(fmt::format("cannot read the configuration: {}", config.error().text())));
  const auto pair = find_bulk_pair(*config);
  if (!pair) return std::unexpected(OpenFailure{OpenFailure::Kind::NoBulkPair, {}});
  auto current = (*device)->current_alternate_setting(0);
  if (!current || *current != pair->alternate) {
    if (auto set = (*device)->set_alternate_setting(0, pair->alternate); !set) {
      return std::unexpected(other(fmt::format("cannot select the alternate setting: {}", set.error().text())));
    }
  }
  auto in = (*device)->open_in_endpoint(pair->in);
  if (!in) return std::unexpected(other(fmt::format("cannot open an endpoint: {}", in.error().text())));
  auto out = (*device)->open_out_endpoint(pair->out);
  if (!out) return std::unexpected(other(fmt::format("cannot open an endpoint: {}", out.error().text())));
  // The endpoints keep the device open.
  return std::make_shared<BulkStream>(BulkReader(std::move(*in)), BulkWriter(std::move(*out)));
}

void UsbWatcherLoop::open_accessory(const UsbDeviceInfo& info, const UsbDeviceRecord& record) {
  auto stream = try_open(info, record);
  if (!stream) {
    const OpenFailure& f = stream.error();
    const std::string message = f.message();
    const FailureVerdict verdict = table_.open_failed(record.key, f.kind, message, clock_.now());
    if (auto text = usb_host::failure_line(usb_host::OPEN_ACTION, message, verdict)) line(record.label, *text);
    return;
  }
  line(record.label, "accessory opened");
  table_.accessory_opened(record.key);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::start_thread(
      "usb-link", [stream = std::move(*stream), name = record.label, key = record.key, sink = in_.streams,
                   stop = in_.stop, log = in_.log, closed = closed_links_, done]() mutable {
        run_accessory_link(std::move(stream), name, key, sink, *stop, log, closed);
        done->store(true);
      });
  if (!thread) {
    line(record.label, fmt::format("cannot start its thread: {}", thread.error().text()));
    table_.link_closed(record.key);
    return;
  }
  links_.push_back(LinkThread{std::move(done), std::move(*thread)});
}

void run_usb_watcher(UsbWatcherInputs inputs) {
  const std::atomic<bool>& stop = *inputs.stop;
  UsbWatcherLoop loop(std::move(inputs));
  while (!stop.load()) {
    loop.scan();
    loop.wait();
  }
}

std::string pump_accessory_link(transport::Link& link, const std::string& name, const UsbStreamSink& sink,
                                const std::atomic<bool>& stop) {
  while (!stop.load()) {
    auto next = link.next_session(LINK_PUMP_WAIT);
    if (!next) return next.error().text();
    if (!*next) continue;
    if (!sink(name, transport::LinkStream::into_mux_stream(std::move(**next)))) return "the server stopped";
  }
  return "the host is stopping";
}

void run_accessory_link(std::shared_ptr<BulkStream> stream, const std::string& name, const std::string& key,
                        const UsbStreamSink& sink, const std::atomic<bool>& stop, const base::LineSink& log,
                        const std::shared_ptr<KeyChannel>& closed) {
  std::string reason;
  {
    auto link = transport::Link::spawn_reader(std::move(stream));
    if (!link) {
      reason = fmt::format("cannot start the link: {}", link.error().text());
    } else {
      reason = pump_accessory_link(*link, name, sink, stop);
      link->close();
    }
  }
  if (log) log(fmt::format("usb: {}: accessory link closed ({})", name, reason));
  (void)closed->send(key);
}

}  // namespace lumaro::platform::usb
