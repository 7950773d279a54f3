/*
 * Runs the desktop helpers mostly on fake sources: a registry kept in a temporary folder, one that
 * keeps asking for more room, network monitors fed from shared state, and an invented name source.
 * The registry and document tests write values or files, call the helper and compare its result,
 * error texts included. Later steps overwrite or remove what earlier ones wrote, so the order
 * inside a test matters. One check uses the real host name.
 */
#include "lumaro/desktop/windows_helpers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lumaro/platform/network_monitor_fake.h"
#include "lumaro/platform/registry_sim.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

namespace registry = platform::registry;
namespace network = platform::network_monitor;
using test_support::TempFolder;

// Spelled out instead of using LUMARO_MACHINE_KEY, so a change to that constant makes the cable
// device test fail.
constexpr std::string_view KEY = "SOFTWARE\\Quelmark\\Lumaro";

// Answers ERROR_MORE_DATA with a fixed need, and records the buffer sizes it was offered.
class GrowingRegistry final : public Registry {
 public:
  explicit GrowingRegistry(std::uint32_t needed) : needed_(needed) {}
  std::expected<registry::ValueRead, registry::RegistryError> get_value(Hive, std::string_view, std::string_view,
                                                                       std::uint32_t,
                                                                       std::span<std::uint8_t> buffer) override {
    // Sizes are recorded in bytes, so a first buffer of 260 units shows as 520.
    offered.push_back(buffer.size());
    return std::unexpected(registry::RegistryError{registry::ERROR_MORE_DATA, needed_});
  }
  std::vector<std::size_t> offered;

 private:
  std::uint32_t needed_;
};

TEST(RegistryReadTest, TextsAreReadWholeAfterOneRetry) {
  TempFolder root("lm-desktop-registry");
  // 300 characters do not fit the first buffer of 260 units, so reading them whole needs the
  // retry.
  const std::string long_text(300, 'x');
  ASSERT_TRUE(registry::sim::set_string(root.path(), Hive::CurrentUser, KEY, "Long", long_text));
  ASSERT_TRUE(registry::sim::set_dword(root.path(), Hive::CurrentUser, KEY, "Count", 3));
  ASSERT_TRUE(registry::sim::set_failure(root.path(), Hive::CurrentUser, KEY, "Denied", 5));
  auto reg = registry::sim::file_registry(root.path());
  EXPECT_EQ(read_registry_text(*reg, Hive::CurrentUser, KEY, "Long"), long_text);
  EXPECT_EQ(read_registry_text(*reg, Hive::CurrentUser, KEY, "Missing"), std::nullopt);
  EXPECT_EQ(read_registry_text(*reg, Hive::CurrentUser, KEY, "Count"),
            std::unexpected(RegistryReadError{registry::ERROR_UNSUPPORTED_TYPE}));
  const auto denied = read_registry_text(*reg, Hive::CurrentUser, KEY, "Denied");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), platform::win32::win32_error_text(5));
}

// A need of 70000 bytes becomes 35000 + 1 units, offered as 70002 bytes. That buffer is above the
// retry limit, so the second ERROR_MORE_DATA ends the read.
TEST(RegistryReadTest, ABufferThatKeepsGrowingStops) {
  GrowingRegistry growing(70000);  // more than 32767 units
  EXPECT_EQ(read_registry_value(growing, Hive::LocalMachine, KEY, "V", registry::RRF_RT_ANY),
            std::unexpected(RegistryReadError{registry::ERROR_MORE_DATA}));
  EXPECT_EQ(growing.offered, (std::vector<std::size_t>{520, 70002}));
  // This need works out at 2147483649 units, above the 32-bit signed maximum, so the read is
  // refused before a second buffer is made and the error carries no code.
  GrowingRegistry huge(0xFFFFFFFF);
  const auto refused = read_registry_value(huge, Hive::LocalMachine, KEY, "V", registry::RRF_RT_ANY);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the value is too long");
}

TEST(CableSetUpDevicesTest, NonEmptyStringsInOrderAndNothingOnErrors) {
  TempFolder root("lm-desktop-registry");
  auto reg = registry::sim::file_registry(root.path());
  EXPECT_TRUE(read_cable_set_up_devices(*reg).empty());
  // The empty string in the middle shows that the walk goes on past it and still finds the last
  // device.
  ASSERT_TRUE(registry::sim::set_multi_string(root.path(), Hive::LocalMachine, KEY, "UsbCableDevices",
                                              {"USB\\VID_18D1&PID_4EE7\\A1", "", "USB\\B2"}));
  EXPECT_EQ(read_cable_set_up_devices(*reg), (std::vector<std::string>{"USB\\VID_18D1&PID_4EE7\\A1", "USB\\B2"}));
  ASSERT_TRUE(registry::sim::set_string(root.path(), Hive::LocalMachine, KEY, "UsbCableDevices", "USB\\A1"));
  EXPECT_TRUE(read_cable_set_up_devices(*reg).empty());  // the wrong type
}

