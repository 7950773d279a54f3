/*
 * Runs IddConnection and its requests against a simulated device layer with a fake driver behind
 * it, and checks DriverError's texts on their own. The fixture registers one interface of the
 * driver's class; a test then scripts a failure or a reply, makes the call and compares the error
 * or what the fake recorded. Connections close at the end of their scope, which some tests use to
 * watch monitors depart. The time-out test at the end instead talks to a thread on a Unix socket
 * that accepts requests and stays silent.
 */
#include "lumaro/virtual_display/idd_connection.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstring>
#include <thread>

#include "lumaro/idd/fake_idd_device.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/device_io_root.h"
#include "lumaro/platform/device_io_sim.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::virtual_display {

namespace dio = platform::device_io;
namespace {

using dio::sim::SimDeviceIo;
using dio::sim::SimOp;
using idd::fake::FakeIddDevice;

const std::u16string kPath = u"\\\\?\\ROOT#DISPLAY#0000#{7c6f2a41-3b8e-4d52-9a1f-5e2c8b7d4a10}";

// Converts the GUID as the client does; the client's own helper is local to its source file and
// cannot be called from here.
platform::win32::Guid driver_class() {
  const idd::Guid& g = idd::kInterfaceClass;
  return {g.data1, g.data2, g.data3, g.data4};
}

// Each test starts with one present interface and no open connection. index_ identifies that
// interface for the tests that hide it or deny access to it.
class IddConnectionTest : public testing::Test {
 protected:
  IddConnectionTest() { index_ = io_->add_interface(driver_class(), kPath, driver_); }

  // Aborts when the driver does not open, because IddConnection has no default constructor and so
  // there is nothing to return.
  IddConnection open() {
    OpenOutcome outcome = open_idd(io_);
    // The Opened left in the variant holds a zero handle after the move, so its destruction closes
    // nothing.
    if (auto* opened = std::get_if<Opened>(&outcome)) return std::move(opened->connection);
    ADD_FAILURE() << "the driver did not open";
    std::abort();
  }

  // Accepts Failed alone. Opened and NotInstalled both fail the test and give an empty text.
  std::string open_failure() {
    OpenOutcome outcome = open_idd(io_);
    if (auto* failed = std::get_if<Failed>(&outcome)) return failed->text;
    ADD_FAILURE() << "open did not fail";
    return {};
  }

  // The input bytes of the last add the driver saw.
  base::Bytes last_add() const {
    const auto requests = driver_->requests();
    // Searched from the back, since an add is preceded by a version query and a test may have sent
    // several adds. Without any add the result is empty.
    for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
      if (r->code == idd::IOCTL_ADD_MONITOR) return r->input;
    }
    return {};
  }

  // Shared with every connection that is opened, so a test can script failures and count handles
  // while a connection is using the same object.
  std::shared_ptr<SimDeviceIo> io_ = std::make_shared<SimDeviceIo>();
  std::shared_ptr<FakeIddDevice> driver_ = std::make_shared<FakeIddDevice>();
  std::size_t index_ = 0;
};

// Adds a 1920 x 1080 monitor at 60 Hz, given as 60000 millihertz. The size is fixed, so number
// alone makes the keys differ, and a second add under the same key is refused while the first
// monitor exists.
std::expected<std::uint32_t, DriverError> add(const IddConnection& c, std::string_view name = "KIVO",
                                              std::uint32_t number = 1, std::optional<PhysicalSize> mm = std::nullopt) {
  return idd_add_monitor(c, name, 1920, 1080, 60000, number, mm);
}

