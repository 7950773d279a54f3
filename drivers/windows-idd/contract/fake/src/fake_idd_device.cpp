/*
 * Plays the driver's side of the contract in memory, with monitors_ as the single table of
 * occupied slots. A request enters through device_control, which logs it, retries pending
 * departures, applies an armed fault or canned reply, and only then dispatches to query, add or
 * remove. Those lean on the contract's own check functions, so sizes and statuses follow the
 * shared rules. An add needs a file that create has registered and cleanup has not yet dropped.
 * The private helpers take no lock themselves and rely on the public caller holding mu_.
 */
#include "lumaro/idd/fake_idd_device.h"

#include <algorithm>
#include <utility>

namespace lumaro::idd::fake {

void FakeIddDevice::set_driver_level(std::uint32_t level) {
  std::lock_guard lock(mu_);
  driver_level_ = level;
}

void FakeIddDevice::set_adapter_ready(bool ready) {
  std::lock_guard lock(mu_);
  adapter_ready_ = ready;
}

void FakeIddDevice::set_next_monitor_id(std::uint32_t id) {
  std::lock_guard lock(mu_);
  next_id_ = id;
}

void FakeIddDevice::fail_next(std::uint32_t code, NtStatus status) {
  std::lock_guard lock(mu_);
  fail_next_[code] = status;
}

void FakeIddDevice::fail_input_fetch(NtStatus status) {
  std::lock_guard lock(mu_);
  input_fetch_fault_ = status;
}

void FakeIddDevice::fail_output_fetch(NtStatus status) {
  std::lock_guard lock(mu_);
  output_fetch_fault_ = status;
}

void FakeIddDevice::reply_next(std::uint32_t code, base::Bytes bytes, std::uint32_t information) {
  std::lock_guard lock(mu_);
  reply_next_[code] = {std::move(bytes), information};
}

void FakeIddDevice::fail_departures(int times) {
  std::lock_guard lock(mu_);
  departure_faults_ = times;
}

std::vector<FakeMonitor> FakeIddDevice::monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

std::vector<ReceivedRequest> FakeIddDevice::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeIddDevice::open_files() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

std::size_t FakeIddDevice::departures() const {
  std::lock_guard lock(mu_);
  return departures_;
}

NtStatus FakeIddDevice::create(FileObjectId file) {
  std::lock_guard lock(mu_);
  files_.insert(file);
  return STATUS_SUCCESS;
}

void FakeIddDevice::cleanup(FileObjectId file) {
  std::lock_guard lock(mu_);
  files_.erase(file);
  // A refused departure keeps the entry, so its slot, id and key stay taken. Clearing the owner
  // stops a later file with the same id from claiming it, and the flag hands it to
  // retry_departures.
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (it->owner != file) {
      ++it;
      continue;
    }
    if (depart()) {
      it = monitors_.erase(it);
    } else {
      it->owner.reset();
      it->retry_departure = true;
      ++it;
    }
  }
}

// Each refusal uses up one armed fault. After fail_departures(2), a monitor whose file closes is
// refused in cleanup, refused again at the next request, and leaves at the one after.
bool FakeIddDevice::depart() {
  if (departure_faults_ > 0) {
    --departure_faults_;
    return false;
  }
  ++departures_;
  return true;
}

void FakeIddDevice::retry_departures() {
  std::erase_if(monitors_, [&](const FakeMonitor& m) { return m.retry_departure && depart(); });
}

// Skips 0 and ids still held, and wraps from 0xFFFFFFFF to 1. With next_id_ 1 and monitor 1
// present it returns 2 and leaves 3. The loop ends because add calls it with fewer than
// kMaxMonitors entries.
std::uint32_t FakeIddDevice::take_id() {
  for (;;) {
    const std::uint32_t id = next_id_;
    next_id_ = next_id_ == 0xFFFFFFFFu ? 1 : next_id_ + 1;
    if (id == 0) continue;
    if (std::none_of(monitors_.begin(), monitors_.end(), [&](const FakeMonitor& m) { return m.id == id; })) {
      return id;
    }
  }
}