TEST(WindowsFactsTest, NameFromBuildRevisionAndDisplayVersion) {
  EXPECT_EQ(windows_name(22000, 2861, "23H2"), "Windows 11 23H2 (build 22000.2861)");
  // 21999 is the last build named Windows 10 and 22000 the first named Windows 11. The blank
  // display version must not leave a double space.
  EXPECT_EQ(windows_name(21999, std::nullopt, "  "), "Windows 10 (build 21999)");
  EXPECT_EQ(windows_name(19045, std::nullopt, std::nullopt), "Windows 10 (build 19045)");
  EXPECT_EQ(windows_name(std::nullopt, 5, "22H2"), "Windows");

  TempFolder root("lm-desktop-facts");
  auto reg = registry::sim::file_registry(root.path());
  // Reads the registry anew at each call, so every check sees the values written just before it.
  const auto facts = [&] { return windows_facts(*reg, "pt-BR"); };
  EXPECT_EQ(facts(), (WindowsFacts{"Windows", std::nullopt, "pt-BR"}));
  EXPECT_EQ(windows_version_text(facts()), "unknown");
  ASSERT_TRUE(registry::sim::set_string(root.path(), Hive::LocalMachine, WINDOWS_VERSION_KEY, "CurrentBuildNumber", " +22631 "));
  ASSERT_TRUE(registry::sim::set_dword(root.path(), Hive::LocalMachine, WINDOWS_VERSION_KEY, "UBR", 2861));
  ASSERT_TRUE(registry::sim::set_string(root.path(), Hive::LocalMachine, WINDOWS_VERSION_KEY, "DisplayVersion", "23H2"));
  EXPECT_EQ(facts(), (WindowsFacts{"Windows 11 23H2 (build 22631.2861)", 22631, "pt-BR"}));
  EXPECT_EQ(windows_version_text(facts()), "10.0.22631");
  // In turn: no digits, a minus sign, one above the largest 32-bit value, and a trailing letter.
  // Each must leave the build unknown, not cut short or wrapped.
  for (std::string_view bad : {"", "-1", "4294967296", "22631a"}) {
    ASSERT_TRUE(registry::sim::set_string(root.path(), Hive::LocalMachine, WINDOWS_VERSION_KEY, "CurrentBuildNumber", bad));
    EXPECT_EQ(facts().build, std::nullopt) << bad;
  }
}

TEST(NetworkListMonitorTest, CategoriesAndInternetAreMappedAndAFailureDropsTheMonitor) {
  auto state = std::make_shared<network::FakeNetworkState>();
  int made = 0;
  NetworkListMonitor monitor([&] {
    ++made;
    return std::make_unique<network::FakeNetworkMonitor>(state);
  });
  state->set(std::vector<network::ConnectedNetwork>{
      {"Office", network::NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED, network::NLM_CONNECTIVITY_IPV6_INTERNET},
      {"Home", network::NLM_NETWORK_CATEGORY_PRIVATE, network::NLM_CONNECTIVITY_IPV4_INTERNET},
      {"Cafe", 7, network::NLM_CONNECTIVITY_IPV4_LOCALNETWORK},
  });
  EXPECT_EQ(monitor.connected_networks(),
            (std::vector<host_app::NetworkInfo>{{"Office", true, 2}, {"Home", true, 1}, {"Cafe", false, 0}}));
  EXPECT_TRUE(monitor.connected_networks());
  EXPECT_EQ(made, 1);
  // The failing call still uses the first monitor and then drops it, so made reaches 2 only at the
  // next call. Both monitors share state, which is how the new one sees the empty list, a success
  // and not an error.
  state->set(std::unexpected(base::TextError{"netlink dump failed"}));
  EXPECT_EQ(monitor.connected_networks(), std::unexpected(std::string("the Network List Manager failed: netlink dump failed")));
  state->set(std::vector<network::ConnectedNetwork>{});
  EXPECT_TRUE(monitor.connected_networks());
  EXPECT_EQ(made, 2);
  // The trailing call builds a watcher from the returned factory; the check is only that it is not
  // null.
  EXPECT_TRUE(network_watcher_factory([&] { return std::make_unique<network::FakeNetworkMonitor>(state); })());
}