// The limits 4, 31 and 4095 and the version 1 are written out, so a change of the contract's
// constants shows up here. The NoAnswer texts are checked in the time-out test at the end.
TEST(DriverErrorTest, TextsOfEveryForm) {
  const std::vector<std::pair<DriverError, std::string>> cases = {
      {DriverError::refused(87), "the driver refused the request as invalid"},
      {DriverError::refused(122), "the driver found a buffer too small"},
      {DriverError::refused(1450), "the driver already has 4 monitors (or is out of memory)"},
      {DriverError::refused(1168), "the driver has no such monitor"},
      {DriverError::refused(183),
       "a virtual monitor for this client already exists (another lumaro-cast may be running)"},
      {DriverError::refused(0x800700B7),
       "a virtual monitor for this client already exists (another lumaro-cast may be running)"},
      {DriverError::refused(21), "the driver's display adapter is not ready yet"},
      {DriverError::refused(1), "the driver does not know this request (an older driver?)"},
      {DriverError::refused(6), "the driver failed with Win32 error 6"},
      {DriverError::refused(0x80070005), "the driver failed with Win32 error 5"},
      {DriverError::refused(0x887A0004), "the driver failed with Win32 error 2289696772"},
      {DriverError::name_too_long(32), "the monitor name is 32 UTF-16 units long; at most 31 fit"},
      {DriverError::name_has_nul(), "the monitor name contains a NUL character"},
      {DriverError::physical_size(0, 300), "a physical size of 0 x 300 mm is outside 1 to 4095 mm"},
      {DriverError::bad_reply(BadReply::Fault::Length, 75, 76),
       "unexpected reply from the driver: the driver wrote 75 bytes instead of 76"},
      {DriverError::bad_reply(BadReply::Fault::Version, 2),
       "unexpected reply from the driver: the driver answered with contract version 2; this host speaks version 1"},
      {DriverError::bad_reply(BadReply::Fault::Size, 24),
       "unexpected reply from the driver: the driver's reply says it is 24 bytes long"},
      {DriverError::bad_reply(BadReply::Fault::ZeroId),
       "unexpected reply from the driver: the driver returned monitor id 0"},
      {DriverError::bad_reply(BadReply::Fault::NameUnterminated),
       "unexpected reply from the driver: the driver's GDI device name has no terminating NUL"},
      {DriverError::message("the pipe is gone"), "the pipe is gone"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  // The wrapped code 0x800700B7 has to end as the plain kind with code 0, with nothing left of the
  // form it arrived in.
  EXPECT_EQ(DriverError::refused(0x800700B7), DriverError(Refused{RefusalKind::AlreadyExists, 0}));
  // A DriverError can be passed to fmt directly and gives the same words as text().
  EXPECT_EQ(fmt::format("{}", DriverError::refused(21)), "the driver's display adapter is not ready yet");
}

TEST_F(IddConnectionTest, NotInstalledWhenNoInterfaceIsPresent) {
  // The interface stays registered but is no longer present, and the client asks for present
  // interfaces only.
  io_->set_present(index_, false);
  io_->add_interface(platform::win32::Guid{1, 2, 3, {}}, u"\\\\?\\other", driver_);  // another class
  // A computer with no device interfaces at all answers the same.
  for (auto io : {std::shared_ptr<platform::device_io::DeviceIo>(io_), std::shared_ptr<platform::device_io::DeviceIo>()}) {
    OpenOutcome outcome = open_idd(io);
    ASSERT_TRUE(std::holds_alternative<NotInstalled>(outcome));
    EXPECT_EQ(std::get<NotInstalled>(outcome).text,
              "no device offers the driver's interface; it is not installed or its device is disabled");
  }
}

// Failures of the size call and of the list call share one sentence and differ in the code.
// Neither is retried: the scripted failure is used up by one call, so a second attempt would have
// opened the driver.
TEST_F(IddConnectionTest, ListingFailures) {
  io_->fail(SimOp::ListSize, dio::CR_OUT_OF_MEMORY);
  EXPECT_EQ(open_failure(), "cannot list the driver's device interfaces (CONFIGRET 2)");
  io_->fail(SimOp::List, 13);
  EXPECT_EQ(open_failure(), "cannot list the driver's device interfaces (CONFIGRET 13)");
  // Three lists that do not fit use up all the attempts. With two, below, the third attempt still
  // succeeds.
  io_->fail(SimOp::List, dio::CR_BUFFER_SMALL, 3);
  EXPECT_EQ(open_failure(), "the driver's device interfaces kept changing while they were listed");
  io_->fail(SimOp::List, dio::CR_BUFFER_SMALL, 2);
  EXPECT_TRUE(std::holds_alternative<Opened>(open_idd(io_)));  // the third listing fits
}

// The system's message appears without its closing full stop, and the hint in brackets is added
// for access denied but not for the sharing violation.
TEST_F(IddConnectionTest, OpenFailuresNameThePathAndTheSystemsMessage) {
  io_->fail(SimOp::CreateFile, platform::win32::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(open_failure(),
            "cannot open the driver at \\\\?\\ROOT#DISPLAY#0000#{7c6f2a41-3b8e-4d52-9a1f-5e2c8b7d4a10}: The process "
            "cannot access the file because it is being used by another process");
  io_->set_access_denied(index_, true);
  EXPECT_EQ(open_failure(),
            "cannot open the driver at \\\\?\\ROOT#DISPLAY#0000#{7c6f2a41-3b8e-4d52-9a1f-5e2c8b7d4a10}: Access is "
            "denied (access denied: the device admits the signed-in desktop user, SYSTEM and administrators only)");
  // An open that failed must not leave a handle behind.
  EXPECT_EQ(io_->open_handle_count(), 0u);
}

TEST_F(IddConnectionTest, OpensTheFirstPathAndClosesWhenDropped) {
  // A second interface of the same class, registered after the fixture's, must be left alone.
  io_->add_interface(driver_class(), u"\\\\?\\second", std::make_shared<FakeIddDevice>());
  {
    IddConnection c = open();
    EXPECT_EQ(c.path(), kPath);
    EXPECT_EQ(driver_->open_files(), 1u);
    IddConnection moved = std::move(c);  // the moved-from connection closes nothing
    // Two connection objects are alive here, but they hold one handle between them.
    EXPECT_EQ(io_->open_handle_count(), 1u);
  }
  // Both objects are gone now. The moved-from one was destroyed last and had a zero handle, so the
  // handle was closed just once.
  EXPECT_EQ(io_->open_handle_count(), 0u);
  EXPECT_EQ(driver_->open_files(), 0u);
}

TEST_F(IddConnectionTest, QueryVersionHandsOnTheLimits) {
  IddConnection c = open();
  // One monitor is added first, so that monitors_in_use has a value other than 0 to hand on.
  ASSERT_TRUE(add(c));
  auto info = idd_query_version(c);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->max_monitors, 4u);
  EXPECT_EQ(info->monitors_in_use, 1u);
  // The level the fake reports unless a test changes it. It is one that takes physical sizes,
  // which the long-form test below relies on.
  EXPECT_EQ(info->driver_level, 0x01010000u);
}

TEST_F(IddConnectionTest, QueryVersionRejectsOffContractReplies) {
  IddConnection c = open();
  base::Bytes info = idd::encode(idd::DriverInfo{});
  // Copies the valid record and changes one byte. Offset 0 is the low byte of the contract version
  // and offset 4 the low byte of the record's size.
  auto with = [&](std::size_t at, std::uint8_t v) {
    base::Bytes b = info;
    b[at] = v;
    return b;
  };
  // information is the byte count the driver claims, kept apart from the bytes so that the two can
  // disagree. A claim of 64 is turned down by decode_reply() before decoding; 19 and 0 reach the
  // decoder and fail on their length.
  struct Case {
    base::Bytes bytes;
    std::uint32_t information;
    std::string text;
  };
  const std::vector<Case> cases = {
      {info, 19, "unexpected reply from the driver: the driver wrote 19 bytes instead of 20"},
      {info, 0, "unexpected reply from the driver: the driver wrote 0 bytes instead of 20"},
      {info, 64, "unexpected reply from the driver: the driver wrote 64 bytes instead of 20"},
      {with(0, 2), 20,
       "unexpected reply from the driver: the driver answered with contract version 2; this host speaks version 1"},
      {with(4, 24), 20, "unexpected reply from the driver: the driver's reply says it is 24 bytes long"},
  };
  for (const Case& k : cases) {
    driver_->reply_next(idd::IOCTL_QUERY_DRIVER, k.bytes, k.information);
    auto result = idd_query_version(c);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), k.text);
  }
  // The fake fails with an NTSTATUS, which reaches the client as Win32 code 21.
  driver_->fail_next(idd::IOCTL_QUERY_DRIVER, idd::STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(idd_query_version(c).error(), DriverError::refused(21));
  EXPECT_TRUE(idd_query_version(c));  // still usable
}

// Decodes the bytes the driver received and compares them field by field with the arguments, so an
// argument written to the wrong place shows up.
TEST_F(IddConnectionTest, AddSendsTheLongFormWithThePhysicalSize) {
  IddConnection c = open();
  auto id = idd_add_monitor(c, "KIVO Tab", 2560, 1600, 120000, 3, PhysicalSize{250, 160});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_NE(*id, 0u);
  auto sent = idd::decode_add_monitor_request(last_add());
  ASSERT_TRUE(sent);
  // Four bytes more than the short form's 100, for the two millimetre values.
  EXPECT_EQ(sent->size, 104u);
  EXPECT_EQ(sent->width, 2560u);
  EXPECT_EQ(sent->height, 1600u);
  EXPECT_EQ(sent->refresh_millihertz, 120000u);
  // The four letters come from the request's defaults; idd_add_monitor sets only the size and the
  // number of the key.
  EXPECT_EQ(sent->key, (idd::MonitorKey{{'L', 'M', 'P', '1'}, 2560, 1600, 3}));
  EXPECT_EQ(idd::name_until_nul(sent->name), u"KIVO Tab");
  EXPECT_EQ(sent->width_mm, 250);
  EXPECT_EQ(sent->height_mm, 160);
  ASSERT_EQ(driver_->monitors().size(), 1u);
  EXPECT_EQ(driver_->monitors()[0].id, *id);

  ASSERT_TRUE(add(c, "", 2));  // without a physical size the long form carries 0 x 0
  sent = idd::decode_add_monitor_request(last_add());
  EXPECT_EQ(sent->size, 104u);
  EXPECT_EQ(sent->width_mm, 0);
}

TEST_F(IddConnectionTest, AnOlderDriverGetsTheShortFormWithoutThePhysicalSize) {
  // A level below the one that takes sizes. The add below passes a physical size all the same and
  // must succeed without it.
  driver_->set_driver_level(0x01000000);
  IddConnection c = open();
  ASSERT_TRUE(add(c, "KIVO", 1, PhysicalSize{300, 200}));
  EXPECT_EQ(last_add().size(), 100u);
  EXPECT_EQ(idd::decode_add_monitor_request(last_add())->size, 100u);
}

TEST_F(IddConnectionTest, KeyNumbers) {
  IddConnection c = open();
  // The three numbers are written unchanged, and since their keys differ the three monitors can
  // exist side by side.
  for (auto [number, key] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {2, 2}, {7, 7}}) {
    ASSERT_TRUE(add(c, "KIVO", number));
    EXPECT_EQ(idd::decode_add_monitor_request(last_add())->key.number, key) << number;
  }
  // 1 is written as 0 too, so it collides with the monitor numbered 0.
  EXPECT_EQ(add(c, "KIVO", 1).error(), DriverError::refused(183));
}

