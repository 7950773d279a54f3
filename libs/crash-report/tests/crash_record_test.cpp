#include "lumaro/crash_report/crash_record.h"

#include <gtest/gtest.h>

namespace lumaro::crash_report {
namespace {

CrashModule module(std::uint64_t base, std::uint64_t size, std::string_view name) {
  CrashModule m;
  m.base = base;
  m.size = size;
  m.id[0] = 0xAB;
  m.age = 3;
  m.time_stamp = 0x5F00AA11;
  set_module_name(m.name, name);
  set_module_name(m.debug_file, "C:\\build\\engine.pdb");
  return m;
}

std::vector<std::uint8_t> bytes_of(const CrashRecordBuffer& buffer) {
  return {buffer.data().begin(), buffer.data().end()};
}

CrashRecordBuffer sample() {
  CrashRecordBuffer b;
  b.reset("0.1.2", 1'766'000'000, CRASH_KIND_WINDOWS, CRASH_ARCH_X86_64, 0xC0000005, 0x10);
  b.push_frame(0x1400);
  b.push_frame(0x7000'0010);
  b.add_modules([](std::uint64_t address, CrashModule& out) {
    if (address >= 0x7000'0000) return false;
    out = module(0x1000, 0x1000, "D:\\app\\lumaro.exe");
    return true;
  });
  return b;
}

TEST(CrashRecord, WrittenRecordsReadBack) {
  const auto bytes = bytes_of(sample());
  ASSERT_EQ(bytes.size(), 4616u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "KIVOCRS1");
  const auto record = read_crash_record(bytes);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->release, "0.1.2");
  EXPECT_EQ(record->time, 1'766'000'000u);
  EXPECT_EQ(record->kind, CRASH_KIND_WINDOWS);
  EXPECT_EQ(record->code, 0xC0000005u);
  EXPECT_EQ(record->address, 0x10u);
  EXPECT_EQ(record->frames, (std::vector<std::uint64_t>{0x1400, 0x7000'0010}));
  ASSERT_EQ(record->modules.size(), 1u);  // the second frame lies in no module
  EXPECT_EQ(record->modules[0].name, "lumaro.exe");
  EXPECT_EQ(record->modules[0].debug_file, "engine.pdb");
  EXPECT_EQ(record->modules[0].age, 3u);
  EXPECT_EQ(record->modules[0].time_stamp, 0x5F00AA11u);
  EXPECT_EQ(record->modules[0].id[0], 0xABu);
}

TEST(CrashRecord, TheReaderRejectsBadRecords) {
  const auto good = bytes_of(sample());
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  auto shorter = good;
  shorter.pop_back();
  auto longer = good;
  longer.push_back(0);
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"4615 bytes", shorter},       {"4617 bytes", longer},       {"magic", with(7, '2')},
      {"kind 0", with(48, 0)},       {"kind 3", with(48, 3)},      {"arch 0", with(49, 0)},
      {"arch 3", with(49, 3)},       {"0 frames", with(64, 0)},    {"65 frames", with(64, 65)},
      {"25 modules", with(68, 25)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(read_crash_record(bytes)) << name;
  EXPECT_TRUE(read_crash_record(with(64, 64)));
  EXPECT_TRUE(read_crash_record(with(68, 0)));
  EXPECT_TRUE(read_crash_record(with(49, 2)));
}

TEST(CrashRecord, TextsAreCleanedOnReading) {
  EXPECT_EQ(clean_record_text("a/b#c d+e-f.g_h"), "a_b_c d+e-f.g_h");
  EXPECT_EQ(clean_record_text("t\xc3\xa4st"), "t_st");        // one character, one '_'
  EXPECT_EQ(clean_record_text("bad\xff" "x"), "bad_x");        // invalid UTF-8
  EXPECT_EQ(clean_record_text(std::string_view("ab\0cd", 5)), "ab");
}

TEST(CrashRecord, ReleaseAndNamesAreCutToTheirFields) {
  CrashRecordBuffer b;
  b.reset(std::string(40, 'r'), 0, CRASH_KIND_SIGNAL, CRASH_ARCH_ARM64, 11, 0);
  b.push_frame(1);
  CrashModule m = module(0, 8, std::string(70, 'n'));
  b.push_module(m);
  const auto record = read_crash_record(bytes_of(b));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->release, std::string(32, 'r'));
  EXPECT_EQ(record->modules[0].name, std::string(64, 'n'));
}

TEST(CrashRecord, FramesAndModulesStopAtTheirLimits) {
  CrashRecordBuffer b;
  b.reset("x", 0, CRASH_KIND_SIGNAL, CRASH_ARCH_X86_64, 11, 0);
  for (std::uint64_t i = 0; i < 70; ++i) b.push_frame(0x1000 * (i % 30) + 1);
  EXPECT_EQ(b.frame_count(), 64u);
  int asked = 0;
  b.add_modules([&](std::uint64_t address, CrashModule& out) {
    ++asked;
    out = module(address - 1, 0x1000, "m");
    return true;
  });
  EXPECT_EQ(b.module_count(), 24u);  // 30 distinct modules among the frames, 24 stored
  EXPECT_EQ(asked, 24);              // the module pass stops there
  EXPECT_FALSE(b.push_module(module(0, 1, "late")));
}

}  // namespace
}  // namespace lumaro::crash_report
