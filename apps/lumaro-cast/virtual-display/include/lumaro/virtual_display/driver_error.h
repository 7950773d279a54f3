// DriverError: the error of every call into a virtual display driver backend, with one text.
//
// Forms: Refused (the driver completed the request with a failure, by Win32 code), BadRequest
// (the request could not be built), BadReply (the driver's answer broke the contract), Message
// (a ready text, for backends that have their own sentences) and NoAnswer (the request was not
// completed in time). A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "lumaro/base/error.h"

namespace lumaro::virtual_display {

// The longest monitor name in UTF-16 units, so that a NUL follows it in the 32-unit field.
inline constexpr std::uint32_t kMaxNameUnits = 31;

enum class RefusalKind {
  Invalid,
  BufferTooSmall,
  NoResources,
  NoSuchMonitor,
  AlreadyExists,
  NotReady,
  NotSupported,
  Other
};

struct Refused {
  RefusalKind kind = RefusalKind::Other;
  std::uint32_t code = 0;  // the Win32 code, for Other
  bool operator==(const Refused&) const = default;
};

struct BadRequest {
  enum class Fault { NameTooLong, NameHasNul, PhysicalSize };
  Fault fault = Fault::NameTooLong;
  std::uint32_t name_units = 0;               // NameTooLong
  std::uint32_t width_mm = 0, height_mm = 0;  // PhysicalSize
  bool operator==(const BadRequest&) const = default;
};

struct BadReply {
  enum class Fault { Length, Version, Size, ZeroId, NameUnterminated };
  Fault fault = Fault::Length;
  std::uint32_t received = 0;  // Length, Version, Size
  std::uint32_t expected = 0;  // Length
  bool operator==(const BadReply&) const = default;
  std::string fault_text() const;
};

struct Message {
  std::string text;
  bool operator==(const Message&) const = default;
};

// The driver took the request and did not complete it within the client's time-out; `earlier`:
// an earlier request of the connection did not, so the connection takes no further request.
struct NoAnswer {
  std::uint32_t seconds = 0;
  bool earlier = false;
  bool operator==(const NoAnswer&) const = default;
};

// The kind a Win32 code is refused as; 0x8007xxxx is read as the Win32 code xxxx first.
Refused refusal_from_win32(std::uint32_t code);

class DriverError {
 public:
  using Form = std::variant<Refused, BadRequest, BadReply, Message, NoAnswer>;

  DriverError(Form form) : form_(std::move(form)) {}  // NOLINT: implicit from each form

  static DriverError refused(std::uint32_t win32_code) { return DriverError(refusal_from_win32(win32_code)); }
  static DriverError name_too_long(std::uint32_t units) {
    return DriverError(BadRequest{BadRequest::Fault::NameTooLong, units, 0, 0});
  }
  static DriverError name_has_nul() { return DriverError(BadRequest{BadRequest::Fault::NameHasNul, 0, 0, 0}); }
  static DriverError physical_size(std::uint32_t width_mm, std::uint32_t height_mm) {
    return DriverError(BadRequest{BadRequest::Fault::PhysicalSize, 0, width_mm, height_mm});
  }
  static DriverError bad_reply(BadReply::Fault fault, std::uint32_t received = 0, std::uint32_t expected = 0) {
    return DriverError(BadReply{fault, received, expected});
  }
  static DriverError message(std::string text) { return DriverError(Message{std::move(text)}); }
  static DriverError no_answer(std::uint32_t seconds, bool earlier = false) {
    return DriverError(NoAnswer{seconds, earlier});
  }

  const Form& form() const { return form_; }
  std::string text() const;
  bool operator==(const DriverError&) const = default;

 private:
  Form form_;
};

}  // namespace lumaro::virtual_display