TEST_F(IddConnectionTest, RequestsThatCannotBeBuiltAskTheDriverNothing) {
  IddConnection c = open();
  // The emoji is one character and four bytes of UTF-8 but a surrogate pair in UTF-16, so 31
  // characters come to 32 units.
  const std::string astral_30 = std::string(30, 'a') + "\xF0\x9F\x98\x80";  // 30 + 2 units
  struct Case {
    std::string name;
    std::optional<PhysicalSize> mm;
    std::string text;
  };
  // The name with a NUL is built with its length of 5, as the constructor without a length would
  // stop at the NUL. The last case has a bad name and a bad size; its text shows that the size is
  // checked first.
  const std::vector<Case> cases = {
      {std::string(32, 'x'), std::nullopt, "the monitor name is 32 UTF-16 units long; at most 31 fit"},
      {astral_30, std::nullopt, "the monitor name is 32 UTF-16 units long; at most 31 fit"},
      {std::string("KI\0VO", 5), std::nullopt, "the monitor name contains a NUL character"},
      {"KIVO", PhysicalSize{0, 300}, "a physical size of 0 x 300 mm is outside 1 to 4095 mm"},
      {"KIVO", PhysicalSize{4096, 300}, "a physical size of 4096 x 300 mm is outside 1 to 4095 mm"},
      {std::string(40, 'x'), PhysicalSize{300, 0}, "a physical size of 300 x 0 mm is outside 1 to 4095 mm"},
  };
  for (const Case& k : cases) {
    auto result = add(c, k.name, 1, k.mm);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), k.text);
  }
  // Even the version query is absent, because the checks run before it.
  EXPECT_TRUE(driver_->requests().empty());

  // The limits themselves are accepted: 31 units leave one for the NUL, and 4095 and 1 are the two
  // ends of the range.
  ASSERT_TRUE(add(c, std::string(31, 'x'), 1, PhysicalSize{4095, 1}));
  EXPECT_EQ(idd::name_until_nul(idd::decode_add_monitor_request(last_add())->name)->size(), 31u);
}