// Of the six kinds, one is empty, one is a unit over the limit and one fails. The default branch
// serves two kinds, which is why "desk" appears twice.
TEST(ComputerNamesTest, SkipsEmptyTooLongAndUnreadableNames) {
  const auto source = [](ComputerNameKind kind) -> std::expected<std::u16string, Win32Error> {
    switch (kind) {
      case ComputerNameKind::NetBios:
        return u"DESK";
      case ComputerNameKind::DnsHostname:
        return u"";
      case ComputerNameKind::DnsFullyQualified:
        return std::u16string(1025, u'a');
      case ComputerNameKind::PhysicalNetBios:
        return std::unexpected(Win32Error{234});
      default:
        return u"desk";
    }
  };
  EXPECT_EQ(computer_names(source), (std::vector<std::string>{"DESK", "desk", "desk"}));
  const auto mine = computer_names();
  // All six kinds must be readable on the computer running the test, so that index 1 is the host
  // name and index 4 its physical counterpart.
  ASSERT_EQ(mine.size(), 6u);
  EXPECT_EQ(mine[1], mine[4]);
}

TEST(IsHttpsLinkTest, AcceptsOnlyPlainHttpsAddresses) {
  const std::string long_address = "https://example.com/" + std::string(2048 - 20, 'a');
  struct Case {
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {"https://example.com", true},
      {"https://example.com/path?q=1#top", true},
      {"https://a", true},
      {long_address, true},
      {long_address + "a", false},
      {"https://", false},
      {"https:///path", false},
      {"HTTPS://example.com", false},
      {"http://example.com", false},
      {"https://user@example.com", false},
      {"https://example.com/@me", true},  // "@" after the host part
      {"https://example.com/a b", false},
      {"https://example.com/\xC2\xA0", false},      // U+00A0
      {"https://example.com/\xE3\x80\x80", false},  // U+3000
      {"https://example.com/\xC2\x85", false},      // U+0085
      {"https://example.com/\x7F", false},
      {"https://example.com\\evil", false},
      {"https://example.com/\xff", false},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes so that a failure on a long address stays readable.
    SCOPED_TRACE(c.address.substr(0, 60));
    EXPECT_EQ(is_https_link(c.address), c.accepted);
  }
}

TEST(ReadDocumentTest, NamesFoldersMarksAndLineEnds) {
  TempFolder app;
  // Two byte-order marks check that stripping repeats, and the lone CR between "two" and "three"
  // must survive.
  std::ofstream(app / "LICENSE.txt", std::ios::binary) << "\xEF\xBB\xBF\xEF\xBB\xBFone\r\ntwo\rthree\r\n";
  EXPECT_EQ(read_document("licence", app.path()), "one\ntwo\rthree\n");
  EXPECT_EQ(read_document("license", app.path()), std::unexpected(std::string("no document named \"license\"")));
  EXPECT_EQ(read_document("a\"b", app.path()), std::unexpected(std::string("no document named \"a\\\"b\"")));
  const auto missing = read_document("notices", app.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read THIRD-PARTY-NOTICES.txt: No such file or directory (os error 2)");

  std::filesystem::create_directories(app / "Contents" / "MacOS");
  std::filesystem::create_directories(app / "Contents" / "Resources");
  std::ofstream(app / "Contents" / "Resources" / "THIRD-PARTY-NOTICES.txt") << "notes";
  EXPECT_EQ(read_document("notices", app / "Contents" / "MacOS"), "notes");
  // This folder is tried first, but the byte 0xFF is not valid UTF-8, so the reader falls through
  // to Resources.
  std::ofstream(app / "Contents" / "MacOS" / "THIRD-PARTY-NOTICES.txt") << "\xff";
  EXPECT_EQ(read_document("notices", app / "Contents" / "MacOS"), "notes");  // the first readable one
  // Now both folders fail, and the message gives the missing file in Resources, not the invalid
  // UTF-8 found first.
  std::filesystem::remove(app / "Contents" / "Resources" / "THIRD-PARTY-NOTICES.txt");
  EXPECT_EQ(read_document("notices", app / "Contents" / "MacOS"),
            std::unexpected(std::string("cannot read THIRD-PARTY-NOTICES.txt: No such file or directory (os error 2)")));
}

}  // namespace
}  // namespace lumaro::desktop
