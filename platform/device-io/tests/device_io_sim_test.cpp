/*
 * Checks the simulated device calls against an echoing driver end: multi-string listings, injected
 * faults, failed opens, access checks, buffered copies, handle clean-up and status mapping. Each
 * test builds its own SimDeviceIo, so handles, file numbers and faults do not carry over. The
 * driver end is shared with the test, which changes its answers between calls and reads its call
 * record afterwards.
 */
#include "lumaro/platform/device_io_sim.h"

#include <gtest/gtest.h>

#include <vector>

using namespace lumaro::platform::win32;

namespace lumaro::platform::device_io::sim {
namespace {

const Guid kClassA{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kClassA only in the first field, so the listing test fails if that field is not
// compared.
const Guid kClassB{0x44444444, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// The field at bit 14 is the access needed: 1 is read, giving 0x226000, and 3 below is read and
// write, giving 0x22E004.
constexpr std::uint32_t kReadCode = (0x22u << 16) | (1u << 14) | (0x800u << 2);
constexpr std::uint32_t kReadWriteCode = (0x22u << 16) | (3u << 14) | (0x801u << 2);

// Echoes its input, answers with a chosen status and information count, and records its calls.
class EchoDevice : public SimDriverEnd {
 public:
  NtStatus status = 0;
  std::optional<std::uint32_t> information;  // default: the input's length
  NtStatus create_status = 0;
  // In order of arrival; a call refused before it reaches the driver leaves no entry.
  std::vector<std::string> calls;

  NtStatus create(FileObjectId file) override {
    calls.push_back("create " + std::to_string(file));
    return create_status;
  }
  SimIoResult device_control(FileObjectId file, std::uint32_t, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> output) override {
    calls.push_back("control " + std::to_string(file));
    // Copies what fits but reports the full input length by default, so 6 bytes into a 4-byte
    // output give a count larger than the buffer.
    std::copy_n(input.begin(), std::min(input.size(), output.size()), output.begin());
    return {status, information.value_or(static_cast<std::uint32_t>(input.size()))};
  }
  void cleanup(FileObjectId file) override { calls.push_back("cleanup " + std::to_string(file)); }
};

// Asks for the size, then fetches into a buffer of exactly that length, so a mismatch between the
// two calls shows up as a failure or as extra nulls.
std::u16string list_of(SimDeviceIo& io, const Guid& cls) {
  std::uint32_t length = 0;
  EXPECT_EQ(io.get_device_interface_list_size(length, cls, {}, CM_GET_DEVICE_INTERFACE_LIST_PRESENT), CR_SUCCESS);
  std::vector<char16_t> buffer(length);
  EXPECT_EQ(io.get_device_interface_list(cls, {}, buffer, CM_GET_DEVICE_INTERFACE_LIST_PRESENT), CR_SUCCESS);
  return {buffer.begin(), buffer.end()};
}

TEST(DeviceIoSimTest, ListsPresentInterfacesOfTheClassAsAMultiString) {
  SimDeviceIo io;
  auto dev = std::make_shared<EchoDevice>();
  // With nothing registered, the list is the closing null alone.
  EXPECT_EQ(list_of(io, kClassA), std::u16string(1, u'\0'));
  io.add_interface(kClassA, u"\\\\?\\one", dev);
  io.add_interface(kClassB, u"\\\\?\\other", dev);
  const std::size_t gone = io.add_interface(kClassA, u"\\\\?\\absent", dev, false);
  io.add_interface(kClassA, u"\\\\?\\two", dev);
  using namespace std::string_literals;
  // The s suffix keeps the embedded nulls; built from a plain pointer, the string would end at the
  // first one.
  EXPECT_EQ(list_of(io, kClassA), u"\\\\?\\one\0\\\\?\\two\0\0"s);
  io.set_present(gone, true);
  // The interface appears between the other two because the order is that of adding, not of
  // becoming present.
  EXPECT_EQ(list_of(io, kClassA), u"\\\\?\\one\0\\\\?\\absent\0\\\\?\\two\0\0"s);

  // The list now needs 28 units (8 + 11 + 8 and the closing null), so 5 are too few.
  std::vector<char16_t> small(5);
  EXPECT_EQ(io.get_device_interface_list(kClassA, {}, small, 0), CR_BUFFER_SMALL);
}

TEST(DeviceIoSimTest, InjectedFaultsComeFirstAndRunOut) {
  SimDeviceIo io;
  io.add_interface(kClassA, u"p", std::make_shared<EchoDevice>());
  io.fail(SimOp::ListSize, CR_OUT_OF_MEMORY, 2);
  std::uint32_t length = 0;
  EXPECT_EQ(io.get_device_interface_list_size(length, kClassA, {}, 0), CR_OUT_OF_MEMORY);
  EXPECT_EQ(io.get_device_interface_list_size(length, kClassA, {}, 0), CR_OUT_OF_MEMORY);
  EXPECT_EQ(io.get_device_interface_list_size(length, kClassA, {}, 0), CR_SUCCESS);
  // The one-letter path, its null and the closing null.
  EXPECT_EQ(length, 3u);

  // No count is given, and the open after the failed one succeeds: the fault is used once.
  io.fail(SimOp::CreateFile, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(io.create_file(u"p", GENERIC_READ, 0, OPEN_EXISTING, 0).error(), ERROR_SHARING_VIOLATION);
  auto h = io.create_file(u"p", GENERIC_READ, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(h);
  // An injected code comes back exactly as given, without passing through the status mapping.
  io.fail(SimOp::DeviceIoControl, 0x800700B7);
  std::array<std::uint8_t, 4> out{};
  EXPECT_EQ(io.device_io_control(*h, kReadCode, {}, out).error(), 0x800700B7u);
  // The input is empty, so the count is 0; the check is that a value is held, not that it is
  // nonzero.
  EXPECT_TRUE(io.device_io_control(*h, kReadCode, {}, out));
}

TEST(DeviceIoSimTest, OpenFailures) {
  SimDeviceIo io;
  auto dev = std::make_shared<EchoDevice>();
  // Both interfaces share one driver end, so only their flags set them apart.
  const std::size_t locked = io.add_interface(kClassA, u"locked", dev);
  io.set_access_denied(locked, true);
  io.add_interface(kClassA, u"absent", dev, false);
  EXPECT_EQ(io.create_file(u"nowhere", GENERIC_READ, 0, OPEN_EXISTING, 0).error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(io.create_file(u"absent", GENERIC_READ, 0, OPEN_EXISTING, 0).error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(io.create_file(u"locked", GENERIC_READ, 0, OPEN_EXISTING, 0).error(), ERROR_ACCESS_DENIED);
  io.set_access_denied(locked, false);
  // The denial flag is now off, so the same error can only come from mapping the driver's status.
  dev->create_status = 0xC0000022;  // the device refuses the open
  EXPECT_EQ(io.create_file(u"locked", GENERIC_READ, 0, OPEN_EXISTING, 0).error(), ERROR_ACCESS_DENIED);
  // None of the refused opens, including the one that reached the driver, left a handle.
  EXPECT_EQ(io.open_handle_count(), 0u);
  EXPECT_EQ(io.system_message(ERROR_ACCESS_DENIED), "Access is denied.");
}

TEST(DeviceIoSimTest, ControlRequestsAreBufferedAndChecked) {
  SimDeviceIo io;
  auto dev = std::make_shared<EchoDevice>();
  io.add_interface(kClassA, u"p", dev);
  // Two handles on one interface with different rights show that access belongs to the handle.
  auto read_only = io.create_file(u"p", GENERIC_READ, 0, OPEN_EXISTING, 0);
  auto read_write = io.create_file(u"p", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(read_only && read_write);

  const std::array<std::uint8_t, 6> in{1, 2, 3, 4, 5, 6};
  std::array<std::uint8_t, 4> out{};
  // The code needs access 3 and this handle has 1, so the request stops before the driver.
  EXPECT_EQ(io.device_io_control(*read_only, kReadWriteCode, in, out).error(), ERROR_ACCESS_DENIED);

  // The driver's count is reported as it is; only the buffer's length is copied.
  EXPECT_EQ(io.device_io_control(*read_write, kReadWriteCode, in, out), 6u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

  // Nines differ from both the echoed bytes and a zeroed buffer, so any copy would show.
  out.fill(9);
  dev->status = 0xC000000D;
  // The read code suits this handle too: it needs 1, and the handle has 3.
  EXPECT_EQ(io.device_io_control(*read_write, kReadCode, in, out).error(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));  // nothing copied on failure

  EXPECT_EQ(io.device_io_control(DeviceHandle{12345}, kReadCode, in, out).error(), ERROR_INVALID_HANDLE);
}

TEST(DeviceIoSimTest, ClosingAHandleCleansItsFileObjectUp) {
  SimDeviceIo io;
  auto dev = std::make_shared<EchoDevice>();
  io.add_interface(kClassA, u"p", dev);
  auto a = io.create_file(u"p", GENERIC_READ, 0, OPEN_EXISTING, 0);
  auto b = io.create_file(u"p", GENERIC_READ, 0, OPEN_EXISTING, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(io.open_handle_count(), 2u);
  EXPECT_TRUE(io.close_handle(*a));
  // The first close removed the handle, so the second is refused without reaching the driver.
  EXPECT_EQ(io.close_handle(*a).error(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(io.open_handle_count(), 1u);
  // Only one clean-up is recorded: the repeated close adds none, and the second handle is still
  // open.
  EXPECT_EQ(dev->calls, (std::vector<std::string>{"create 1", "create 2", "cleanup 1"}));
}

TEST(DeviceIoSimTest, NtStatusesMapToWin32Codes) {
  // Pairs of status and expected code. For 0xC00700B7 the expected 183 is its low 16 bits, 0xB7.
  const std::vector<std::pair<NtStatus, Win32Error>> cases = {
      {0xC000000D, 87}, {0xC0000023, 122}, {0xC000009A, 1450}, {0xC0000225, 1168}, {0xC0000035, 183},
      {0xC00000A3, 21}, {0xC0000010, 1},   {0xC0000128, 6},    {0xC00700B7, 183},  {0xC0DEC0DE, 317},
  };
  // Prints a failing status in hexadecimal, as the table writes it.
  for (auto [status, code] : cases) EXPECT_EQ(win32_error_from_nt_status(status), code) << std::hex << status;
}

}  // namespace
}  // namespace lumaro::platform::device_io::sim
