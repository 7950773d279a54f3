// The device interfaces of the simulated computer at a root folder, shared by every process that
// uses the root: one interface (class and path) answered by the root's driver program.
//
// Each open handle is one connection to the program's Unix socket "driver.sock" in the root:
// create_file connects and names the path and access (the driver sees a new file object),
// device_io_control is one request and its reply on that connection, close_handle closes it
// (the driver cleans the file object up, as it does when the process dies). When nothing answers
// on the socket, create_file starts the program (`program` --root <root>) under the root's lock
// file "driver.start", so that two first users start it once, and waits for it to answer.
//
// `offered`, when given, says at each call whether a device offers the interface now (the
// root's device tree holds the driver's device); while it answers false the list is empty and
// opens fail with ERROR_FILE_NOT_FOUND.
//
// Errors as DeviceIo gives them: ERROR_FILE_NOT_FOUND for another path or no answering program,
// ERROR_INVALID_HANDLE for an unknown handle, ERROR_GEN_FAILURE for a connection that broke;
// WAIT_TIMEOUT for a request the program took and did not answer within the request's time-out
// (its connection then serves no further request, as a late reply may still come) and for an
// open it did not answer within 10 s.
// Thread-safe; requests on one handle are sent one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lumaro/platform/device_io.h"

namespace lumaro::platform::device_io::sim {

// The wire between a handle and the driver program (little-endian u32 fields):
//   open:    access, path length in UTF-16 units, the units  ->  Win32 error (0: opened)
//   request: code, input length, output length, the input    ->  Win32 error, information,
//                                                                 output length, the output
inline constexpr std::uint32_t kRootMaxTransfer = 1 << 16;
inline constexpr const char* kRootSocket = "driver.sock";
inline constexpr const char* kRootStartLock = "driver.start";

std::shared_ptr<DeviceIo> root_device_io(std::string root, win32::Guid interface_class, std::u16string path,
                                         std::string program, std::function<bool()> offered = {});

}  // namespace lumaro::platform::device_io::sim
