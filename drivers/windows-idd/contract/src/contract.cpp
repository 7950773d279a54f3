/*
 * Turns the contract's records into bytes and back, and maps malformed requests to the statuses
 * the driver returns. Encoders append fields in wire order through a ByteWriter, while decoders
 * check the exact length first and then read at fixed offsets through LeFields. Records that begin
 * with version and size pass check_header before their own fields are judged. The check functions
 * at the end wrap the decoders: they sort out buffer lengths themselves and fold each RecordError
 * into STATUS_INVALID_PARAMETER. Changing a record's layout means changing its size constant, its
 * encoder and its decoder's offsets together.
 */
#include "lumaro/idd/contract.h"

#include <algorithm>

#include <fmt/format.h>

namespace lumaro::idd {
namespace {

// The contract's records are little-endian; names are fixed arrays of UTF-16 units.
void write_name(base::ByteWriter& w, const Name& name) {
  // Writes the whole array, including units after the NUL, so a name takes 64 bytes whatever its
  // text.
  for (char16_t unit : name) w.u16le(static_cast<std::uint16_t>(unit));
}

// Reads fields at fixed offsets of a record whose length the caller has already checked.
class LeFields {
 public:
  explicit LeFields(base::ByteView data) : data_(data) {}
  std::uint16_t u16(std::size_t at) const { return base::load_le<std::uint16_t>(data_.subspan(at).first<2>()); }
  std::uint32_t u32(std::size_t at) const { return base::load_le<std::uint32_t>(data_.subspan(at).first<4>()); }
  Name name(std::size_t at) const {
    Name out{};
    // Unit i sits two bytes after the one before. In an add request the name starts at 36, so unit
    // 31 is read at 98 and the field ends at 100.
    for (std::size_t i = 0; i < kNameUnits; ++i) out[i] = static_cast<char16_t>(u16(at + 2 * i));
    return out;
  }
  MonitorKey key(std::size_t at) const {
    MonitorKey key;
    // The tag is copied as bytes, not loaded as a number, so its order does not depend on
    // endianness.
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at), 4, key.tag.begin());
    key.width = u32(at + 4);
    key.height = u32(at + 8);
    key.number = u32(at + 12);
    return key;
  }

 private:
  base::ByteView data_;
};

RecordError length_error(std::size_t received, std::size_t expected) {
  // Clamped, because a plain cast of a length above 32 bits would wrap and could report a small,
  // plausible count.
  return {RecordError::Kind::Length, static_cast<std::uint32_t>(std::min<std::size_t>(received, UINT32_MAX)),
          static_cast<std::uint32_t>(expected), RecordField::None};
}
RecordError version_error(std::uint32_t v) {
  return {RecordError::Kind::Version, v, kContractVersion, RecordField::None};
}
RecordError size_error(std::uint32_t v, std::size_t expected) {
  return {RecordError::Kind::Size, v, static_cast<std::uint32_t>(expected), RecordField::None};
}
// A range has two bounds, so expected stays 0 and text() does not print it for this kind.
RecordError range_error(RecordField field, std::uint32_t v) { return {RecordError::Kind::Range, v, 0, field}; }

// The version and size fields every record begins with.
std::optional<RecordError> check_header(const LeFields& f, std::size_t length) {
  // Version is judged first, since the meaning of the size field depends on it. The caller must
  // have made sure that at least 8 bytes are there.
  if (std::uint32_t v = f.u32(0); v != kContractVersion) return version_error(v);
  if (std::uint32_t s = f.u32(4); s != length) return size_error(s, length);
  return std::nullopt;
}

std::string_view field_name(RecordField field) {
  switch (field) {
    case RecordField::Width: return "width";
    case RecordField::Height: return "height";
    case RecordField::RefreshMillihertz: return "refresh rate";
    case RecordField::PhysicalSize: return "physical size";
    case RecordField::None: break;
  }
  return "field";
}

}  // namespace

std::string to_string(const Guid& g) { return "{" + platform::win32::guid_text(g) + "}"; }

std::string RecordError::text() const {
  switch (kind) {
    case Kind::Length: return fmt::format("the record is {} bytes long instead of {}", received, expected);
    case Kind::Version: return fmt::format("the record has contract version {} instead of {}", received, expected);
    case Kind::Size: return fmt::format("the record's size field says {} instead of {}", received, expected);
    case Kind::Range:
      // The received value packs two numbers for this field, so it is left out of the message.
      if (field == RecordField::PhysicalSize) return "the record's physical size is not 0 x 0 or 1 to 4095 mm";
      return fmt::format("the record's {} {} is outside the contract's range", field_name(field), received);
    case Kind::ZeroId: return "the record holds monitor id 0";
    case Kind::NameUnterminated: return "the record's name has no terminating NUL";
  }
  return "the record breaks the contract";
}

