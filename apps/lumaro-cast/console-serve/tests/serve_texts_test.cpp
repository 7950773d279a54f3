// The runner's texts as functions: the orientation, frame-rate, listening and USB lines, the USB
// serial filter and the USB identity's host id.
#include <gtest/gtest.h>

#include "lumaro/console_serve/serve_command.h"
#include "lumaro/transport/discovery.h"

namespace lumaro::console_serve {
namespace {

TEST(ServeTexts, OrientationAndFrameRateLines) {
  struct Case {
    cli::OrientationChoice orientation;
    bool follow;
    const char* line;
  };
  // The remark about letterboxing belongs to portrait with rotation; "ask" with rotation gets only
  // the shorter addition. The texts come without the "host: " that the runner's output has in
  // front.
  const Case cases[] = {
      {cli::OrientationChoice::Landscape, false, "orientation: every device in landscape"},
      {cli::OrientationChoice::Portrait, true,
       "orientation: every device in portrait, following each device's rotation (mirroring a landscape monitor "
       "letterboxes it)"},
      {cli::OrientationChoice::Ask, false, "orientation: asked here for each device"},
      {cli::OrientationChoice::Ask, true, "orientation: asked here for each device, following each device's rotation"},
  };
  for (const Case& c : cases) EXPECT_EQ(orientation_line(c.orientation, c.follow), c.line);
  // The maximum is a parameter of the text, while the steps 60 and 30 appear only when the
  // governor is on.
  EXPECT_EQ(frame_rate_text(true, 120),
            "frame rate: each panel's rate up to 120 fps, lowered to 60 and 30 while a device drops frames");
  EXPECT_EQ(frame_rate_text(false, 90), "frame rate: each panel's rate up to 90 fps, fixed (no device governor)");
}

TEST(ServeTexts, WithoutTheGovernorEverySessionIsFixedAtMaxFps) {
  const host_core::SecuredClient device;
  // With the governor on, the policy gives no settings of its own for the device; an empty result
  // is the normal case and not an error.
  EXPECT_FALSE(FrameRatePolicy(true, 120).settings_for(device).has_value());
  const auto fixed = FrameRatePolicy(false, 90).settings_for(device);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->frame_rate, host_core::FrameRateChoice::fixed(90));
  // Only the frame rate is fixed. The codec stays automatic and the decoders unset, so turning the
  // governor off does not narrow those choices.
  EXPECT_TRUE(fixed->codec.is_automatic());
  EXPECT_FALSE(fixed->decoders.has_value());
}

TEST(ServeTexts, TheDefaultListenersAnnounceTheHostAndLoopbackOnesDoNot) {
  const auto any = transport::ipv4_socket_address(INADDR_ANY, 47800);
  const auto loop_stream = transport::ipv4_socket_address(INADDR_LOOPBACK, 47801);
  const auto responder = transport::ipv4_socket_address(INADDR_ANY, 47802);
  // The id 0x00ab is printed padded to sixteen hexadecimal digits, and the name is put in quotes.
  const transport::HostRecord record{"Studio-PC", 0x00ab, 47800, 0};
  EXPECT_EQ(listening_lines(any, loop_stream, responder, record),
            (std::vector<std::string>{
                "host: listening on 0.0.0.0:47800 (network: TCP control, UDP video)",
                "host: listening on 127.0.0.1:47801 (stream: control and video over one TCP connection)",
                "host: answering discovery on 0.0.0.0:47802 (UDP) as \"Studio-PC\" (id 00000000000000ab)",
            }));
  // Without a network listener and a host record there is no discovery line, although the
  // responder's address is still passed in. An address alone is not enough to announce the host.
  EXPECT_EQ(listening_lines(std::nullopt, loop_stream, responder, std::nullopt),
            (std::vector<std::string>{
                "host: listening on 127.0.0.1:47801 (stream: control and video over one TCP connection)"}));
}

TEST(ServeTexts, TheUsbFilterDropsRepeatsWhateverTheirCase) {
  struct Case {
    std::vector<std::string> serials;
    std::vector<std::string> filter;
    const char* text;
  };
  // The first spelling and the order of first appearance are kept. In the last case "XYZ" repeats
  // "xyz" and is dropped, which leaves xyz, ABC and q. An empty list means no restriction, so the
  // text speaks of every device.
  const Case cases[] = {
      {{}, {}, "every Android device"},
      {{"R58M"}, {"R58M"}, "only the Android device with USB serial R58M"},
      {{"ABC", "abc"}, {"ABC"}, "only the Android device with USB serial ABC"},
      {{"ABC", "abc", "XYZ"}, {"ABC", "XYZ"}, "only the Android devices with USB serial ABC or XYZ"},
      {{"xyz", "ABC", "XYZ", "q"}, {"xyz", "ABC", "q"}, "only the Android devices with USB serial xyz or ABC or q"},
  };
  for (const Case& c : cases) {
    const auto filter = usb_serial_filter(c.serials);
    EXPECT_EQ(filter, c.filter);
    // The text is made from the filtered list and not from the raw serials, so the singular form
    // is used when repeats shrink two entries to one.
    EXPECT_EQ(usb_target_text(filter), c.text);
  }
}

TEST(ServeTexts, TheUsbIdentityHasTheHostIdOfTheNameAlsoWithoutDiscovery) {
  const UsbWatcherSettings settings = UsbWatcherSettings::make("Studio PC", {"A1", "a1"});
  // The id follows from the name alone, so a host gives the same one over USB and in discovery,
  // whether or not discovery is running.
  EXPECT_EQ(settings.host_id, transport::DiscoveryConfig::for_name("Studio PC").host_id);
  EXPECT_NE(settings.host_id, 0u);
  EXPECT_EQ(settings.serials, std::vector<std::string>{"A1"});
}

}  // namespace
}  // namespace lumaro::console_serve
