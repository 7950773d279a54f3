// Reads an XML document node by node, as XmlLite's reader does with its default properties:
// each element (its local name) and each text node (its value, character and predefined entity
// references resolved) in document order; end tags, attributes, comments, CDATA, white space and
// processing instructions give nothing. A document type declaration is refused, as XmlLite
// prohibits DTDs: nothing is loaded from the network or the disk and no declared entity is ever
// expanded. Reading stops at the first fault and the items before it are kept (`complete`
// false).
//
// The steps are XmlLite's own: a memory stream over the bytes (SHCreateMemStream), a reader
// (CreateXmlReader), the stream set as the reader's input, then the nodes. `XmlLite` holds them
// as a table so that a caller's tests can fail any one; `xml_lite()` is the real table.
// Pure functions; a reader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/base/bytes.h"
#include "lumaro/platform/win32.h"

struct _xmlTextReader;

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

// A stream over its own copy of the bytes.
struct MemoryStream {
  base::Bytes bytes;
};

class XmlReader {
 public:
  XmlReader();
  ~XmlReader();
  XmlReader(XmlReader&&) noexcept;
  XmlReader& operator=(XmlReader&&) noexcept;

  // Reads the input's nodes; without an input, nothing (and not complete).
  XmlItems read_items(std::size_t max_items);

 private:
  friend win32::HResult set_xml_input(XmlReader& reader, const MemoryStream& stream);
  struct Free {
    void operator()(_xmlTextReader* reader) const;
  };
  std::unique_ptr<_xmlTextReader, Free> reader_;
};

// SHCreateMemStream: nothing when no stream is made (more bytes than a stream holds).
std::optional<MemoryStream> create_memory_stream(base::ByteView bytes);
// CreateXmlReader with default properties.
std::expected<XmlReader, win32::HResult> create_xml_reader();
// IXmlReader::SetInput; the stream must outlive the reading. E_OUTOFMEMORY when libxml2 cannot
// take it.
win32::HResult set_xml_input(XmlReader& reader, const MemoryStream& stream);

struct XmlLite {
  std::optional<MemoryStream> (*create_memory_stream)(base::ByteView bytes);
  std::expected<XmlReader, win32::HResult> (*create_reader)();
  win32::HResult (*set_input)(XmlReader& reader, const MemoryStream& stream);
};
const XmlLite& xml_lite();

// All steps in one: fails only when no reader can be made ("cannot create an XML reader: {}").
std::expected<XmlItems, std::string> read_xml_items(base::ByteView document, std::size_t max_items);

}  // namespace lumaro::platform::xml
