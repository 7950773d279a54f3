// Failure injection for the COM and Media Foundation layer: the next call of a function (after
// `skip` successful ones) answers `code` instead of doing its work. Process-wide, under a lock;
// tests clear what they set with clear_failures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumaro/platform/com.h"

namespace lumaro::platform::com::sim {

enum class ComCall : std::uint8_t { CoInitializeEx, MFStartup, MFShutdown };

void fail(ComCall call, HResult code, std::size_t skip = 0);
void clear_failures();

}  // namespace lumaro::platform::com::sim
