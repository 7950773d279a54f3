/*
 * Pins the byte layout of the monitor-control records and the rules by which they are accepted or
 * refused, largely through literal offsets, sizes and codes. Requests start from one sample, are
 * encoded to bytes and then patched, cut or extended, so a refused row stays close to a good
 * request. The bytes go both to the decoders, which report a kind of fault with details, and to
 * the driver-side checks, which report an NTSTATUS. The last test ties those statuses to the Win32
 * codes the host sees. Tests share helpers but no state.
 */
#include "lumaro/idd/contract.h"

#include <gtest/gtest.h>

#include "lumaro/platform/device_io_sim.h"

namespace lumaro::idd {
namespace {

using base::Bytes;
using Kind = RecordError::Kind;

// Overwrites four existing bytes, lowest first: 102 written at offset 4 gives 0x66, 0, 0, 0. It
// never grows the buffer, so at + 4 must not exceed its size.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Version and size keep their defaults here. The key repeats the mode's 2560 x 1600, but the two
// are separate fields: patching the width at offset 8 leaves the key's copy at offset 24 alone.
AddMonitorRequest sample_request() {
  AddMonitorRequest r;
  r.width = 2560;
  r.height = 1600;
  r.refresh_millihertz = 120000;
  r.key = MonitorKey{{'L', 'M', 'P', '1'}, 2560, 1600, 2};
  const std::u16string name = u"KIVO Tab";
  std::copy(name.begin(), name.end(), r.name.begin());
  return r;
}

// The size goes into the record and also selects the form. Anything but kAddRequestSize selects
// the long form, so pass 100 or 104; tests that need another length cut or extend the result.
Bytes add_bytes(std::size_t size, std::uint16_t width_mm = 0, std::uint16_t height_mm = 0) {
  AddMonitorRequest r = sample_request();
  r.size = static_cast<std::uint32_t>(size);
  r.width_mm = width_mm;
  r.height_mm = height_mm;
  return encode(r, size == kAddRequestSize ? AddRequestForm::WithoutPhysicalSize : AddRequestForm::WithPhysicalSize);
}

TEST(ContractTest, InterfaceClassAndControlCodes) {
  EXPECT_EQ(to_string(kInterfaceClass), "{7C6F2A41-3B8E-4D52-9A1F-5E2C8B7D4A10}");
  EXPECT_EQ(IOCTL_QUERY_DRIVER, 0x226000u);
  EXPECT_EQ(IOCTL_ADD_MONITOR, 0x22E004u);
  EXPECT_EQ(IOCTL_REMOVE_MONITOR, 0x22E008u);
  // 0x0100FFFF and 0x01010000 are neighbours, which fixes the exact version where the physical
  // size starts to be accepted.
  EXPECT_FALSE(takes_physical_size(0x01000000));
  EXPECT_FALSE(takes_physical_size(0x0100FFFF));
  EXPECT_TRUE(takes_physical_size(0x01010000));
}

TEST(ContractTest, RecordsAreLittleEndianAtTheirOffsets) {
  const Bytes info = encode(DriverInfo{1, 20, 4, 3, 0x01010000});
  EXPECT_EQ(info, (Bytes{1, 0, 0, 0, 20, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1, 1}));

  // 300 is 0x012C and the height is 0x0102, so each value has two different bytes and a swapped
  // byte order would show.
  const Bytes add = add_bytes(kAddRequestWithSizeSize, 300, 0x0102);
  ASSERT_EQ(add.size(), 104u);
  EXPECT_EQ(add[4], 104);
  EXPECT_EQ(add[8], 0x00);  // 2560 = 0x0A00
  EXPECT_EQ(add[9], 0x0A);
  // Version, size, width, height and refresh take 4 bytes each, which puts the key at 20. Its 16
  // bytes put the name at 36, and 32 two-byte units put the physical size at 100.
  EXPECT_EQ((Bytes(add.begin() + 20, add.begin() + 24)), (Bytes{'L', 'M', 'P', '1'}));
  EXPECT_EQ(add[32], 2);    // key number
  EXPECT_EQ(add[36], 'K');  // name, UTF-16LE
  EXPECT_EQ(add[37], 0);
  EXPECT_EQ(add[36 + 2 * 8], 0);  // NUL after "KIVO Tab"
  EXPECT_EQ(add[100], 300 & 0xFF);
  EXPECT_EQ(add[101], 300 >> 8);
  EXPECT_EQ(add[102], 0x02);
  EXPECT_EQ(add[103], 0x01);

  EXPECT_EQ(encode(RemoveMonitorRequest{1, 12, 0xA0B0C0D0}), (Bytes{1, 0, 0, 0, 12, 0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0}));
  // 76 is three 4-byte fields plus the 64-byte name.
  EXPECT_EQ(encode(AddMonitorReply{1, 76, 7, {}}).size(), 76u);
}

TEST(ContractTest, RecordsRoundTrip) {
  const DriverInfo info{1, 20, 4, 2, 0x01010000};
  EXPECT_EQ(decode_driver_info(encode(info)), info);

  const MonitorKey key{{'L', 'M', 'P', '1'}, 1920, 1080, 3};
  EXPECT_EQ(decode_monitor_key(encode(key)), key);

  AddMonitorRequest small = sample_request();
  EXPECT_EQ(decode_add_monitor_request(encode(small, AddRequestForm::WithoutPhysicalSize)), small);
  AddMonitorRequest big = sample_request();
  // The whole record is compared after decoding, so size has to state the long form's 104 bytes.
  big.size = 104;
  big.width_mm = 250;
  big.height_mm = 160;
  EXPECT_EQ(decode_add_monitor_request(encode(big, AddRequestForm::WithPhysicalSize)), big);

  AddMonitorReply reply{1, 76, 0xFFFFFFFF, {}};
  EXPECT_EQ(decode_add_monitor_reply(encode(reply)), reply);
  EXPECT_EQ(decode_remove_monitor_request(encode(RemoveMonitorRequest{1, 12, 9})), (RemoveMonitorRequest{1, 12, 9}));
}

TEST(ContractTest, HundredByteAddReadsAsNoPhysicalSize) {
  AddMonitorRequest r = sample_request();
  r.width_mm = 300;  // not written in the short form
  r.height_mm = 200;
  auto decoded = decode_add_monitor_request(encode(r, AddRequestForm::WithoutPhysicalSize));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width_mm, 0);
  EXPECT_EQ(decoded->height_mm, 0);
}

// One row of the decoding table. The field is compared for every refused row, so leaving it at
// None asserts that a length, version, size or name fault points at no field.
struct AddCase {
  const char* what;
  Bytes bytes;
  std::optional<Kind> fault;  // nothing: accepted
  RecordField field = RecordField::None;
};

// Takes the buffer by value and returns the changed copy, so rows can share ok100 and calls can be
// nested to patch two fields.
Bytes with_u32(Bytes b, std::size_t at, std::uint32_t v) {
  put_u32(b, at, v);
  return b;
}
// Fills all 32 units, leaving no room for the NUL that a valid name must contain.
Bytes full_name(Bytes b) {
  for (std::size_t i = 0; i < kNameUnits; ++i) put_u16(b, 36 + 2 * i, 'x');
  return b;
}
Bytes empty_name(Bytes b) {
  for (std::size_t i = 0; i < kNameUnits; ++i) put_u16(b, 36 + 2 * i, 0);
  return b;
}

TEST(ContractTest, AddRequestDecodingChecksEveryRule) {
  const Bytes ok100 = add_bytes(100);
  const Bytes ok104 = add_bytes(104);
  // Limits are tested on both sides: width 640 passes and 638 fails, 7680 passes and 7682 fails.
  // Steps of two keep these values even, so the range is what refuses them; oddness has its own
  // rows. The 102 and 105-byte rows also patch the size field to match, yet must still fail on
  // Length. The row with both a bad physical size and width 1 fixes which fault is reported first.
  const std::vector<AddCase> cases = {
      {"100 bytes", ok100, std::nullopt},
      {"104 bytes, no physical size", ok104, std::nullopt},
      {"104 bytes, 1 x 1 mm", add_bytes(104, 1, 1), std::nullopt},
      {"104 bytes, 4095 x 4095 mm", add_bytes(104, 4095, 4095), std::nullopt},
      {"99 bytes", Bytes(ok100.begin(), ok100.end() - 1), Kind::Length},
      {"102 bytes", with_u32(Bytes(ok104.begin(), ok104.end() - 2), 4, 102), Kind::Length},
      {"105 bytes",
       with_u32(
           [&] {
             Bytes b = ok104;
             b.push_back(0);
             return b;
           }(),
           4, 105),
       Kind::Length},
      {"version 2", with_u32(ok100, 0, 2), Kind::Version},
      {"size 104 in 100 bytes", with_u32(ok100, 4, 104), Kind::Size},
      {"size 100 in 104 bytes", with_u32(ok104, 4, 100), Kind::Size},
      {"0 x 300 mm", add_bytes(104, 0, 300), Kind::Range, RecordField::PhysicalSize},
      {"4096 x 1 mm", add_bytes(104, 4096, 1), Kind::Range, RecordField::PhysicalSize},
      {"width 638", with_u32(ok100, 8, 638), Kind::Range, RecordField::Width},
      {"width 640", with_u32(ok100, 8, 640), std::nullopt},
      {"width 7680", with_u32(ok100, 8, 7680), std::nullopt},
      {"width 7682", with_u32(ok100, 8, 7682), Kind::Range, RecordField::Width},
      {"width odd", with_u32(ok100, 8, 1921), Kind::Range, RecordField::Width},
      {"height 478", with_u32(ok100, 12, 478), Kind::Range, RecordField::Height},
      {"height 4320", with_u32(ok100, 12, 4320), std::nullopt},
      {"height 4322", with_u32(ok100, 12, 4322), Kind::Range, RecordField::Height},
      {"height odd", with_u32(ok100, 12, 1081), Kind::Range, RecordField::Height},
      {"refresh 23999", with_u32(ok100, 16, 23999), Kind::Range, RecordField::RefreshMillihertz},
      {"refresh 24000", with_u32(ok100, 16, 24000), std::nullopt},
      {"refresh 240000", with_u32(ok100, 16, 240000), std::nullopt},
      {"refresh 240001", with_u32(ok100, 16, 240001), Kind::Range, RecordField::RefreshMillihertz},
      {"32 name units without NUL", full_name(ok100), Kind::NameUnterminated},
      {"empty name", empty_name(ok100), std::nullopt},
      {"physical size checked before mode", with_u32(add_bytes(104, 0, 5), 8, 1), Kind::Range,
       RecordField::PhysicalSize},
      {"odd key and tag are not checked", with_u32(with_u32(ok100, 20, 0), 32, 77), std::nullopt},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_add_monitor_request(c.bytes);
    if (!c.fault) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a decoded value.
      EXPECT_TRUE(decoded) << decoded.error().text();
    } else {
      // ASSERT leaves the test at once, because the next lines read error(), which exists only
      // after a refusal.
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind, *c.fault);
      EXPECT_EQ(decoded.error().field, c.field);
    }
  }
}