// The fake fails with NTSTATUS values, and the client sees the Win32 codes they are translated to:
// STATUS_FILE_CLOSED comes back as 6 and 0xC0000001 as 31.
TEST_F(IddConnectionTest, AddReportsTheDriversRefusals) {
  IddConnection c = open();
  struct Case {
    std::uint32_t code;  // the control code to fail
    idd::NtStatus status;
    std::string text;
  };
  // The first case fails the version query that comes before the add. The others let the query
  // through and fail the add itself.
  const std::vector<Case> cases = {
      {idd::IOCTL_QUERY_DRIVER, idd::STATUS_DEVICE_NOT_READY, "the driver's display adapter is not ready yet"},
      {idd::IOCTL_ADD_MONITOR, idd::STATUS_INVALID_PARAMETER, "the driver refused the request as invalid"},
      {idd::IOCTL_ADD_MONITOR, idd::STATUS_INVALID_DEVICE_REQUEST,
       "the driver does not know this request (an older driver?)"},
      {idd::IOCTL_ADD_MONITOR, idd::STATUS_FILE_CLOSED, "the driver failed with Win32 error 6"},
      {idd::IOCTL_ADD_MONITOR, 0xC0000001, "the driver failed with Win32 error 31"},
  };
  for (const Case& k : cases) {
    driver_->fail_next(k.code, k.status);
    auto result = add(c);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), k.text);
  }
  // No refused add may leave a monitor behind.
  EXPECT_TRUE(driver_->monitors().empty());

  // A failed query sends no add.
  driver_->fail_next(idd::IOCTL_QUERY_DRIVER, idd::STATUS_BUFFER_TOO_SMALL);
  const std::size_t before = driver_->requests().size();
  EXPECT_EQ(add(c).error(), DriverError::refused(122));
  // Exactly one more request was recorded: the query that failed, with no add after it.
  EXPECT_EQ(driver_->requests().size(), before + 1);

  // This failure comes from the device layer and not from the fake driver, and it carries the code
  // in its wrapped form. It meets the add's first control call, the version query.
  io_->fail(SimOp::DeviceIoControl, 0x800700B7);
  EXPECT_EQ(add(c).error().text(),
            "a virtual monitor for this client already exists (another lumaro-cast may be running)");

  // Unlike the scripted failures, this state lasts until it is set back, after which the same
  // connection can add again.
  driver_->set_adapter_ready(false);
  EXPECT_EQ(add(c).error(), DriverError::refused(21));
  driver_->set_adapter_ready(true);
  EXPECT_TRUE(add(c));  // the connection stays usable
}

