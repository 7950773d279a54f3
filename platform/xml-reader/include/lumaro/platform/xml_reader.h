// Reads an XML document node by node, as XmlLite's reader does with its default properties:
// each element (its local name) and each text node (its value, character and predefined entity
// references resolved) in document order; end tags, attributes, comments, CDATA, white space and
// processing instructions give nothing. A document type declaration is refused, as XmlLite
// prohibits DTDs: nothing is loaded from the network or the disk and no declared entity is ever
// expanded. Reading stops at the first fault and the items before it are kept (`complete`
// false). Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "lumaro/base/bytes.h"

namespace lumaro::platform::xml {

struct XmlItem {
  enum class Kind : std::uint8_t { Element, Text };
  Kind kind = Kind::Element;
  std::string value;
  bool operator==(const XmlItem&) const = default;
};

struct XmlItems {
  std::vector<XmlItem> items;
  bool complete = false;   // the whole document was read
  bool over_limit = false; // more than `max_items` items; `items` holds the first max_items
};

// Fails only when no reader can be made ("cannot create an XML reader: {}").
std::expected<XmlItems, std::string> read_xml_items(base::ByteView document, std::size_t max_items);

}  // namespace lumaro::platform::xml