TEST(ContractTest, RepliesAndRemovalRejectOffContractBytes) {
  const Bytes info = encode(DriverInfo{});
  const Bytes reply = encode(AddMonitorReply{1, 76, 5, {}});
  const Bytes remove = encode(RemoveMonitorRequest{1, 12, 5});
  // Decoded<int> stands in for the different record types, so results from four decoders fit in
  // one table.
  struct Case {
    const char* what;
    Decoded<int> result;
    RecordError expected;
  };
  // Replaces a decoded record with 0 but passes the whole error on, numbers included, so that rows
  // can compare it exactly.
  auto kind_of = [](auto decoded) -> Decoded<int> {
    if (decoded) return 0;
    return std::unexpected(decoded.error());
  };
  Bytes unterminated = reply;
  // The reply's name starts at 12, after version, size and monitor id.
  for (std::size_t i = 0; i < kNameUnits; ++i) put_u16(unterminated, 12 + 2 * i, 'A');
  // In Length, Version and Size errors the two numbers are the value found and the value required:
  // 19 bytes against 20, or version 2 against 1. ZeroId and NameUnterminated leave them at their
  // defaults.
  const std::vector<Case> cases = {
      {"info 19 bytes", kind_of(decode_driver_info(base::ByteView(info).first(19))), {Kind::Length, 19, 20}},
      {"info 21 bytes",
       kind_of(decode_driver_info([&] {
         Bytes b = info;
         b.push_back(0);
         return b;
       }())),
       {Kind::Length, 21, 20}},
      {"info version 2", kind_of(decode_driver_info(with_u32(info, 0, 2))), {Kind::Version, 2, 1}},
      {"info size 24", kind_of(decode_driver_info(with_u32(info, 4, 24))), {Kind::Size, 24, 20}},
      {"reply 75 bytes", kind_of(decode_add_monitor_reply(base::ByteView(reply).first(75))), {Kind::Length, 75, 76}},
      {"reply 0 bytes", kind_of(decode_add_monitor_reply({})), {Kind::Length, 0, 76}},
      {"reply version 0", kind_of(decode_add_monitor_reply(with_u32(reply, 0, 0))), {Kind::Version, 0, 1}},
      {"reply size 80", kind_of(decode_add_monitor_reply(with_u32(reply, 4, 80))), {Kind::Size, 80, 76}},
      {"reply id 0", kind_of(decode_add_monitor_reply(with_u32(reply, 8, 0))), {Kind::ZeroId}},
      {"reply name unterminated", kind_of(decode_add_monitor_reply(unterminated)), {Kind::NameUnterminated}},
      {"remove 11 bytes",
       kind_of(decode_remove_monitor_request(base::ByteView(remove).first(11))),
       {Kind::Length, 11, 12}},
      {"remove 13 bytes",
       kind_of(decode_remove_monitor_request([&] {
         Bytes b = remove;
         b.push_back(0);
         return b;
       }())),
       {Kind::Length, 13, 12}},
      {"remove version 3", kind_of(decode_remove_monitor_request(with_u32(remove, 0, 3))), {Kind::Version, 3, 1}},
      {"remove size 16", kind_of(decode_remove_monitor_request(with_u32(remove, 4, 16))), {Kind::Size, 16, 12}},
      {"key 15 bytes", kind_of(decode_monitor_key(Bytes(15))), {Kind::Length, 15, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), c.expected);
    EXPECT_FALSE(c.result.error().text().empty());
  }
  EXPECT_TRUE(decode_remove_monitor_request(with_u32(remove, 8, 0)));  // id 0 is the driver's to refuse
}

