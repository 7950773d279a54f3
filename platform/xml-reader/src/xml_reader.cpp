#include "lumaro/platform/xml_reader.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <climits>

namespace lumaro::platform::xml {
namespace {

void drop_structured(void*, xmlErrorPtr) {}
void drop_generic(void*, const char*, ...) {}

// libxml2 reports some faults (encoding conversion, the push parser's) through the thread's
// handlers rather than the parser's, whatever the parse options say: while it lives, both of
// this thread's handlers drop everything; the caller's handlers come back afterwards.
class QuietErrors {
 public:
  QuietErrors()
      : structured_(xmlStructuredError),
        structured_context_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        generic_context_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(nullptr, drop_structured);
    xmlSetGenericErrorFunc(nullptr, drop_generic);
  }
  ~QuietErrors() {
    xmlSetStructuredErrorFunc(structured_context_, structured_);
    xmlSetGenericErrorFunc(generic_context_, generic_);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  xmlStructuredErrorFunc structured_;
  void* structured_context_;
  xmlGenericErrorFunc generic_;
  void* generic_context_;
};

}  // namespace

void XmlReader::Free::operator()(_xmlTextReader* reader) const { xmlFreeTextReader(reader); }

XmlReader::XmlReader() = default;
XmlReader::~XmlReader() = default;
XmlReader::XmlReader(XmlReader&&) noexcept = default;
XmlReader& XmlReader::operator=(XmlReader&&) noexcept = default;

std::optional<MemoryStream> create_memory_stream(base::ByteView bytes) {
  // libxml2 reads at most INT_MAX bytes from memory.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  return MemoryStream{base::Bytes(bytes.begin(), bytes.end())};
}

std::expected<XmlReader, win32::HResult> create_xml_reader() { return XmlReader(); }

win32::HResult set_xml_input(XmlReader& reader, const MemoryStream& stream) {
  // No network, no external DTD, no entity substitution, no attribute defaults from a DTD, and
  // libxml2's errors kept off standard error (the options, the reader's handler and the thread's).
  const QuietErrors quiet;
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  reader.reader_.reset(xmlReaderForMemory(reinterpret_cast<const char*>(stream.bytes.data()),
                                          static_cast<int>(stream.bytes.size()), nullptr, nullptr, options));
  if (!reader.reader_) return win32::E_OUTOFMEMORY;
  xmlTextReaderSetStructuredErrorHandler(reader.reader_.get(), drop_structured, nullptr);
  return win32::S_OK;
}

XmlItems XmlReader::read_items(std::size_t max_items) {
  XmlItems out;
  if (!reader_) return out;
  const QuietErrors quiet;
  for (;;) {
    const int step = xmlTextReaderRead(reader_.get());
    if (step == 0) {
      out.complete = true;
      break;
    }
    if (step < 0) break;
    const int type = xmlTextReaderNodeType(reader_.get());
    if (type == XML_READER_TYPE_DOCUMENT_TYPE || type == XML_READER_TYPE_ENTITY_REFERENCE) break;  // DTDs prohibited
    XmlItem item;
    if (type == XML_READER_TYPE_ELEMENT) {
      const xmlChar* name = xmlTextReaderConstLocalName(reader_.get());
      if (name == nullptr) break;
      item = {XmlItem::Kind::Element, reinterpret_cast<const char*>(name)};
    } else if (type == XML_READER_TYPE_TEXT) {
      const xmlChar* value = xmlTextReaderConstValue(reader_.get());
      if (value == nullptr) break;
      item = {XmlItem::Kind::Text, reinterpret_cast<const char*>(value)};
    } else {
      continue;
    }
    if (out.items.size() == max_items) {
      out.over_limit = true;
      break;
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

const XmlLite& xml_lite() {
  static constexpr XmlLite real{create_memory_stream, create_xml_reader, set_xml_input};
  return real;
}

std::expected<XmlItems, std::string> read_xml_items(base::ByteView document, std::size_t max_items) {
  auto stream = create_memory_stream(document);
  if (!stream) return std::unexpected(std::string("cannot create an XML reader: the document is too large"));
  auto reader = create_xml_reader();
  if (!reader || set_xml_input(*reader, *stream) != win32::S_OK) {
    return std::unexpected(std::string("cannot create an XML reader: out of memory"));
  }
  return reader->read_items(max_items);
}

}  // namespace lumaro::platform::xml
