// The USB watcher: turns Android devices on a cable into stream clients. Each scan enumerates
// the bus, classifies the devices and applies the serial filter (usb_host::UsbDeviceTable and
// SerialFilter), asks Android devices in normal mode to switch into accessory mode, follows a
// switched device to the accessory it becomes in the same port, opens the accessory's bulk pair
// and starts a "usb-link" thread that runs an LMUX-resynchronising link over it and hands each
// session of the link to the stream sink. Every decision and failure is a log line; the rows
// are reported whenever they change.
//
// Ownership: UsbWatcherLoop owns its table, filter and link threads; dropping it (or the end of
// run_usb_watcher) sets no flag but waits for every link thread, which ends within 250 ms of the
// stop flag being set. The context, the clock and the stop flag must outlive it.
// Threads: the loop runs on one thread (the owner names it "usb-watcher"); the sinks are called
// from it and from every link thread. UsbWatcher::connect may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/base/log.h"
#include "lumaro/host_core/clock.h"
#include "lumaro/platform/usb.h"
#include "lumaro/platform/usb_bulk_stream.h"
#include "lumaro/transport/mux_stream.h"
#include "lumaro/transport/stream_link.h"
#include "lumaro/usb_host/accessory.h"
#include "lumaro/usb_host/usb_device_table.h"

namespace lumaro::platform::usb {

inline constexpr std::chrono::milliseconds LINK_PUMP_WAIT{250};
inline constexpr std::chrono::milliseconds WATCHER_SLEEP_SLICE{50};

struct UsbWatcherSettings {
  usb_host::AccessoryIdentity identity;
  std::optional<std::vector<std::string>> serials;  // none: every Android device
  std::chrono::nanoseconds scan_period = std::chrono::seconds(1);
  bool switch_on_request = false;

  static UsbWatcherSettings make(std::uint64_t host_value);
};

// Takes a connection's name and stream; false when nothing takes streams any more.
using UsbStreamSink = std::function<bool(const std::string& name, transport::MuxStream stream)>;
using UsbReport = std::function<void(const std::vector<usb_host::UsbDeviceRow>&)>;

// An unbounded channel of texts (device keys); closed by its receiver.
class KeyChannel {
 public:
  bool send(std::string key);
  std::vector<std::string> take_all();
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

// The owner's handle on a running watcher.
class UsbWatcher {
 public:
  explicit UsbWatcher(std::shared_ptr<KeyChannel> requests) : requests_(std::move(requests)) {}
  // Asks the watcher to switch the device with this key; false once the watcher is gone.
  bool connect(const std::string& key) const { return requests_->send(key); }

 private:
  std::shared_ptr<KeyChannel> requests_;
};

struct UsbWatcherInputs {
  UsbWatcherSettings settings;
  UsbContext* bus = nullptr;
  UsbStreamSink streams;
  base::LineSink log;
  UsbReport report;                       // may be empty
  std::shared_ptr<KeyChannel> requests;   // may be empty
  const std::atomic<bool>* stop = nullptr;
  host_core::MonotonicClock* clock = nullptr;  // none: the system clock
};

class UsbWatcherLoop {
 public:
  explicit UsbWatcherLoop(UsbWatcherInputs inputs);
  UsbWatcherLoop(const UsbWatcherLoop&) = delete;
  UsbWatcherLoop& operator=(const UsbWatcherLoop&) = delete;
  ~UsbWatcherLoop();

  // One scan at the clock's time.
  void scan();
  // Sleeps until the next scan is due, in slices, returning early once the stop flag is set.
  void wait();

 private:
  struct Plugged {
    std::string label;
    std::optional<usb_host::UsbStatus> status;
  };
  struct PortMemory {
    std::string serial;
    usb_host::UsbInstant seen;
  };
  struct LinkThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void line(const std::string& label, const std::string& text) const;
  void switch_device(const UsbDeviceInfo& info, const usb_host::UsbDeviceRecord& record);
  void open_accessory(const UsbDeviceInfo& info, const usb_host::UsbDeviceRecord& record);
  std::expected<std::shared_ptr<BulkStream>, usb_host::OpenFailure> try_open(const UsbDeviceInfo& info,
                                                                              const usb_host::UsbDeviceRecord& record);
  std::string plugged_text(const usb_host::UsbDeviceRecord& record) const;

  UsbWatcherInputs in_;
  host_core::MonotonicClock& clock_;
  usb_host::UsbDeviceTable table_;
  usb_host::SerialFilter filter_;
  std::map<std::string, std::optional<std::string>> accessory_serials_;
  std::map<std::string, PortMemory> ports_;
  std::map<std::string, Plugged> plugged_;
  std::optional<std::vector<usb_host::UsbDeviceRow>> last_report_;
  std::shared_ptr<KeyChannel> closed_links_;
  std::vector<LinkThread> links_;
  host_core::Instant scan_end_{};
};

// Runs the watcher on the calling thread until the stop flag is set, then waits for its links.
void run_usb_watcher(UsbWatcherInputs inputs);

// The body of a "usb-link" thread: a resynchronising link over the stream, pumped into the sink
// until it ends or the stop flag is set; then "usb: {}: accessory link closed ({})" and the key
// on `closed`.
void run_accessory_link(std::shared_ptr<BulkStream> stream, const std::string& name, const std::string& key,
                        const UsbStreamSink& sink, const std::atomic<bool>& stop, const base::LineSink& log,
                        const std::shared_ptr<KeyChannel>& closed);

// Hands each session of the link to the sink; answers why it stopped.
std::string pump_accessory_link(transport::Link& link, const std::string& name, const UsbStreamSink& sink,
                                const std::atomic<bool>& stop);

}  // namespace lumaro::platform::usb
