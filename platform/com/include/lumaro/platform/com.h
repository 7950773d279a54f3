// COM apartments and Media Foundation start-up, shaped after CoInitializeEx / CoUninitialize and
// MFStartup / MFShutdown.
//
// Each thread has its own apartment state: the first successful co_initialize_ex enters the
// apartment its flags name (S_OK), later calls with the same kind count up (S_FALSE), a call
// for the other kind answers RPC_E_CHANGED_MODE and changes nothing; every successful call is
// balanced by one co_uninitialize. Media Foundation keeps one start count for the process:
// mf_startup counts up, mf_shutdown counts down (MF_E_SHUTDOWN when nothing is started).
// Every function is safe on any thread. The texts are the callers' failure texts.
#pragma once

#include <cstdint>
#include <string>

#include "lumaro/platform/win32.h"

namespace lumaro::platform::com {

using win32::HResult;

inline constexpr std::uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;

using win32::MF_E_BAD_STARTUP_VERSION;
using win32::RPC_E_CHANGED_MODE;

inline constexpr std::uint32_t MF_VERSION = 0x20070;
inline constexpr std::uint32_t MFSTARTUP_FULL = 0;

HResult co_initialize_ex(std::uint32_t flags);
void co_uninitialize();
HResult mf_startup(std::uint32_t version, std::uint32_t flags);
HResult mf_shutdown();

// The calling thread's successful co_initialize_ex calls not yet balanced.
std::uint32_t apartment_depth();
// The process's Media Foundation start count.
std::uint32_t mf_start_count();

// "COM is already initialised in another apartment on this thread" for RPC_E_CHANGED_MODE,
// otherwise "CoInitializeEx failed: {}" with the HRESULT's text.
std::string co_initialize_failure_text(HResult code);
// "MFStartup failed: {}" with the HRESULT's text.
std::string mf_startup_failure_text(HResult code);

}  // namespace lumaro::platform::com
