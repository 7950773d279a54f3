#include <fmt/format.h>

#include "lumaro/platform/usb.h"

namespace lumaro::platform::usb {

std::string usb_error_kind_text(UsbError::Kind kind) {
  switch (kind) {
    case UsbError::Kind::Io: return "input/output error";
    case UsbError::Kind::InvalidParam: return "invalid parameter";
    case UsbError::Kind::Access: return "access denied (insufficient permissions)";
    case UsbError::Kind::NoDevice: return "no such device (it may have been disconnected)";
    case UsbError::Kind::NotFound: return "entity not found";
    case UsbError::Kind::Busy: return "resource busy";
    case UsbError::Kind::Timeout: return "operation timed out";
    case UsbError::Kind::Overflow: return "overflow";
    case UsbError::Kind::Pipe: return "pipe error (the endpoint stalled)";
    case UsbError::Kind::Interrupted: return "system call interrupted";
    case UsbError::Kind::NoMem: return "insufficient memory";
    case UsbError::Kind::NotSupported: return "operation not supported or unimplemented on this platform";
    case UsbError::Kind::Other: return "other error";
  }
  return "other error";
}

std::string UsbError::text() const {
  std::string out = usb_error_kind_text(kind);
  if (!detail.empty()) out = fmt::format("{}: {}", out, detail);
  if (win32 != 0) out = fmt::format("{} (Windows error {})", out, win32);
  return out;
}

}  // namespace lumaro::platform::usb
