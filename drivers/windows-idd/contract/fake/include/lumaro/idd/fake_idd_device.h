// A fake driver end of the contract for host tests: a SimDriverEnd that answers the three control
// codes as the driver does (the contract's checks and statuses, four slots, ids, keys, owning
// file objects, departure on clean-up with retries), with injectable faults and a log of the
// requests it received. It builds no EDID, so only equal keys collide.
//
// Thread-safe: every member takes the fake's lock; requests are served one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/idd/contract.h"
#include "lumaro/platform/device_io_sim.h"

namespace lumaro::idd::fake {

using platform::device_io::sim::FileObjectId;
using platform::device_io::sim::SimIoResult;

struct FakeMonitor {
  std::uint32_t id = 0;
  AddMonitorRequest request;
  std::optional<FileObjectId> owner;  // empty once its handle closed and its departure failed
  bool retry_departure = false;
};

struct ReceivedRequest {
  FileObjectId file = 0;
  std::uint32_t code = 0;
  base::Bytes input;
  std::size_t output_length = 0;
};

class FakeIddDevice final : public platform::device_io::sim::SimDriverEnd {
 public:
  FakeIddDevice() = default;

  // --- what the driver reports and how it behaves
  void set_driver_level(std::uint32_t level);  // at or below 0x0100FFFF only 100-byte adds are taken
  void set_adapter_ready(bool ready);          // adds fail with STATUS_DEVICE_NOT_READY while false
  void set_next_monitor_id(std::uint32_t id);

  // --- faults, each for the next matching request only
  void fail_next(std::uint32_t code, NtStatus status);  // before any check
  void fail_input_fetch(NtStatus status);               // fetching an add's or removal's input
  void fail_output_fetch(NtStatus status);              // fetching an add's or query's output
  // The next request of `code` is answered with these bytes (cut to the output's length) and
  // this information count, with success.
  void reply_next(std::uint32_t code, base::Bytes bytes, std::uint32_t information);
  void fail_departures(int times);  // the next `times` departures are refused

  // --- observation
  std::vector<FakeMonitor> monitors() const;
  std::vector<ReceivedRequest> requests() const;
  std::size_t open_files() const;
  std::size_t departures() const;  // successful ones

  // --- SimDriverEnd
  NtStatus create(FileObjectId file) override;
  SimIoResult device_control(FileObjectId file, std::uint32_t code, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> output) override;
  void cleanup(FileObjectId file) override;

 private:
  SimIoResult query(std::span<std::uint8_t> output);
  SimIoResult add(FileObjectId file, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
  SimIoResult remove(FileObjectId file, std::span<const std::uint8_t> input);
  bool depart();  // one departure attempt
  void retry_departures();
  std::uint32_t take_id();

  mutable std::mutex mu_;
  std::uint32_t driver_level_ = kDriverLevel;
  bool adapter_ready_ = true;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, NtStatus> fail_next_;
  std::optional<NtStatus> input_fetch_fault_;
  std::optional<NtStatus> output_fetch_fault_;
  std::map<std::uint32_t, std::pair<base::Bytes, std::uint32_t>> reply_next_;
  int departure_faults_ = 0;
  std::size_t departures_ = 0;
  std::vector<FakeMonitor> monitors_;
  std::vector<ReceivedRequest> requests_;
  std::set<FileObjectId> files_;
};

}  // namespace lumaro::idd::fake