SimIoResult FakeIddDevice::device_control(FileObjectId file, std::uint32_t code, std::span<const std::uint8_t> input,
                                          std::span<std::uint8_t> output) {
  std::lock_guard lock(mu_);
  requests_.push_back(ReceivedRequest{file, code, base::Bytes(input.begin(), input.end()), output.size()});
  // Runs ahead of the faults and the dispatch, so even a request that then fails can free a slot,
  // and a query counts what is left.
  retry_departures();
  // A failure armed for the same code wins over a canned reply, which stays armed for the
  // following request.
  if (auto it = fail_next_.find(code); it != fail_next_.end()) {
    const NtStatus status = it->second;
    fail_next_.erase(it);
    return {status, 0};
  }
  if (auto it = reply_next_.find(code); it != reply_next_.end()) {
    const auto [bytes, information] = it->second;
    reply_next_.erase(it);
    std::copy_n(bytes.begin(), std::min(bytes.size(), output.size()), output.begin());
    return {STATUS_SUCCESS, information};
  }
  switch (code) {
    case IOCTL_QUERY_DRIVER: return query(output);
    case IOCTL_ADD_MONITOR: return add(file, input, output);
    case IOCTL_REMOVE_MONITOR: return remove(file, input);
    default: return {STATUS_INVALID_DEVICE_REQUEST, 0};
  }
}

SimIoResult FakeIddDevice::query(std::span<std::uint8_t> output) {
  if (NtStatus status = check_query_driver(output.size()); status != STATUS_SUCCESS) return {status, 0};
  // Consumed only once the length check has passed; a query with a short output leaves the fault
  // armed for a later query or add.
  if (output_fetch_fault_) return {*std::exchange(output_fetch_fault_, std::nullopt), 0};
  DriverInfo info;
  info.monitors_in_use = static_cast<std::uint32_t>(monitors_.size());
  info.driver_level = driver_level_;
  const base::Bytes bytes = encode(info);
  std::copy(bytes.begin(), bytes.end(), output.begin());
  return {STATUS_SUCCESS, static_cast<std::uint32_t>(kDriverInfoSize)};
}

SimIoResult FakeIddDevice::add(FileObjectId file, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  if (input.size() >= kAddRequestSize && input_fetch_fault_) {
    return {*std::exchange(input_fetch_fault_, std::nullopt), 0};
  }
  // Must precede check_add_monitor, which accepts 104 bytes. At the older level 102 bytes give
  // STATUS_INVALID_PARAMETER here, while at the newer level the check answers
  // STATUS_BUFFER_TOO_SMALL.
  if (!takes_physical_size(driver_level_) && input.size() > kAddRequestSize) return {STATUS_INVALID_PARAMETER, 0};
  auto request = check_add_monitor(input, output.size());
  if (!request) return {request.error(), 0};
  if (output_fetch_fault_) return {*std::exchange(output_fetch_fault_, std::nullopt), 0};
  if (!adapter_ready_) return {STATUS_DEVICE_NOT_READY, 0};
  if (!files_.contains(file)) return {STATUS_FILE_CLOSED, 0};
  if (monitors_.size() >= kMaxMonitors) return {STATUS_INSUFFICIENT_RESOURCES, 0};
  if (std::any_of(monitors_.begin(), monitors_.end(),
                  [&](const FakeMonitor& m) { return m.request.key == request->key; })) {
    return {STATUS_OBJECT_NAME_COLLISION, 0};
  }
  // The id is taken after the last check, so a refused add uses none up.
  FakeMonitor monitor{take_id(), *request, file, false};
  monitors_.push_back(monitor);
  AddMonitorReply reply;
  reply.monitor_id = monitor.id;
  const base::Bytes bytes = encode(reply);
  std::copy(bytes.begin(), bytes.end(), output.begin());
  return {STATUS_SUCCESS, static_cast<std::uint32_t>(kAddReplySize)};
}

SimIoResult FakeIddDevice::remove(FileObjectId file, std::span<const std::uint8_t> input) {
  if (input.size() >= kRemoveRequestSize && input_fetch_fault_) {
    return {*std::exchange(input_fetch_fault_, std::nullopt), 0};
  }
  auto request = check_remove_monitor(input);
  if (!request) return {request.error(), 0};
  // As the driver: another handle's monitor is not found.
  auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const FakeMonitor& m) {
    // Monitors awaiting a retried departure count as already gone for the host, although they
    // still occupy a slot.
    return m.id == request->monitor_id && !m.retry_departure && m.owner == file;
  });
  if (request->monitor_id == 0 || it == monitors_.end()) return {STATUS_NOT_FOUND, 0};
  // On refusal the entry keeps its owner and no retry is flagged, so the same file can ask again.
  if (!depart()) return {platform::win32::STATUS_UNSUCCESSFUL, 0};
  monitors_.erase(it);
  return {STATUS_SUCCESS, 0};
}

}  // namespace lumaro::idd::fake
