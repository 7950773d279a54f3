#include "lumaro/platform/xml_reader.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <memory>

namespace lumaro::platform::xml {
namespace {

struct ReaderFree {
  void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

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

std::expected<XmlItems, std::string> read_xml_items(base::ByteView document, std::size_t max_items) {
  if (document.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("cannot create an XML reader: the document is too large"));
  }
  // No network, no external DTD, no entity substitution, no attribute defaults from a DTD, and
  // libxml2's errors kept off standard error (the options, the reader's handler and the thread's).
  const QuietErrors quiet;
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, ReaderFree> reader(xmlReaderForMemory(
      reinterpret_cast<const char*>(document.data()), static_cast<int>(document.size()), nullptr, nullptr, options));
  if (!reader) return std::unexpected(std::string("cannot create an XML reader: out of memory"));
  xmlTextReaderSetStructuredErrorHandler(reader.get(), drop_structured, nullptr);

  XmlItems out;
  for (;;) {
    const int step = xmlTextReaderRead(reader.get());
    if (step == 0) {
      out.complete = true;
      break;
    }
    if (step < 0) break;
    const int type = xmlTextReaderNodeType(reader.get());
    if (type == XML_READER_TYPE_DOCUMENT_TYPE || type == XML_READER_TYPE_ENTITY_REFERENCE) break;  // DTDs prohibited
    XmlItem item;
    if (type == XML_READER_TYPE_ELEMENT) {
      const xmlChar* name = xmlTextReaderConstLocalName(reader.get());
      if (name == nullptr) break;
      item = {XmlItem::Kind::Element, reinterpret_cast<const char*>(name)};
    } else if (type == XML_READER_TYPE_TEXT) {
      const xmlChar* value = xmlTextReaderConstValue(reader.get());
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

}  // namespace lumaro::platform::xml