// Zero is allowed only for both sides together: 0 x 0 passes, 600 x 340 passes, 600 x 0 does not.
bool physical_size_valid(std::uint16_t width_mm, std::uint16_t height_mm) {
  if (width_mm == 0 && height_mm == 0) return true;
  return width_mm >= 1 && width_mm <= kMaxPhysicalMillimetres && height_mm >= 1 && height_mm <= kMaxPhysicalMillimetres;
}

// Bounds are inclusive and both dimensions must be even, so 1366 x 768 passes and 1365 x 768
// fails. decode_add_monitor_request repeats these tests field by field to name the one that
// failed; change both together.
bool mode_valid(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_millihertz) {
  return width % 2 == 0 && width >= kMinWidth && width <= kMaxWidth && height % 2 == 0 && height >= kMinHeight &&
         height <= kMaxHeight && refresh_millihertz >= kMinRefreshMillihertz &&
         refresh_millihertz <= kMaxRefreshMillihertz;
}

// The view points into the caller's array and must not outlive it. An all-zero name gives an empty
// view, which differs from nullopt; the longest name is 31 units, with the NUL at index 31.
std::optional<std::u16string_view> name_until_nul(const Name& name) {
  auto nul = std::find(name.begin(), name.end(), u'\0');
  if (nul == name.end()) return std::nullopt;
  return std::u16string_view(name.data(), static_cast<std::size_t>(nul - name.begin()));
}

base::Bytes encode(const DriverInfo& info) {
  base::Bytes out;
  out.reserve(kDriverInfoSize);
  base::ByteWriter(out)
      .u32le(info.version)
      .u32le(info.size)
      .u32le(info.max_monitors)
      .u32le(info.monitors_in_use)
      .u32le(info.driver_level);
  return out;
}

base::Bytes encode(const MonitorKey& key) {
  base::Bytes out;
  out.reserve(kMonitorKeySize);
  base::ByteWriter(out).bytes(key.tag).u32le(key.width).u32le(key.height).u32le(key.number);
  return out;
}

// Five 4-byte fields, the 16-byte key and the 64-byte name make 100 bytes, and the physical size
// adds 4. The size field is written as given in both forms, so a caller choosing WithPhysicalSize
// must set it to 104; the default of 100 would be refused on decoding.
base::Bytes encode(const AddMonitorRequest& r, AddRequestForm form) {
  base::Bytes out;
  out.reserve(kAddRequestWithSizeSize);
  base::ByteWriter w(out);
  w.u32le(r.version).u32le(r.size).u32le(r.width).u32le(r.height).u32le(r.refresh_millihertz).bytes(encode(r.key));
  write_name(w, r.name);
  if (form == AddRequestForm::WithPhysicalSize) w.u16le(r.width_mm).u16le(r.height_mm);
  return out;
}

base::Bytes encode(const AddMonitorReply& r) {
  base::Bytes out;
  out.reserve(kAddReplySize);
  base::ByteWriter w(out);
  w.u32le(r.version).u32le(r.size).u32le(r.monitor_id);
  write_name(w, r.gdi_name);
  return out;
}

base::Bytes encode(const RemoveMonitorRequest& r) {
  base::Bytes out;
  out.reserve(kRemoveRequestSize);
  base::ByteWriter(out).u32le(r.version).u32le(r.size).u32le(r.monitor_id);
  return out;
}

Decoded<DriverInfo> decode_driver_info(base::ByteView bytes) {
  // The length comes before any field read, because LeFields does no bounds checking of its own.
  if (bytes.size() != kDriverInfoSize) return std::unexpected(length_error(bytes.size(), kDriverInfoSize));
  LeFields f(bytes);
  if (auto e = check_header(f, kDriverInfoSize)) return std::unexpected(*e);
  // Beyond the header nothing is constrained: slot counts and level are passed on as received.
  return DriverInfo{f.u32(0), f.u32(4), f.u32(8), f.u32(12), f.u32(16)};
}

// A key carries no version or size, and any tag is accepted, so length is the only possible error.
Decoded<MonitorKey> decode_monitor_key(base::ByteView bytes) {
  if (bytes.size() != kMonitorKeySize) return std::unexpected(length_error(bytes.size(), kMonitorKeySize));
  return LeFields(bytes).key(0);
}

