// Feeds the outside driver's settings file (vdd_settings.xml) through the XML reader and the
// settings parser, as the driver link reads it, and chooses a mode for a panel from what it
// gives. The parser keeps within its mode limit; a chosen mode is one of the listed ones.
// libxml2 must never write to standard error: its handlers are watched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include <libxml/xmlerror.h>

#include "fuzz_input.h"
#include "lumaro/platform/xml_reader.h"
#include "lumaro/vdd/vdd_device.h"
#include "lumaro/vdd/vdd_settings.h"

namespace {

using namespace lumaro;
using fuzz::require;

// The default handlers print; a fault that reaches one of these would have been printed.
void printed_structured(void*, xmlErrorPtr) { std::abort(); }
void printed_generic(void*, const char*, ...) { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool watching = [] {
    xmlSetStructuredErrorFunc(nullptr, printed_structured);
    xmlSetGenericErrorFunc(nullptr, printed_generic);
    return true;
  }();
  (void)watching;
  auto items = platform::xml::read_xml_items(base::ByteView(data, size), vdd::VDD_MAX_SETTINGS_ITEMS);
  require(items.has_value());
  if (items->over_limit) return 0;
  vdd::SettingsFile::Present present;
  present.complete = items->complete;
  for (auto& item : items->items) {
    present.items.push_back(item.kind == platform::xml::XmlItem::Kind::Element ? vdd::SettingsItem::element(item.value)
                                                                               : vdd::SettingsItem::text(item.value));
  }
  auto settings = vdd::parse_vdd_settings(vdd::SettingsFile{std::move(present)});
  if (!settings) {
    require(!settings.error().text().empty());
    return 0;
  }
  require(settings->modes.size() <= vdd::MAX_VDD_MODES);
  const auto chosen = vdd::choose_vdd_mode(settings->modes, 2560, 1600, 120000);
  if (const auto* mode = std::get_if<vdd::ChosenVddMode>(&chosen)) {
    bool listed = false;
    for (const auto& m : settings->modes) listed = listed || (m.width == mode->width && m.height == mode->height);
    require(listed);
  }
  return 0;
}