TEST_F(IddConnectionTest, AFifthMonitorFindsNoSlot) {
  IddConnection c = open();
  // Numbers 2 to 5 give four different keys, so the add of 6 can fail only for want of a slot and
  // not as a duplicate.
  for (std::uint32_t n = 2; n <= 5; ++n) ASSERT_TRUE(add(c, "KIVO", n));
  EXPECT_EQ(add(c, "KIVO", 6).error().text(), "the driver already has 4 monitors (or is out of memory)");
  EXPECT_EQ(driver_->monitors().size(), 4u);
}

TEST_F(IddConnectionTest, AddRejectsOffContractReplies) {
  IddConnection c = open();
  // A valid reply to start from: version 1, size 76, monitor id 9 and an empty device name.
  const base::Bytes reply = idd::encode(idd::AddMonitorReply{1, 76, 9, {}});
  // Writes v in little-endian order over one 32-bit field: offset 0 is the version, 4 the size and
  // 8 the monitor id.
  auto with_u32 = [&](std::size_t at, std::uint32_t v) {
    base::Bytes b = reply;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  base::Bytes unterminated = reply;
  // The name fills bytes 12 to 75, which is 32 UTF-16 units. Setting the low byte of each one
  // leaves no unit that is NUL.
  for (std::size_t i = 12; i < 76; i += 2) unterminated[i] = 'A';
  struct Case {
    base::Bytes bytes;
    std::uint32_t information;
    std::string fault;
  };
  // Each case breaks one thing, so its text can come from one check only. The claim of 77 bytes is
  // one more than the client's buffer holds and is turned down before decoding.
  const std::vector<Case> cases = {
      {reply, 75, "the driver wrote 75 bytes instead of 76"},
      {reply, 77, "the driver wrote 77 bytes instead of 76"},
      {with_u32(0, 3), 76, "the driver answered with contract version 3; this host speaks version 1"},
      {with_u32(4, 72), 76, "the driver's reply says it is 72 bytes long"},
      {with_u32(8, 0), 76, "the driver returned monitor id 0"},
      {unterminated, 76, "the driver's GDI device name has no terminating NUL"},
  };
  for (const Case& k : cases) {
    driver_->reply_next(idd::IOCTL_ADD_MONITOR, k.bytes, k.information);
    auto result = add(c);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unexpected reply from the driver: " + k.fault);
  }
  // The unchanged reply is accepted, so the rejections above came from what each case altered. The
  // id handed back is the 9 in the reply.
  driver_->reply_next(idd::IOCTL_ADD_MONITOR, reply, 76);
  EXPECT_EQ(add(c), 9u);
}

TEST_F(IddConnectionTest, RemoveMonitor) {
  IddConnection c = open();
  auto id = add(c);
  ASSERT_TRUE(id);
  // The client does not check the id, not even 0; the request is sent and the refusal is the
  // driver's.
  EXPECT_EQ(idd_remove_monitor(c, 0).error().text(), "the driver has no such monitor");
  EXPECT_EQ(idd_remove_monitor(c, *id + 1).error(), DriverError::refused(1168));
  ASSERT_TRUE(idd_remove_monitor(c, *id));
  EXPECT_TRUE(driver_->monitors().empty());
  // A second removal finds nothing. It is still recorded, so it is the request that the lines
  // below decode.
  EXPECT_EQ(idd_remove_monitor(c, *id).error(), DriverError::refused(1168));

  auto removal = idd::decode_remove_monitor_request(driver_->requests().back().input);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->monitor_id, *id);
  // A removal passes an empty output buffer, since it expects no reply.
  EXPECT_EQ(driver_->requests().back().output_length, 0u);

  // The driver reports success but claims 4 bytes were written, where the contract allows none.
  driver_->reply_next(idd::IOCTL_REMOVE_MONITOR, {}, 4);
  EXPECT_EQ(idd_remove_monitor(c, 5).error().text(),
            "unexpected reply from the driver: the driver wrote 4 bytes instead of 0");
}

