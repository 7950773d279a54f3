#include "lumaro/crash_report/pe_module.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumaro::crash_report {
namespace {

constexpr std::uint64_t BASE = 0x7FF6'0000'0000;

// A small PE32+ image in memory: headers at 0x80, an export directory at 0x400, a debug
// directory at 0x500 whose CodeView record stands at 0x600.
struct ImageBuilder {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x2000);
  std::uint32_t pe = 0x80;

  void u16(std::size_t at, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void text(std::size_t at, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) bytes.at(at + i) = static_cast<std::uint8_t>(s[i]);
  }
  std::size_t optional() const { return pe + 24; }
  void directory(std::uint32_t index, std::uint32_t rva, std::uint32_t size) {
    u32(optional() + 112 + 8 * index, rva);
    u32(optional() + 112 + 8 * index + 4, size);
  }
  void size_of_image(std::uint32_t size) { u32(optional() + 56, size); }

  explicit ImageBuilder(std::uint32_t new_header = 0x80) : pe(new_header) {
    text(0, "MZ");
    u32(0x3C, pe);
    text(pe, std::string_view("PE\0\0", 4));
    u32(pe + 8, 0x5F00AA11);
    u16(optional(), 0x20B);
    size_of_image(0x2000);
    u32(optional() + 108, 16);
  }
  void export_name(std::string_view name) {
    directory(0, 0x400, 40);
    u32(0x400 + 12, 0x480);
    text(0x480, name);
  }
  void codeview(std::string_view pdb, std::uint32_t record = 0x600) {
    directory(6, 0x500, 28);
    u32(0x500 + 12, 2);
    u32(0x500 + 20, record);
    if (record + 24 + pdb.size() > bytes.size()) return;
    text(record, "RSDS");
    for (std::uint8_t i = 0; i < 16; ++i) bytes.at(record + 4 + i) = static_cast<std::uint8_t>(0xA0 + i);
    u32(record + 20, 7);
    text(record + 24, pdb);
  }
  std::optional<CrashModule> identify(const OwnExecutable& own = {}) const {
    return identify_pe_module(bytes, BASE, own);
  }
};

std::string name_of(const std::array<char, CRASH_NAME_BYTES>& field) {
  const std::string all(field.data(), field.size());
  return all.substr(0, all.find('\0'));
}

TEST(PeModule, ReadsTheIdentityOfAnImage) {
  ImageBuilder b;
  b.export_name("engine_core.dll");
  b.codeview("C:\\build\\out\\engine_core.pdb");
  const auto m = b.identify();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->base, BASE);
  EXPECT_EQ(m->size, 0x2000u);
  EXPECT_EQ(m->time_stamp, 0x5F00AA11u);
  EXPECT_EQ(m->id[0], 0xA0);
  EXPECT_EQ(m->id[15], 0xAF);
  EXPECT_EQ(m->age, 7u);
  EXPECT_EQ(name_of(m->name), "engine_core.dll");
  EXPECT_EQ(name_of(m->debug_file), "engine_core.pdb");
}

TEST(PeModule, AModuleWithoutExportNameIsNamedAfterItsPdb) {
  struct Case {
    std::string pdb;
    std::string name;
  };
  for (const auto& c : {Case{"D:\\src\\engine.pdb", "engine.dll"}, Case{"", ".dll"}, Case{"engine", "engine.dll"},
                        Case{std::string(62, 'x') + ".pdb", std::string(60, 'x') + ".dll"}}) {
    ImageBuilder b;
    if (!c.pdb.empty()) b.codeview(c.pdb);
    const auto m = b.identify();
    ASSERT_TRUE(m) << c.pdb;
    EXPECT_EQ(name_of(m->name), c.name) << c.pdb;
  }
}

TEST(PeModule, TheOwnExecutableIsNamedByItsFileName) {
  ImageBuilder b;
  b.codeview("lumaro.pdb");
  OwnExecutable own{BASE, {}};
  set_module_name(own.name, "C:\\Program Files\\Lumaro\\lumaro.exe");
  EXPECT_EQ(name_of(b.identify(own)->name), "lumaro.exe");
  own.base = BASE + 0x10000;  // another image's base
  EXPECT_EQ(name_of(b.identify(own)->name), "lumaro.dll");
  own = OwnExecutable{BASE, {}};  // the own name unknown
  EXPECT_EQ(name_of(b.identify(own)->name), "lumaro.dll");
}

TEST(PeModule, BadHeadersGiveNoModule) {
  struct Case {
    const char* what;
    void (*spoil)(ImageBuilder&);
  };
  const Case cases[] = {
      {"no MZ", [](ImageBuilder& b) { b.text(0, "ZM"); }},
      {"new header past its limit", [](ImageBuilder& b) { b.u32(0x3C, 3961); }},
      {"no PE signature", [](ImageBuilder& b) { b.text(b.pe, "PX"); }},
      {"PE32, not PE32+", [](ImageBuilder& b) { b.u16(b.optional(), 0x10B); }},
  };
  for (const auto& c : cases) {
    ImageBuilder b;
    c.spoil(b);
    EXPECT_FALSE(b.identify()) << c.what;
  }
  // The limit itself is allowed: every header field still lies in the first 4096 bytes.
  const ImageBuilder edge(3960);
  EXPECT_TRUE(edge.identify());
  EXPECT_FALSE(identify_pe_module(std::span(edge.bytes).first(4000), BASE, {})) << "headers cut short";
}

TEST(PeModule, RecordsOutsideTheImageAreNotRead) {
  ImageBuilder outside;
  outside.codeview("", 0x1FF0);  // "RSDS" and 12 GUID bytes fit; age and name would end past the image
  outside.text(0x1FF0, "RSDS");
  auto m = outside.identify();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(m->age, 0u);
  EXPECT_EQ(name_of(m->name), ".dll");

  ImageBuilder shrunk;  // the record lies in the bytes, but past a smaller SizeOfImage
  shrunk.export_name("engine.dll");
  shrunk.codeview("engine.pdb");
  shrunk.size_of_image(0x600);
  m = shrunk.identify();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(name_of(m->name), "engine.dll");

  ImageBuilder few;  // the directories past NumberOfRvaAndSizes are not looked at
  few.export_name("engine.dll");
  few.codeview("engine.pdb");
  few.u32(few.optional() + 108, 1);
  m = few.identify();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->age, 0u);
  EXPECT_EQ(name_of(m->name), "engine.dll");

  ImageBuilder unterminated;  // a name that runs to the end of the image stops there
  unterminated.export_name("");
  unterminated.u32(0x400 + 12, 0x1FFC);
  unterminated.text(0x1FFC, "abcd");
  EXPECT_EQ(name_of(unterminated.identify()->name), "abcd");
}

TEST(PeModule, OnlyTheFirstSixteenDebugEntriesAreLookedAt) {
  ImageBuilder b;
  b.codeview("engine.pdb");
  // Seventeen entries: sixteen of another type, then the CodeView one.
  b.directory(6, 0x800, 28 * 17);
  for (std::uint32_t i = 0; i < 16; ++i) b.u32(0x800 + 28 * i + 12, 13);
  b.u32(0x800 + 28 * 16 + 12, 2);
  b.u32(0x800 + 28 * 16 + 20, 0x600);
  EXPECT_EQ(b.identify()->age, 0u);
  b.directory(6, 0x800 + 28, 28 * 16);
  EXPECT_EQ(b.identify()->age, 7u);
}

}  // namespace
}  // namespace lumaro::crash_report
