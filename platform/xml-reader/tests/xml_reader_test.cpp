/*
 * Feeds short documents held in strings to read_xml_items and compares the items, `complete` and
 * `over_limit` with what each document must give. Small helpers turn strings into the reader's
 * input and into expected items, and prefix_of replaces equality where the amount read before a
 * fault can vary. One test also swaps libxml2's structured error handler, which outlives a single
 * read, so it clears the handler at its end.
 */
#include "lumaro/platform/xml_reader.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <string>

namespace lumaro::platform::xml {
namespace {

// For a literal argument the temporary string lasts until the full expression ends, so it is still
// there while read_xml_items runs.
base::ByteView bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
XmlItem element(std::string name) { return {XmlItem::Kind::Element, std::move(name)}; }
XmlItem text(std::string value) { return {XmlItem::Kind::Text, std::move(value)}; }

TEST(XmlReaderTest, ElementsAndTextsInDocumentOrder) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<!-- settings -->\n<vdd_settings>\n  <monitors><count a=\"1\">1</count></monitors>\n"
      "  <x:resolution xmlns:x=\"urn:x\"><width> 1920</width><height>1080 &amp; &#65;</height><e/></x:resolution>\n"
      "  <g><![CDATA[60]]></g>\n</vdd_settings>\n";
  auto read = read_xml_items(bytes(doc), 100);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->complete);
  // The prefix of x:resolution is dropped, " 1920" keeps its leading space because text is not
  // trimmed, and "g" comes last because its CDATA gives no item.
  EXPECT_EQ(read->items, (std::vector<XmlItem>{element("vdd_settings"), element("monitors"), element("count"),
                                               text("1"), element("resolution"), element("width"), text(" 1920"),
                                               element("height"), text("1080 & A"), element("e"), element("g")}));
}

// Whether `items` are the first items of `all` (the reader may have read ahead of the fault).
bool prefix_of(const std::vector<XmlItem>& items, const std::vector<XmlItem>& all) {
  // The size test comes first so that std::equal cannot run past the end of `all`. An empty `all`
  // accepts only empty `items`.
  return items.size() <= all.size() && std::equal(items.begin(), items.end(), all.begin());
}

TEST(XmlReaderTest, AFaultStopsReadingAndKeepsWhatCameBefore) {
  std::string long_doc = "<a>";
  std::vector<XmlItem> long_items{element("a")};
  for (int i = 0; i < 400; ++i) {
    long_doc += "<w>" + std::to_string(i) + "</w>";
    long_items.insert(long_items.end(), {element("w"), text(std::to_string(i))});
  }
  long_doc += "<c";

  // The document holds 1 + 400 * 2 = 801 items before the unfinished tag, so a limit of 10000
  // cannot be what stops the reading.
  auto broken = read_xml_items(bytes(long_doc), 10000);
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->complete);
  EXPECT_GT(broken->items.size(), 100u);
  EXPECT_TRUE(prefix_of(broken->items, long_items));

  struct Case {
    const char* name;
    std::string doc;
    std::vector<XmlItem> items;  // at most these, in this order
  };
  const Case cases[] = {
      {"an undeclared entity", "<a><b>&bogus;</b></a>", {element("a"), element("b")}},
      // A document type is refused before anything it declares is used: no file is read and no
      // entity grows.
      {"an external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", {}},
      {"nested entities",
       "<!DOCTYPE a [<!ENTITY l \"lol\"><!ENTITY l2 \"&l;&l;&l;&l;&l;&l;&l;&l;\">]><a>&l2;</a>", {}},
      {"an external DTD", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a>1</a>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_xml_items(bytes(c.doc), 100);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->complete);
    EXPECT_TRUE(prefix_of(read->items, c.items));
  }
}

int caller_errors = 0;
void count_caller_error(void*, xmlErrorPtr) { ++caller_errors; }

// libxml2 reports a failed encoding conversion and the push parser's encoder error through the
// thread's handlers, past XML_PARSE_NOERROR: none of it may reach standard error, and the caller's
// own handler is back afterwards.
TEST(XmlReaderTest, LibxmlNeverWritesToStandardError) {
  const std::string docs[] = {
      "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><a>\x8e</a>",
      "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><a>\x1b$B\x7f</a>",
      "<?xml version=\"1.0\" encoding=\"bogus\"?><a/>",
      "<a>\xff</a>",
      "<a><b></a>",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    testing::internal::CaptureStderr();
    auto read = read_xml_items(bytes(doc), 100);
    // Ends the capture before the assertions, since a failing ASSERT_TRUE returns from the test at
    // once.
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->complete);
    EXPECT_EQ(printed, "");
  }

  xmlSetStructuredErrorFunc(nullptr, count_caller_error);
  (void)read_xml_items(bytes(docs[0]), 100);
  // Still zero although docs[0] is faulty: QuietErrors had replaced the counting handler during
  // the read.
  EXPECT_EQ(caller_errors, 0);
  // Parsing an unclosed element directly must now raise the count, which shows that the handler
  // was restored.
  xmlFreeDoc(xmlParseDoc(reinterpret_cast<const xmlChar*>("<a>")));
  EXPECT_GT(caller_errors, 0);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
}

TEST(XmlReaderTest, TheItemLimit) {
  // The items are a, b, "1" and c; the fourth meets a full list and sets over_limit.
  auto read = read_xml_items(bytes("<a><b>1</b><c/></a>"), 3);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->over_limit);
  EXPECT_EQ(read->items.size(), 3u);
  // Exactly three items: only end tags follow, so the reader reaches the end without exceeding the
  // limit.
  auto exact = read_xml_items(bytes("<a><b>1</b></a>"), 3);
  EXPECT_TRUE(exact->complete);
  EXPECT_FALSE(exact->over_limit);
}

}  // namespace
}  // namespace lumaro::platform::xml