Decoded<AddMonitorRequest> decode_add_monitor_request(base::ByteView bytes) {
  if (bytes.size() != kAddRequestSize && bytes.size() != kAddRequestWithSizeSize) {
    // Reports the nearest form that would not be shorter, or the long form when the input exceeds
    // both: 50 bytes expects 100, while 102 or 200 expects 104.
    return std::unexpected(
        length_error(bytes.size(), bytes.size() < kAddRequestSize ? kAddRequestSize : kAddRequestWithSizeSize));
  }
  LeFields f(bytes);
  // Compared with the actual length, so a 104-byte record claiming 100 is refused, and so is the
  // reverse.
  if (auto e = check_header(f, bytes.size())) return std::unexpected(*e);
  AddMonitorRequest r;
  r.version = f.u32(0);
  r.size = f.u32(4);
  r.width = f.u32(8);
  r.height = f.u32(12);
  r.refresh_millihertz = f.u32(16);
  r.key = f.key(20);
  r.name = f.name(36);
  if (bytes.size() == kAddRequestWithSizeSize) {
    r.width_mm = f.u16(100);
    r.height_mm = f.u16(102);
  }
  if (!physical_size_valid(r.width_mm, r.height_mm)) {
    // Width goes in the high half and height in the low: 5000 x 340 is reported as 0x13880154.
    return std::unexpected(range_error(RecordField::PhysicalSize, (std::uint32_t{r.width_mm} << 16) | r.height_mm));
  }
  if (r.width % 2 != 0 || r.width < kMinWidth || r.width > kMaxWidth) {
    return std::unexpected(range_error(RecordField::Width, r.width));
  }
  if (r.height % 2 != 0 || r.height < kMinHeight || r.height > kMaxHeight) {
    return std::unexpected(range_error(RecordField::Height, r.height));
  }
  if (r.refresh_millihertz < kMinRefreshMillihertz || r.refresh_millihertz > kMaxRefreshMillihertz) {
    return std::unexpected(range_error(RecordField::RefreshMillihertz, r.refresh_millihertz));
  }
  if (!name_until_nul(r.name)) return std::unexpected(RecordError{RecordError::Kind::NameUnterminated});
  return r;
}

Decoded<AddMonitorReply> decode_add_monitor_reply(base::ByteView bytes) {
  if (bytes.size() != kAddReplySize) return std::unexpected(length_error(bytes.size(), kAddReplySize));
  LeFields f(bytes);
  if (auto e = check_header(f, kAddReplySize)) return std::unexpected(*e);
  AddMonitorReply r{f.u32(0), f.u32(4), f.u32(8), f.name(12)};
  if (r.monitor_id == 0) return std::unexpected(RecordError{RecordError::Kind::ZeroId});
  // An all-zero name passes, as its first unit is already the NUL.
  if (!name_until_nul(r.gdi_name)) return std::unexpected(RecordError{RecordError::Kind::NameUnterminated});
  return r;
}

Decoded<RemoveMonitorRequest> decode_remove_monitor_request(base::ByteView bytes) {
  if (bytes.size() != kRemoveRequestSize) return std::unexpected(length_error(bytes.size(), kRemoveRequestSize));
  LeFields f(bytes);
  if (auto e = check_header(f, kRemoveRequestSize)) return std::unexpected(*e);
  // Id 0 is not rejected here, unlike in the add reply; the caller has to deal with it.
  return RemoveMonitorRequest{f.u32(0), f.u32(4), f.u32(8)};
}

std::expected<AddMonitorRequest, NtStatus> check_add_monitor(base::ByteView input, std::size_t output_length) {
  const std::size_t n = input.size();
  // Lengths 101 to 103 count as a truncated long form, hence too small rather than invalid.
  if (n < kAddRequestSize || (n > kAddRequestSize && n < kAddRequestWithSizeSize)) {
    return std::unexpected(STATUS_BUFFER_TOO_SMALL);
  }
  if (n > kAddRequestWithSizeSize) return std::unexpected(STATUS_INVALID_PARAMETER);
  // Tested before the record is decoded, so a short output buffer hides whatever is wrong with the
  // contents.
  if (output_length < kAddReplySize) return std::unexpected(STATUS_BUFFER_TOO_SMALL);
  auto request = decode_add_monitor_request(input);
  if (!request) return std::unexpected(STATUS_INVALID_PARAMETER);
  return *request;
}

std::expected<RemoveMonitorRequest, NtStatus> check_remove_monitor(base::ByteView input) {
  if (input.size() < kRemoveRequestSize) return std::unexpected(STATUS_BUFFER_TOO_SMALL);
  // Input longer than 12 bytes fails the decoder's exact length check and so ends as
  // STATUS_INVALID_PARAMETER, not as a buffer status.
  auto request = decode_remove_monitor_request(input);
  if (!request) return std::unexpected(STATUS_INVALID_PARAMETER);
  return *request;
}

NtStatus check_query_driver(std::size_t output_length) {
  return output_length < kDriverInfoSize ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

}  // namespace lumaro::idd
