/*
 * Runs adapter and output enumeration, then Direct3D 11 device creation, against a simulated
 * machine instead of real hardware. The machine is described as text given to load(), after which
 * enum_adapters_outputs() returns either a list of monitors or an error whose text is compared
 * word for word. The device tests pass the adapter held by the first list entry on to
 * create_d3d_device(), so enumeration has to succeed before they can start. Failures are armed
 * with inject_fault(), which names the API call and the result code it gives.
 */
#include "lumaro/capture/graphics_device.h"

#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace lumaro::capture {
namespace {

using test::SimTest;

class GraphicsDeviceTest : public SimTest {};

TEST_F(GraphicsDeviceTest, ListsAttachedOutputsInAdapterOrderWithRunningIndex) {
  // In a raw string the backslashes reach the scenario parser as written, so the parser has to
  // undo the escapes itself for the names to equal the ordinary literals in the expected table.
  load(R"(
adapter description="First GPU" luid=0x10:0
output name="\\\\.\\DISPLAY1" left=0 top=0 width=1920 height=1080
output name="\\\\.\\DISPLAY2" left=1920 top=0 width=1280 height=1024 attached=no
output name="\\\\.\\DISPLAY3" left=-1280 top=-200 width=1280 height=720
adapter description="Second GPU" luid=0x20:-1
output name="\\\\.\\DISPLAY4" left=0 top=1080 right=800 bottom=480
adapter description="Headless GPU" luid=0x30:0
)");
  auto list = enum_adapters_outputs();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  // ASSERT rather than EXPECT: the loop below indexes three entries and must not run on a shorter
  // list.
  ASSERT_EQ(list->size(), 3u);

  struct Expected {
    const char* name;
    const char* adapter;
    std::uint64_t index;
    std::uint32_t width, height;
    std::int32_t left, top;
    std::uint32_t luid_low;
    std::int32_t luid_high;
  };
  // The index counts listed outputs across all adapters. Detached DISPLAY2 uses up no number, so
  // DISPLAY3 gets 1, and the count runs on to 2 on the second GPU instead of starting again. The
  // GPU without outputs adds no entry. For DISPLAY4 the height is the absolute difference: 480 -
  // 1080 = -600, listed as 600.
  const Expected expected[] = {
      {"\\\\.\\DISPLAY1", "First GPU", 0, 1920, 1080, 0, 0, 0x10, 0},
      {"\\\\.\\DISPLAY3", "First GPU", 1, 1280, 720, -1280, -200, 0x10, 0},
      // right/bottom below left/top still give positive sizes
      {"\\\\.\\DISPLAY4", "Second GPU", 2, 800, 600, 0, 1080, 0x20, -1},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const MonitorOutput& m = (*list)[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(m.name, expected[i].name);
    EXPECT_EQ(m.adapter_description, expected[i].adapter);
    EXPECT_EQ(m.index, expected[i].index);
    EXPECT_EQ(m.width, expected[i].width);
    EXPECT_EQ(m.height, expected[i].height);
    EXPECT_EQ(m.left, expected[i].left);
    EXPECT_EQ(m.top, expected[i].top);
    // The extra parentheses keep the comma inside the braces from splitting the macro argument in
    // two.
    EXPECT_EQ(m.adapter_luid, (platform::win32::Luid{expected[i].luid_low, expected[i].luid_high}));
    EXPECT_TRUE(m.adapter && m.output);
  }
}

TEST_F(GraphicsDeviceTest, NoAttachedOutputIsAnEmptyList) {
  load(R"(
adapter description="GPU" luid=0x1:0
output name="\\\\.\\DISPLAY1" width=640 height=480 attached=no
)");
  // A machine with nothing attached gives success with no entries, not an error, so a caller has
  // to check for an empty list before it takes the first entry.
  auto list = enum_adapters_outputs();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST_F(GraphicsDeviceTest, NamesFillingTheirFieldAreTakenWholeAndBrokenUnitsReplaced) {
  // DXGI's descriptions hold these names in fixed arrays of 32 and 128 units. Filled to the end
  // they have no terminating zero, so the conversion must stop at the array's size.
  const std::string name32(32, 'N');
  const std::string desc128(128, 'D');
  const std::string scenario = "adapter description=\"" + desc128 + "\" luid=0x1:0\n" + "output name=\"" + name32 +
                               "\" width=10 height=10\n" +
                               "output name=\"A\\u{D800}B\\u{DC00}\\u{1F600}\" width=10 height=10\n";
  load(scenario.c_str());
  auto list = enum_adapters_outputs();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, name32);
  EXPECT_EQ((*list)[0].adapter_description, desc128);
  // Each unpaired surrogate, D800 and then DC00, becomes U+FFFD (EF BF BD), while U+1F600 is a
  // valid pair and becomes four bytes. The literal is split before the B because B is a hex digit
  // and would otherwise join the escape in front of it.
  EXPECT_EQ((*list)[1].name, "A\xEF\xBF\xBD" "B\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST_F(GraphicsDeviceTest, EnumerationFailuresDiscardTheList) {
  struct Case {
    const char* op;
    std::uint32_t code;
    std::uint32_t skip;
    const char* text;
  };
  // With skip 1 the first call succeeds and the second fails, so monitors may already have been
  // gathered when the error comes; the result must still be the error alone. 0xC0DE0001 has no
  // message text, which leaves just the number after the colon.
  const Case cases[] = {
      {"CreateDXGIFactory1", 0x80004005, 0, "CreateDXGIFactory1 failed: Unspecified error. (0x80004005)"},
      {"EnumAdapters1", 0x887A0020, 1,
       "EnumAdapters1 failed: An internal issue prevented the driver from carrying out the specified operation. "
       "(0x887A0020)"},
      {"IDXGIAdapter1::GetDesc1", 0x80070057, 0, "IDXGIAdapter1::GetDesc1 failed: The parameter is incorrect. (0x80070057)"},
      {"EnumOutputs", 0xC0DE0001, 1, "EnumOutputs failed: 0xC0DE0001"},
      {"IDXGIOutput::GetDesc", 0x8007000E, 0,
       "IDXGIOutput::GetDesc failed: Not enough memory resources are available to complete this operation. "
       "(0x8007000E)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    load(R"(
adapter description="GPU" luid=0x1:0
output name="\\\\.\\DISPLAY1" width=640 height=480
output name="\\\\.\\DISPLAY2" width=640 height=480
adapter description="GPU 2" luid=0x2:0
)");
    computer_->inject_fault(c.op, c.code, 1, c.skip);
    auto list = enum_adapters_outputs();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text(), c.text);
  }
}

TEST_F(GraphicsDeviceTest, DeviceIsMadeOnTheMonitorsAdapterWithMultithreadProtection) {
  load(R"(
adapter description="GPU 0" luid=0x1:0
adapter description="GPU 1" luid=0x2:0
output name="\\\\.\\DISPLAY1" width=640 height=480
)");
  // The one monitor hangs on the second adapter, so a device made on the first or default adapter
  // would be caught by the index check below.
  auto list = enum_adapters_outputs();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  auto device = create_d3d_device(list->front().adapter);
  ASSERT_TRUE(device.has_value()) << device.error().text();
  EXPECT_EQ(platform::graphics::sim::device_adapter(device->device), 1u);
  // Direct3D takes an explicit adapter only together with the unknown driver type, which is 0. The
  // feature levels are tried in the order listed.
  EXPECT_EQ(computer_->recorded("D3D11CreateDevice"), "driver_type=0 flags=0x820 levels=0xB100,0xB000 sdk=7");
  auto multithread = device->context->query_multithread();
  ASSERT_TRUE(multithread.has_value());
  EXPECT_TRUE((*multithread)->get_multithread_protected());
}

TEST_F(GraphicsDeviceTest, DeviceFailures) {
  struct Case {
    const char* op;
    std::uint32_t code;
    const char* text;
  };
  // Code 0 makes the call report success without handing over a device, which needs a check of its
  // own beside the result code. In the last case the device exists but its lock interface does
  // not, and creation fails as a whole.
  const Case cases[] = {
      {"D3D11CreateDevice", 0x887A0004, "D3D11CreateDevice failed: The requested functionality is not supported by the "
                                        "device or the driver. (0x887A0004)"},
      {"D3D11CreateDevice", 0, "D3D11CreateDevice returned no device"},
      {"QueryInterface(ID3D11Multithread)", 0x80004002,
       "the device has no ID3D11Multithread: No such interface supported. (0x80004002)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    load(test::ONE_MONITOR);
    auto list = enum_adapters_outputs();
    ASSERT_TRUE(list.has_value());
    computer_->inject_fault(c.op, c.code);
    auto device = create_d3d_device(list->front().adapter);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().text(), c.text);
  }
  // An adapter that offers only feature level 10_1 cannot make the session's device.
  load("adapter description=\"Old GPU\" luid=0x1:0 feature_level=0xa100\noutput name=\"D\" width=8 height=8\n");
  auto list = enum_adapters_outputs();
  ASSERT_TRUE(list.has_value());
  // The request lists 0xB100 and 0xB000, neither of which this adapter reaches, so creation ends
  // in an error instead of falling back to a lower level.
  auto device = create_d3d_device(list->front().adapter);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().text(), "D3D11CreateDevice failed: The parameter is incorrect. (0x80070057)");
}

}  // namespace
}  // namespace lumaro::capture
