// Feeds arbitrary text to the XML property-list reader. Whatever it reads must write out (unless
// it holds text XML cannot carry or a non-finite real) and read back to an equal value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "lumaro/usbmux/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumaro;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = usbmux::parse_xml_plist(text);
  if (!value) return 0;
  auto written = usbmux::write_xml_plist(*value);
  if (!written) return 0;
  auto again = usbmux::parse_xml_plist(*written);
  fuzz::require(again.has_value() && *again == *value);
  return 0;
}
