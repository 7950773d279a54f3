#include "lumaro/platform/registry_sim.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include "lumaro/test_support/temp_folder.h"

namespace lumaro::platform::registry {
namespace {

constexpr const char* KEY = "SOFTWARE\\Harlowe\\VirtualDisplayDriver";

TEST(RegistrySimTest, ValuesReadAsRegGetValueReadsThem) {
  test_support::TempFolder root("lm-registry");
  ASSERT_TRUE(sim::set_string(root.path(), Hive::LocalMachine, KEY, "VDDPATH", "C:\\Tools \"VDD\""));
  ASSERT_TRUE(sim::set_dword(root.path(), Hive::LocalMachine, KEY, "Count", 42));
  auto registry = sim::file_registry(root.path());

  struct Case {
    const char* name;
    std::uint32_t flags;
    std::size_t buffer;
    std::expected<ValueRead, RegistryError> want;
  };
  const std::uint32_t path_bytes = (14 + 1) * 2;  // with the NUL
  const Case cases[] = {
      {"VDDPATH", RRF_RT_REG_SZ, 520, ValueRead{ValueType::String, path_bytes}},
      {"vddpath", RRF_RT_ANY, 0, ValueRead{ValueType::String, path_bytes}},  // size only; names ignore case
      {"VDDPATH", RRF_RT_REG_SZ, 8, std::unexpected(RegistryError{ERROR_MORE_DATA, path_bytes})},
      {"VDDPATH", RRF_RT_REG_DWORD, 520, std::unexpected(RegistryError{ERROR_UNSUPPORTED_TYPE})},
      {"Count", RRF_RT_REG_SZ, 520, std::unexpected(RegistryError{ERROR_UNSUPPORTED_TYPE})},
      {"Count", RRF_RT_REG_DWORD, 4, ValueRead{ValueType::Dword, 4}},
      {"Missing", RRF_RT_ANY, 520, std::unexpected(RegistryError{ERROR_FILE_NOT_FOUND})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(c.buffer);
    EXPECT_EQ(registry->get_value(Hive::LocalMachine, KEY, c.name, c.flags, buffer), c.want);
  }
  std::array<std::uint8_t, 4> dword{};
  ASSERT_TRUE(registry->get_value(Hive::LocalMachine, KEY, "Count", RRF_RT_REG_DWORD, dword));
  EXPECT_EQ(dword[0], 42);
  EXPECT_EQ(registry->get_value(Hive::CurrentUser, KEY, "VDDPATH", RRF_RT_ANY, {}),
            std::unexpected(RegistryError{ERROR_FILE_NOT_FOUND}));

  // A small first buffer grows on ERROR_MORE_DATA.
  EXPECT_EQ(read_string(*registry, Hive::LocalMachine, KEY, "VDDPATH", 4), u"C:\\Tools \"VDD\"");
  EXPECT_EQ(read_string(*registry, Hive::LocalMachine, KEY, "Count"), std::unexpected(ERROR_UNSUPPORTED_TYPE));
}

TEST(RegistrySimTest, AnotherWritersValuesAreSeenAndAMissingFileIsEmpty) {
  test_support::TempFolder root("lm-registry");
  auto registry = sim::file_registry(root.path());
  EXPECT_EQ(read_string(*registry, Hive::LocalMachine, KEY, "VDDPATH"), std::unexpected(ERROR_FILE_NOT_FOUND));
  std::ofstream(root.path() / "registry.txt") << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Harlowe\\VirtualDisplayDriver]\r\n"
                                                 "\"VDDPATH\"=\"D:\\\\VDD\"\r\n"
                                                 "\"Broken\"=dword:zz\r\n";
  EXPECT_EQ(read_string(*registry, Hive::LocalMachine, KEY, "VDDPATH"), u"D:\\VDD");
  EXPECT_EQ(registry->get_value(Hive::LocalMachine, KEY, "Broken", RRF_RT_ANY, {}),
            std::unexpected(RegistryError{ERROR_FILE_NOT_FOUND}));  // a line that is no value
}

TEST(RegistrySimTest, MultiStringsAndInjectedFailures) {
  test_support::TempFolder root("lm-registry");
  ASSERT_TRUE(sim::set_multi_string(root.path(), Hive::LocalMachine, "SOFTWARE\\Quelmark\\Lumaro", "UsbCableDevices",
                                    {"USB\\A", "B"}));
  ASSERT_TRUE(sim::set_failure(root.path(), Hive::LocalMachine, "SOFTWARE\\Quelmark\\Lumaro", "Denied", 5));
  auto registry = sim::file_registry(root.path());
  std::vector<std::uint8_t> buffer(64);
  const auto read = registry->get_value(Hive::LocalMachine, "SOFTWARE\\Quelmark\\Lumaro", "UsbCableDevices",
                                        RRF_RT_REG_MULTI_SZ, buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (ValueRead{ValueType::MultiString, 18}));
  std::u16string units(9, u'\0');
  std::memcpy(units.data(), buffer.data(), 18);
  EXPECT_EQ(units, std::u16string(u"USB\\A\0B\0\0", 9));
  EXPECT_EQ(registry->get_value(Hive::LocalMachine, "SOFTWARE\\Quelmark\\Lumaro", "UsbCableDevices", RRF_RT_REG_SZ,
                                buffer),
            std::unexpected(RegistryError{ERROR_UNSUPPORTED_TYPE}));
  EXPECT_EQ(registry->get_value(Hive::LocalMachine, "SOFTWARE\\Quelmark\\Lumaro", "Denied", RRF_RT_ANY, buffer),
            std::unexpected(RegistryError{5}));
}

TEST(RegistrySimTest, WritesAndDeletesValuesAsRegSetKeyValueDoes) {
  test_support::TempFolder root("lm-registry");
  auto registry = sim::file_registry(root.path());
  const std::u16string wide = u"C:\\KIVO\\lumaro.exe";
  std::vector<std::uint8_t> data((wide.size() + 1) * 2, 0);
  std::memcpy(data.data(), wide.data(), wide.size() * 2);
  ASSERT_TRUE(registry->set_key_value(Hive::CurrentUser, "Software\\New\\Key", "Run", ValueType::String, data));
  EXPECT_EQ(read_string(*registry, Hive::CurrentUser, "software\\new\\key", "RUN"), wide);
  // A value of another type is replaced.
  const std::array<std::uint8_t, 4> dword{7, 0, 0, 0};
  ASSERT_TRUE(registry->set_key_value(Hive::CurrentUser, "Software\\New\\Key", "Run", ValueType::Dword, dword));
  EXPECT_EQ(read_string(*registry, Hive::CurrentUser, "Software\\New\\Key", "Run"),
            std::unexpected(ERROR_UNSUPPORTED_TYPE));

  EXPECT_TRUE(registry->delete_key_value(Hive::CurrentUser, "Software\\New\\Key", "Run"));
  EXPECT_EQ(registry->delete_key_value(Hive::CurrentUser, "Software\\New\\Key", "Run"),
            std::unexpected(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(sim::set_failure(root.path(), Hive::CurrentUser, "K", "V", ERROR_ACCESS_DENIED));
  EXPECT_EQ(registry->set_key_value(Hive::CurrentUser, "K", "V", ValueType::Dword, dword),
            std::unexpected(ERROR_ACCESS_DENIED));
  EXPECT_EQ(registry->delete_key_value(Hive::CurrentUser, "K", "V"), std::unexpected(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace lumaro::platform::registry
