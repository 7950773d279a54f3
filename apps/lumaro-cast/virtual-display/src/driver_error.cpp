/*
 * Puts a DriverError into one English sentence and sorts Win32 codes into refusal kinds. text()
 * visits the stored form: refusals and bad requests go to the two file-local helpers, a bad reply
 * gets a fixed prefix before its fault_text(), and a ready message comes back unchanged. In each
 * switch over an enum one case breaks out to the return below it, so that return also serves a
 * value outside the enumerators.
 */
#include "lumaro/virtual_display/driver_error.h"

#include <fmt/format.h>

#include "lumaro/idd/contract.h"

namespace lumaro::virtual_display {
namespace {

std::string refused_text(const Refused& r) {
  switch (r.kind) {
    case RefusalKind::Invalid: return "the driver refused the request as invalid";
    case RefusalKind::BufferTooSmall: return "the driver found a buffer too small";
    case RefusalKind::NoResources:
      // The number is the contract's constant, not a count the driver reported.
      return fmt::format("the driver already has {} monitors (or is out of memory)", idd::kMaxMonitors);
    case RefusalKind::NoSuchMonitor: return "the driver has no such monitor";
    case RefusalKind::AlreadyExists:
      return "a virtual monitor for this client already exists (another lumaro-cast may be running)";
    case RefusalKind::NotReady: return "the driver's display adapter is not ready yet";
    case RefusalKind::NotSupported: return "the driver does not know this request (an older driver?)";
    case RefusalKind::Other: break;
  }
  return fmt::format("the driver failed with Win32 error {}", r.code);
}

std::string bad_request_text(const BadRequest& r) {
  switch (r.fault) {
    case BadRequest::Fault::NameTooLong:
      return fmt::format("the monitor name is {} UTF-16 units long; at most {} fit", r.name_units, kMaxNameUnits);
    case BadRequest::Fault::NameHasNul: return "the monitor name contains a NUL character";
    case BadRequest::Fault::PhysicalSize: break;
  }
  // Both sides are printed without saying which one is out of range, since the error keeps only
  // the two values.
  return fmt::format("a physical size of {} x {} mm is outside 1 to {} mm", r.width_mm, r.height_mm,
                     idd::kMaxPhysicalMillimetres);
}

}  // namespace

Refused refusal_from_win32(std::uint32_t code) {
  // An HRESULT that wraps a Win32 code holds it in the low 16 bits: 0x800700B7 becomes 0xB7, which
  // is 183 and so AlreadyExists. Other values, such as 0x887A0004, pass through whole.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  switch (code) {
    // The named kinds store 0 and not the code, so that a refusal compares equal to one built from
    // the kind alone.
    case 87: return {RefusalKind::Invalid, 0};
    case 122: return {RefusalKind::BufferTooSmall, 0};
    case 1450: return {RefusalKind::NoResources, 0};
    case 1168: return {RefusalKind::NoSuchMonitor, 0};
    case 183: return {RefusalKind::AlreadyExists, 0};
    case 21: return {RefusalKind::NotReady, 0};
    case 1: return {RefusalKind::NotSupported, 0};
    // This is the code after unwrapping, so 0x80070005 is kept and shown as 5.
    default: return {RefusalKind::Other, code};
  }
}

std::string BadReply::fault_text() const {
  switch (fault) {
    case Fault::Length: return fmt::format("the driver wrote {} bytes instead of {}", received, expected);
    case Fault::Version:
      return fmt::format("the driver answered with contract version {}; this host speaks version {}", received,
                         idd::kContractVersion);
    case Fault::Size: return fmt::format("the driver's reply says it is {} bytes long", received);
    case Fault::ZeroId: return "the driver returned monitor id 0";
    case Fault::NameUnterminated: break;
  }
  return "the driver's GDI device name has no terminating NUL";
}

std::string DriverError::text() const {
  struct Visitor {
    std::string operator()(const Refused& r) const { return refused_text(r); }
    std::string operator()(const BadRequest& r) const { return bad_request_text(r); }
    std::string operator()(const BadReply& r) const {
      return fmt::format("unexpected reply from the driver: {}", r.fault_text());
    }
    std::string operator()(const Message& m) const { return m.text; }
    std::string operator()(const NoAnswer& n) const {
      if (n.earlier) {
        return fmt::format(
            "the driver did not answer an earlier request within {} s, so this connection takes no further request",
            n.seconds);
      }
      return fmt::format("the driver did not answer within {} s", n.seconds);
    }
  };
  return std::visit(Visitor{}, form_);
}

}  // namespace lumaro::virtual_display