// Both connections reach the same fake driver through handles of their own. A monitor belongs to
// the handle that added it, so b is told there is no such monitor and a can still remove it.
TEST_F(IddConnectionTest, AnotherHandlesMonitorIsNotFound) {
  IddConnection a = open();
  IddConnection b = open();
  auto id = add(a);
  ASSERT_TRUE(id);
  EXPECT_EQ(idd_remove_monitor(b, *id).error(), DriverError::refused(1168));
  EXPECT_TRUE(idd_remove_monitor(a, *id));
}

TEST_F(IddConnectionTest, MonitorsDepartWhenTheirHandleCloses) {
  IddConnection keeper = open();
  // The numbers 4, 2 and 3 differ because keys must not collide between handles either.
  ASSERT_TRUE(add(keeper, "kept", 4));
  {
    IddConnection c = open();
    ASSERT_TRUE(add(c, "a", 2));
    ASSERT_TRUE(add(c, "b", 3));
    // The count covers all handles: one monitor of keeper and two of c.
    EXPECT_EQ(idd_query_version(keeper)->monitors_in_use, 3u);
  }
  // Closing c took its two monitors away without any remove request; keeper's stays.
  EXPECT_EQ(driver_->departures(), 2u);
  ASSERT_EQ(driver_->monitors().size(), 1u);
  EXPECT_EQ(idd::name_until_nul(driver_->monitors()[0].request.name), u"kept");
  EXPECT_EQ(idd_query_version(keeper)->monitors_in_use, 1u);
}

