#include "lumaro/crash_report/crash_event.h"

#include <gtest/gtest.h>

namespace lumaro::crash_report {
namespace {

using J = base::JsonValue;

CrashRecord::Module mod(std::uint64_t base, std::uint64_t size, std::string name) {
  CrashRecord::Module m;
  m.base = base;
  m.size = size;
  m.name = std::move(name);
  for (std::uint8_t i = 0; i < 16; ++i) m.id[i] = i;
  return m;
}

CrashRecord record(std::uint8_t kind, std::uint32_t code) {
  CrashRecord r;
  r.release = "0.1.1";
  r.time = 1'766'000'000;
  r.kind = kind;
  r.arch = CRASH_ARCH_X86_64;
  r.code = code;
  r.address = 0xdead0;
  r.frames = {0x1010, 0x7ff0'0020, 0x9000};
  r.modules = {mod(0x1000, 0x1000, "lumaro.exe"), mod(0x7ff0'0000, 0x1000, "kernel32.dll")};
  return r;
}

const J& first_exception(const J& event) { return (*event.find("exception")->find("values")->as_array())[0]; }

TEST(CrashEvent, ExceptionTypesByKindAndCode) {
  struct Case {
    std::uint8_t kind;
    std::uint32_t code;
    std::string type;
  };
  for (const auto& c : {Case{1, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
                        Case{1, 0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"}, Case{1, 0xE06D7363, "C++ exception"},
                        Case{1, 0x12345678, "0x12345678"}, Case{1, 0x5, "0x00000005"}, Case{2, 7, "SIGEMT"},
                        Case{2, 10, "SIGBUS"}, Case{2, 11, "SIGSEGV"}, Case{2, 12, "SIGSYS"}, Case{2, 9, "signal 9"}}) {
    EXPECT_EQ(crash_exception_type(c.kind, c.code), c.type) << c.code;
  }
}

TEST(CrashEvent, CrashTextsNameThePlace) {
  EXPECT_EQ(native_crash_text(record(1, 0xC0000005)),
            "native crash in lumaro.exe+0x10 (code 0xC0000005, address 0xdead0)");
  EXPECT_EQ(native_crash_text(record(1, 0xC0000409)), "native crash in lumaro.exe+0x10 (code 0xC0000409)");
  EXPECT_EQ(native_crash_text(record(2, 11)), "native crash in lumaro.exe+0x10 (signal 11, address 0xdead0)");
  auto outside = record(2, 11);
  outside.frames[0] = 0x50;
  EXPECT_EQ(native_crash_text(outside), "native crash in an unknown module (signal 11, address 0xdead0)");
}

TEST(CrashEvent, NativeCrashEventCarriesTheCrashedRun) {
  const J event = native_crash_event(record(2, 11), "testers");
  EXPECT_EQ(*event.find("level")->as_string(), "fatal");
  EXPECT_EQ(*event.find("platform")->as_string(), "native");
  EXPECT_EQ(*event.find("release")->as_string(), "kivo@0.1.1");
  EXPECT_EQ(*event.find("environment")->as_string(), "testers");
  EXPECT_EQ(event.find("timestamp")->as_uint64(), 1'766'000'000u);
  const J& exception = first_exception(event);
  EXPECT_EQ(*exception.find("type")->as_string(), "SIGSEGV");
  EXPECT_EQ(exception.find("mechanism")->compact(), R"({"type":"signalhandler","handled":false})");
  // Outermost first; packages and in_app from the modules.
  EXPECT_EQ(exception.find("stacktrace")->find("frames")->compact(),
            R"([{"instruction_addr":"0x9000"},)"
            R"({"instruction_addr":"0x7ff00020","package":"kernel32.dll","in_app":false},)"
            R"({"instruction_addr":"0x1010","package":"lumaro.exe","in_app":true}])");
  EXPECT_EQ(*first_exception(native_crash_event(record(1, 5), "t")).find("mechanism")->find("type")->as_string(), "seh");
}

TEST(CrashEvent, DebugImagesByKind) {
  auto m = mod(0x140000000, 0x2a000, "lumaro.exe");
  m.age = 2;
  m.time_stamp = 0x5f1a;
  m.debug_file = "lumaro.pdb";
  EXPECT_EQ(debug_image(m, CRASH_KIND_WINDOWS, CRASH_ARCH_X86_64).compact(),
            R"({"type":"symbolic","code_file":"lumaro.exe","image_addr":"0x140000000","image_size":172032,)"
            R"("arch":"x86_64","code_id":"00005f1a2a000","debug_id":"03020100-0504-0706-0809-0a0b0c0d0e0f-2",)"
            R"("debug_file":"lumaro.pdb"})");
  EXPECT_EQ(debug_image(m, CRASH_KIND_SIGNAL, CRASH_ARCH_ARM64).compact(),
            R"({"type":"symbolic","code_file":"lumaro.exe","image_addr":"0x140000000","image_size":172032,)"
            R"("arch":"arm64","code_id":"000102030405060708090a0b0c0d0e0f",)"
            R"("debug_id":"00010203-0405-0607-0809-0a0b0c0d0e0f"})");
}

TEST(CrashEvent, PanicTexts) {
  EXPECT_EQ(panic_text("boom", PanicLocation{"src/a.cpp", 3, 9}, "usage"), "boom (at src/a.cpp:3:9) [thread usage]");
  EXPECT_EQ(panic_text(std::nullopt, PanicLocation{"a", 1, 2}, std::nullopt), "Box<dyn Any> (at a:1:2)");
  EXPECT_EQ(panic_text("boom", std::nullopt, std::nullopt), "boom");
}

TEST(CrashEvent, PanicFramesGetTheirModules) {
  J event = panic_event("boom", {{0x1010, "inner", std::nullopt, std::nullopt}, {0x7ff0'0020, {}, {}, {}}, {0x50, {}, {}, {}}});
  int lookups = 0;
  attach_modules(
      event,
      [&](std::uint64_t address) -> std::optional<CrashModule> {
        ++lookups;
        if (address < 0x1000) return std::nullopt;
        CrashModule m;
        m.base = address & ~0xFFFull;
        m.size = 0x1000;
        set_module_name(m.name, address < 0x2000 ? "/opt/lumaro/lumaro" : "/lib/libc.so.6");
        return m;
      },
      CRASH_KIND_SIGNAL, CRASH_ARCH_X86_64);
  EXPECT_EQ(lookups, 3);
  const J& exception = first_exception(event);
  EXPECT_EQ(*exception.find("type")->as_string(), "panic");
  EXPECT_EQ(exception.find("stacktrace")->find("frames")->compact(),
            R"([{"instruction_addr":"0x50"},)"
            R"({"instruction_addr":"0x7ff00020","package":"libc.so.6","in_app":false},)"
            R"({"instruction_addr":"0x1010","function":"inner","package":"lumaro","in_app":true}])");
  const auto& images = *event.find("debug_meta")->find("images")->as_array();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(*images[0].find("code_file")->as_string(), "libc.so.6");  // the order the frames were met
}

TEST(CrashEvent, PrepareSetsTheOsContextAndScrubs) {
  ScrubberNames names;
  names.user_names = {"alpha"};
  const auto scrubber = new_scrubber(names);
  J event = J::object({{"message", "alpha crashed"},
                       {"contexts", J::object({{"os", J::object({{"type", "os"}, {"name", "Linux"}, {"build", "x"}})},
                                               {"device", J::object({{"model", "m"}})}})}});
  const J prepared = prepare_crash_event(event, "Windows", "10.0.22631", *scrubber);
  EXPECT_EQ(*prepared.find("message")->as_string(), "<user> crashed");
  EXPECT_EQ(prepared.find("contexts")->compact(), R"({"os":{"name":"Windows","version":"10.0.22631"}})");
}

}  // namespace
}  // namespace lumaro::crash_report