TEST(ContractTest, DriverChecksGiveTheContractsStatuses) {
  struct Case {
    const char* what;
    Bytes input;
    std::size_t output;
    NtStatus status;  // STATUS_SUCCESS: accepted
  };
  const Bytes ok104 = add_bytes(104);
  // Status depends on which way the length is wrong: 99 and 102 bytes are too small, while 105 is
  // an invalid parameter. The 105-byte row with a 10-byte output shows that an overlong input is
  // reported ahead of a short output.
  const std::vector<Case> cases = {
      {"no input", {}, 76, STATUS_BUFFER_TOO_SMALL},
      {"99 bytes", Bytes(99), 76, STATUS_BUFFER_TOO_SMALL},
      {"102 bytes", Bytes(ok104.begin(), ok104.end() - 2), 76, STATUS_BUFFER_TOO_SMALL},
      {"105 bytes",
       [&] {
         Bytes b = ok104;
         b.push_back(0);
         return b;
       }(),
       76, STATUS_INVALID_PARAMETER},
      {"105 bytes with a short output",
       [&] {
         Bytes b = ok104;
         b.push_back(0);
         return b;
       }(),
       10, STATUS_INVALID_PARAMETER},
      {"75-byte output", add_bytes(100), 75, STATUS_BUFFER_TOO_SMALL},
      {"100 bytes", add_bytes(100), 76, STATUS_SUCCESS},
      {"104 bytes 0 x 0 mm", ok104, 76, STATUS_SUCCESS},
      {"104 bytes 0 x 300 mm", add_bytes(104, 0, 300), 76, STATUS_INVALID_PARAMETER},
      {"bad version", with_u32(add_bytes(100), 0, 2), 200, STATUS_INVALID_PARAMETER},
      {"32-unit name", full_name(add_bytes(100)), 76, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_add_monitor(c.input, c.output);
    // error() is read only on the refused branch; an accepted request is mapped to STATUS_SUCCESS
    // so that both outcomes compare with one column.
    EXPECT_EQ(checked ? STATUS_SUCCESS : checked.error(), c.status);
  }

  const Bytes remove = encode(RemoveMonitorRequest{1, 12, 4});
  EXPECT_EQ(check_remove_monitor(base::ByteView(remove).first(11)).error(), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(check_remove_monitor({}).error(), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(check_remove_monitor([&] {
              Bytes b = remove;
              b.push_back(0);
              return b;
            }())
                .error(),
            STATUS_INVALID_PARAMETER);
  // The buffer has the right 12 bytes but its size field says 13, so this is an invalid parameter
  // and not a short buffer.
  EXPECT_EQ(check_remove_monitor(with_u32(remove, 4, 13)).error(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(check_remove_monitor(remove)->monitor_id, 4u);

  // The query has a minimum output size, not an exact one: 20 bytes suffice and 4096 are accepted
  // too.
  EXPECT_EQ(check_query_driver(19), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(check_query_driver(20), STATUS_SUCCESS);
  EXPECT_EQ(check_query_driver(4096), STATUS_SUCCESS);
}

TEST(ContractTest, StatusesReachTheHostAsTheirWin32Codes) {
  for (const StatusMeaning& s : kDriverStatuses) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(nt_success(s.status));
    // An entry without a Win32 code is only checked for being a failure status.
    if (s.win32_code) {
      EXPECT_EQ(platform::win32::win32_error_from_nt_status(s.status), *s.win32_code);
    }
  }
}

}  // namespace
}  // namespace lumaro::idd