TEST_F(IddConnectionTest, AFailedDepartureStillCountsUntilARetrySucceeds) {
  IddConnection keeper = open();
  {
    IddConnection c = open();
    ASSERT_TRUE(add(c, "a", 2));
    driver_->fail_departures(2);  // at clean-up and at the next request's retry
  }
  // The first scripted failure met the clean-up when c closed, and the second the retry that
  // precedes this query. The monitor is therefore still counted, although its handle is gone.
  EXPECT_EQ(idd_query_version(keeper)->monitors_in_use, 1u);
  // The id is read from the fake before the request is sent, while the monitor is still listed.
  // The retry ahead of the request then removes it, so the removal finds nothing and gets 1168.
  EXPECT_EQ(idd_remove_monitor(keeper, driver_->monitors().at(0).id).error(), DriverError::refused(1168));
  EXPECT_TRUE(driver_->monitors().empty());  // the retry before that request succeeded
  EXPECT_EQ(idd_query_version(keeper)->monitors_in_use, 0u);
}


// --- A driver program that takes requests and never answers --------------------------------------

namespace silent {

// Listens on the root's driver socket; answers each open when `answer_opens` is set, then reads
// and never replies.
class SilentDriver {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns.
  SilentDriver(const std::string& root, bool answer_opens) : answer_opens_(answer_opens) {
    listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root + "/" + dio::sim::kRootSocket;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{listener_.get(), POLLIN, 0};
        // Waits 20 ms at a time, so that the loop soon sees a stop request. A blocking accept
        // would hold up the join in the jthread's destructor for as long as nobody connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        base::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer.valid()) continue;
        // Reads the open message and answers with four zero bytes, which the client takes as a
        // successful open. The silence then begins with the first control request.
        if (answer_opens_) {
          std::array<std::uint8_t, 512> open{};
          (void)::recv(peer.get(), open.data(), open.size(), 0);
          const std::array<std::uint8_t, 4> opened{};
          (void)::send(peer.get(), opened.data(), opened.size(), MSG_NOSIGNAL);
        }
        // Dropping the peer would close the socket, and the client would meet a broken connection
        // in place of a time-out.
        peers_.push_back(std::move(peer));  // kept open, never answered
      }
    });
  }

 private:
  bool answer_opens_;
  base::UniqueFd listener_;
  std::vector<base::UniqueFd> peers_;  // the thread's
  // Declared last and so destroyed first: the thread is stopped and joined while the listener and
  // the peers it uses still exist.
  std::jthread thread_;
};

}  // namespace silent

TEST(IddConnectionTimeout, ADriverThatTakesARequestAndNeverAnswersGivesNoAnswerInTime) {
  const test_support::TempFolder root("lm-idd-silent");
  silent::SilentDriver driver(root.path().string(), true);
  auto io = dio::sim::root_device_io(root.path().string(), driver_class(), kPath, "/nonexistent");
  // 300 ms keeps the test short. Rounded up to whole seconds, it is the 1 in the errors below.
  OpenOutcome outcome = open_idd(io, std::chrono::milliseconds(300));
  // Points into outcome, which therefore has to stay alive and unchanged while opened is used.
  auto* opened = std::get_if<Opened>(&outcome);
  ASSERT_NE(opened, nullptr);
  const auto asked = std::chrono::steady_clock::now();
  auto info = idd_query_version(opened->connection);
  // A wide bound: it shows that the call came back by itself, without depending on the exact 300
  // ms on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  ASSERT_FALSE(info.has_value());
  // The request that timed out reports itself, with earlier unset; only the calls after it name an
  // earlier request.
  EXPECT_EQ(info.error(), DriverError::no_answer(1));
  EXPECT_EQ(info.error().text(), "the driver did not answer within 1 s");
  // The connection that may still receive the late reply takes no further request, and says why.
  const auto later = idd_remove_monitor(opened->connection, 7);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(),
            "the driver did not answer an earlier request within 1 s, so this connection takes no further request");
  // A connection moved elsewhere keeps knowing it.
  IddConnection moved = std::move(opened->connection);
  // The move constructor carries the time-out note along with the handle. Without it this query
  // would be sent and would wait out another 300 ms.
  EXPECT_EQ(idd_query_version(moved).error(), DriverError::no_answer(1, true));
}

}  // namespace
}  // namespace lumaro::virtual_display
