/*
 * Keeps apartment and Media Foundation start counts in plain variables. The initialise, start and
 * shutdown calls first ask take_injected for a planned answer and touch their counts only when
 * none is due, so an injected answer changes no count. Apartment state is per thread and needs no
 * lock, while the start count and the injection queues share state_mutex.
 */
#include "lumaro/platform/com.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "lumaro/platform/com_sim.h"

namespace lumaro::platform::com {

namespace {

struct Apartment {
  std::optional<std::uint32_t> kind;  // COINIT_MULTITHREADED or COINIT_APARTMENTTHREADED
  std::uint32_t depth = 0;
};

thread_local Apartment apartment;

struct Injected {
  HResult code = 0;
  std::size_t skip = 0;
};

std::mutex state_mutex;
std::map<sim::ComCall, std::vector<Injected>> injected;  // guarded by state_mutex
std::uint32_t mf_count = 0;                               // guarded by state_mutex

// The injected answer for `call`, if one is due now. Takes state_mutex.
std::optional<HResult> take_injected(sim::ComCall call) {
  std::lock_guard lock(state_mutex);
  auto it = injected.find(call);
  if (it == injected.end() || it->second.empty()) return std::nullopt;
  // Only the front entry counts down; later ones wait for it. With skips 1 and 0 queued, call one
  // passes, call two gets the first code and call three the second.
  Injected& first = it->second.front();
  if (first.skip > 0) {
    --first.skip;
    return std::nullopt;
  }
  const HResult code = first.code;
  it->second.erase(it->second.begin());
  return code;
}

}  // namespace

HResult co_initialize_ex(std::uint32_t flags) {
  if (auto code = take_injected(sim::ComCall::CoInitializeEx)) return *code;
  // COINIT_MULTITHREADED is zero and cannot be tested as a bit, so a missing apartment bit means
  // multithreaded; other flags are ignored.
  const std::uint32_t kind = (flags & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  if (apartment.kind && *apartment.kind != kind) return RPC_E_CHANGED_MODE;
  const bool first = apartment.depth == 0;
  apartment.kind = kind;
  ++apartment.depth;
  return first ? win32::S_OK : win32::S_FALSE;
}

void co_uninitialize() {
  // A surplus call is ignored; decrementing the unsigned depth at zero would wrap it.
  if (apartment.depth == 0) return;
  if (--apartment.depth == 0) apartment.kind.reset();
}

HResult mf_startup(std::uint32_t version, std::uint32_t) {
  if (auto code = take_injected(sim::ComCall::MFStartup)) return *code;
  if (version != MF_VERSION) return MF_E_BAD_STARTUP_VERSION;
  // Locked only after take_injected has released the same non-recursive mutex.
  std::lock_guard lock(state_mutex);
  ++mf_count;
  return win32::S_OK;
}

HResult mf_shutdown() {
  if (auto code = take_injected(sim::ComCall::MFShutdown)) return *code;
  std::lock_guard lock(state_mutex);
  if (mf_count == 0) return win32::MF_E_SHUTDOWN;
  --mf_count;
  return win32::S_OK;
}

std::uint32_t apartment_depth() { return apartment.depth; }

std::uint32_t mf_start_count() {
  std::lock_guard lock(state_mutex);
  return mf_count;
}

std::string co_initialize_failure_text(HResult code) {
  if (code == RPC_E_CHANGED_MODE) return "COM is already initialised in another apartment on this thread";
  return fmt::format("CoInitializeEx failed: {}", win32::hresult_text(code));
}

std::string mf_startup_failure_text(HResult code) {
  return fmt::format("MFStartup failed: {}", win32::hresult_text(code));
}

namespace sim {

void fail(ComCall call, HResult code, std::size_t skip) {
  std::lock_guard lock(state_mutex);
  injected[call].push_back({code, skip});
}

void clear_failures() {
  std::lock_guard lock(state_mutex);
  injected.clear();
}

}  // namespace sim

}  // namespace lumaro::platform::com
