// The LumaroIdd driver on the display class extension: driver_entry registers the trace
// provider and the driver's callbacks with the framework. The driver keeps one DeviceRecord per
// device (adapter, slot table, request queue), serves the three control codes of the contract
// one request at a time per device, departs a closing handle's monitors, answers the mode
// queries of Windows from the slot table and runs one SwapChainWorker per monitor.
//
// Locks, in nesting order: a device's device lock (the whole of one control request or handle
// clean-up), the driver-wide device-list lock, a device's slot lock; no slot lock is held across
// a call into the class extension. Failures are NTSTATUS completion statuses.
#pragma once

#include <string_view>

#include "lumaro/platform/iddcx.h"

namespace lumaro::idd {

inline constexpr std::string_view kTraceProviderName = "Vandrell.LumaroApp.Idd";
inline constexpr platform::win32::Guid kTraceProviderGuid{
    0x55061C34, 0x68E7, 0x447F, {0x87, 0x9A, 0x89, 0xE2, 0xF8, 0x31, 0xC6, 0x06}};
inline constexpr std::uint8_t kTraceLevelVerbose = 5;

// The driver's entry point (DriverEntry).
platform::win32::NtStatus driver_entry(platform::iddcx::ClassExtension& cx);

}  // namespace lumaro::idd
