// The outside driver's link on the simulated computer: the pipe exchange against the fake
// driver pipe and injected pipe faults, the folder from the simulated registry, the settings
// file, the lock between two hosts and the backend's mode for a panel.
#include "lumaro/vdd/vdd_device.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lumaro/platform/named_pipe_sim.h"
#include "lumaro/platform/registry_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/test_support/fake_vdd_pipe.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::vdd {
namespace {

using namespace std::chrono_literals;
using platform::named_pipe::sim::PipeFaults;
using test_support::FakeVddPipe;
namespace registry = platform::registry;

constexpr const char* PIPE = "\\\\.\\pipe\\HRWVirtualDisplayPipe";

class VddDeviceTest : public ::testing::Test {
 protected:
  VddSystem system() {
    VddSystem s;
    s.registry = registry::sim::file_registry(root_.path());
    s.pipes = pipes_;
    s.local_path = [root = root_.path().string()](std::string_view path) {
      return std::filesystem::path(platform::sim::sim_windows_path(root, path));
    };
    s.app_folder = root_ / "local" / "LumaroApp";
    s.answer_window = 300ms;
    return s;
  }
  void folder_in_registry(const std::string& folder) {
    ASSERT_TRUE(registry::sim::set_string(root_.path(), registry::Hive::LocalMachine, VDD_REGISTRY_KEY,
                                          VDD_REGISTRY_VALUE, folder));
  }
  // Writes a file of the simulated computer.
  void write_file(const std::string& windows_path, const std::string& content) {
    const std::filesystem::path local = platform::sim::sim_windows_path(root_.path(), windows_path);
    std::filesystem::create_directories(local.parent_path());
    std::ofstream(local, std::ios::binary) << content;
  }

  test_support::TempFolder root_{"lm-vdd-device"};
  std::shared_ptr<platform::named_pipe::sim::UnixPipes> pipes_ =
      std::make_shared<platform::named_pipe::sim::UnixPipes>(root_.path());
};

TEST_F(VddDeviceTest, EveryPipeFaultHasItsText) {
  const std::string not_found = "cannot open \\\\.\\pipe\\HRWVirtualDisplayPipe: The system cannot find the file "
                                "specified. (0x00000002)";
  struct Case {
    const char* name;
    std::optional<FakeVddPipe::Answer> server;
    PipeFaults faults;
    std::string want;  // the ping's failure, or "" for success
  };
  const std::string not_pong =
      "\\\\.\\pipe\\HRWVirtualDisplayPipe answered PING without PONG: it is not the Virtual Display Driver's pipe";
  auto does_not_answer = [](const std::string& inner) {
    return "the Virtual Display Driver does not answer on \\\\.\\pipe\\HRWVirtualDisplayPipe (" + inner +
           "): it is not installed, or its device (Device Manager > Display adapters, hardware ID Root\\HrwVDD) is "
           "disabled";
  };
  const Case cases[] = {
      {"PONG", FakeVddPipe::Answer::Pong, {}, ""},
      {"PONG, then the server closes", FakeVddPipe::Answer::PongThenClose, {}, ""},
      {"busy once", FakeVddPipe::Answer::Pong, {.busy_opens = 1}, ""},
      {"no server", std::nullopt, {}, does_not_answer(not_found)},
      {"UTF-16 PONG only", FakeVddPipe::Answer::Utf16PongOnly, {}, not_pong},
      {"silence", FakeVddPipe::Answer::Silence, {}, not_pong},
      {"a 600-byte message", FakeVddPipe::Answer::Long600, {},
       does_not_answer("\\\\.\\pipe\\HRWVirtualDisplayPipe sent a message longer than 512 bytes: not VDD's answer")},
      {"busy twice", FakeVddPipe::Answer::Pong, {.busy_opens = 2},
       does_not_answer("cannot open \\\\.\\pipe\\HRWVirtualDisplayPipe: All pipe instances are busy. (0x000000E7)")},
      {"busy, and the wait gives up", FakeVddPipe::Answer::Pong, {.busy_opens = 1, .wait_fails = true},
       does_not_answer("\\\\.\\pipe\\HRWVirtualDisplayPipe stayed busy")},
      {"denied", FakeVddPipe::Answer::Pong, {.open_error = 5},
       does_not_answer("cannot open \\\\.\\pipe\\HRWVirtualDisplayPipe: Access is denied. (0x00000005)")},
      {"no message mode", FakeVddPipe::Answer::Pong, {.mode_error = 5},
       does_not_answer("cannot set \\\\.\\pipe\\HRWVirtualDisplayPipe to message mode: Access is denied. (0x00000005)")},
      {"the write fails", FakeVddPipe::Answer::Pong, {.write_error = 109},
       does_not_answer("cannot write to \\\\.\\pipe\\HRWVirtualDisplayPipe: Win32 error 109")},
      {"the write is not taken", FakeVddPipe::Answer::Pong, {.write_error = 258},
       does_not_answer("\\\\.\\pipe\\HRWVirtualDisplayPipe did not take the command")},
      {"a short write", FakeVddPipe::Answer::Pong, {.short_write = true},
       does_not_answer("wrote 7 of 8 bytes to \\\\.\\pipe\\HRWVirtualDisplayPipe")},
      {"a read fails", FakeVddPipe::Answer::Pong, {.read_error = 6},
       does_not_answer("cannot read from \\\\.\\pipe\\HRWVirtualDisplayPipe: Win32 error 6")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeVddPipe> server;
    if (c.server) server.emplace(root_.path(), *c.server);
    pipes_->inject(c.faults);
    const auto ping = ping_vdd(system());
    EXPECT_EQ(ping.has_value() ? std::string() : ping.error(), c.want);
    if (server && c.want.empty()) {
      const base::Bytes utf16_ping{'P', 0, 'I', 0, 'N', 0, 'G', 0};
      EXPECT_EQ(server->commands(), std::vector<base::Bytes>{utf16_ping});
    }
  }
}

TEST_F(VddDeviceTest, TheBackendChoosesFromTheSettingsFileAndASecondHostIsLockedOut) {
  FakeVddPipe server(root_.path(), FakeVddPipe::Answer::PongThenClose);
  folder_in_registry("C:\\Tools\\VDD");
  write_file("C:\\Tools\\VDD\\vdd_settings.xml",
             "<?xml version='1.0'?>\n<vdd_settings><monitors><count>1</count></monitors>\n"
             "<gpu><friendlyname>Sim GPU</friendlyname></gpu><resolutions>\n"
             "<resolution><width>1920</width><height>1080</height><refresh_rate>60</refresh_rate></resolution>\n"
             "<resolution><width>2560</width><height>1440</height><refresh_rate>60</refresh_rate></resolution>\n"
             "<resolution><width>3840</width><height>2160</height><refresh_rate>60</refresh_rate></resolution>\n"
             "</resolutions><global><g_refresh_rate>120</g_refresh_rate></global></vdd_settings>\n");
  auto first = open_vdd(system());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<virtual_monitor::VirtualDriver>>(first));
  auto& device = *std::get<std::unique_ptr<virtual_monitor::VirtualDriver>>(first);
  EXPECT_TRUE(device.is_outside());
  auto setup = device.setup_for({60000, std::nullopt, 2560, 1600});
  ASSERT_TRUE(setup.has_value()) << setup.error().text();
  EXPECT_EQ(setup->name, "VDD by HRW");
  EXPECT_EQ(setup->mode.width, 2560u);
  EXPECT_EQ(setup->mode.height, 1440u);
  EXPECT_EQ(setup->mode.refresh_mhz, 60000u);
  EXPECT_EQ(device.status_text().value(),
            "the Virtual Display Driver (1 monitor(s), 6 modes from C:\\Tools\\VDD\\vdd_settings.xml); its monitor is "
            "attached to the desktop for each session in the nearest mode it lists");
  EXPECT_EQ(dynamic_cast<VddDevice&>(device).settings().gpu_name, "Sim GPU");
  ASSERT_TRUE(device.add(*setup).has_value());  // pings again

  auto second = open_vdd(system());
  ASSERT_TRUE(std::holds_alternative<virtual_monitor::DriverOpenFailed>(second));
  EXPECT_EQ(std::get<virtual_monitor::DriverOpenFailed>(second).text,
            "another KIVO host of this user is using the Virtual Display Driver (" +
                (root_ / "local" / "LumaroApp" / "vdd-host.lock").string() +
                " is locked by another process); stop it first");

  // The record goes through the backend; the lock goes with it.
  ASSERT_TRUE(device.write_record(true).has_value());
  EXPECT_TRUE(device.record_exists());
  std::ifstream record(root_ / "local" / "LumaroApp" / "vdd-attached", std::ios::binary);
  std::stringstream text;
  text << record.rdbuf();
  EXPECT_EQ(text.str(), "Lumaro has the Virtual Display Driver's monitor on the desktop.\r\n");
  std::get<std::unique_ptr<virtual_monitor::VirtualDriver>>(first).reset();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<virtual_monitor::VirtualDriver>>(open_vdd(system())));
}

// XmlLite's steps, each failing on its own.
std::optional<platform::xml::MemoryStream> no_stream(base::ByteView) { return std::nullopt; }
std::expected<platform::xml::XmlReader, platform::win32::HResult> no_reader() {
  return std::unexpected(platform::win32::E_OUTOFMEMORY);
}
platform::win32::HResult refused_input(platform::xml::XmlReader&, const platform::xml::MemoryStream&) {
  return platform::win32::E_FAIL;
}

TEST_F(VddDeviceTest, EachStepOfReadingTheSettingsFileHasItsText) {
  folder_in_registry("C:\\VDD");
  write_file("C:\\VDD\\vdd_settings.xml", "<r><width>1920</width></r>");
  const platform::xml::XmlLite& real = platform::xml::xml_lite();
  struct Case {
    platform::xml::XmlLite xml;
    const char* text;
  };
  const Case cases[] = {
      {{no_stream, real.create_reader, real.set_input}, "cannot read the settings: no memory stream"},
      {{real.create_memory_stream, no_reader, real.set_input},
       "cannot create an XML reader: Not enough memory resources are available to complete this operation. "
       "(0x8007000E)"},
      {{real.create_memory_stream, real.create_reader, refused_input},
       "cannot read the settings: Unspecified error. (0x80004005)"},
  };
  for (const Case& c : cases) {
    VddSystem s = system();
    s.xml = &c.xml;
    auto read = read_vdd_settings(s);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.text);
  }
  auto read = read_vdd_settings(system());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(std::get<SettingsFile::Present>(read->file.content).complete);
}

TEST_F(VddDeviceTest, WhereTheSettingsComeFromAndWhyTheyCannotBeUsed) {
  FakeVddPipe server(root_.path(), FakeVddPipe::Answer::PongThenClose);
  auto failed_text = [&] {
    auto opened = open_vdd(system());
    if (auto* failed = std::get_if<virtual_monitor::DriverOpenFailed>(&opened)) return failed->text;
    return std::string("(opened)");
  };

  // No registry value and no file: the default folder and the built-in list.
  auto built_in = open_vdd(system());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<virtual_monitor::VirtualDriver>>(built_in));
  auto* device = dynamic_cast<VddDevice*>(std::get<std::unique_ptr<virtual_monitor::VirtualDriver>>(built_in).get());
  EXPECT_EQ(device->folder(), "C:\\VirtualDisplayDriver");
  EXPECT_EQ(device->settings().modes.size(), 36u);
  EXPECT_EQ(device->settings_source(), "VDD's built-in list (there is no C:\\VirtualDisplayDriver\\vdd_settings.xml)");
  auto setup = device->setup_for({60000, std::nullopt, 2560, 1600});
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->mode.width, 2560u);
  EXPECT_EQ(setup->mode.height, 1440u);
  built_in = {};

  folder_in_registry("C:\\VDD");
  write_file("C:\\VDD\\option.txt", "1\n");
  EXPECT_EQ(failed_text(), "VDD's settings in C:\\VDD cannot be used: VDD's folder has option.txt but no "
                           "vdd_settings.xml (VDD 23.x); the host reads only vdd_settings.xml");

  write_file("C:\\VDD\\vdd_settings.xml", "<a>" + std::string(VDD_MAX_SETTINGS_BYTES - 8, ' ') + "</a>\n");
  EXPECT_EQ(failed_text(), "(opened)");  // exactly 1048576 bytes
  write_file("C:\\VDD\\vdd_settings.xml", "<a>" + std::string(VDD_MAX_SETTINGS_BYTES - 7, ' ') + "</a>\n");
  EXPECT_EQ(failed_text(), "cannot read VDD's settings: C:\\VDD\\vdd_settings.xml is larger than 1048576 bytes");

  write_file("C:\\VDD\\vdd_settings.xml", "<r><height>1080</height></r>");
  EXPECT_EQ(failed_text(), "VDD's settings in C:\\VDD cannot be used: a <height> or <refresh_rate> comes before the "
                           "<width> or <height> it needs (VDD's device cannot start with this file)");

  // A document type is refused where it stands: the reading stops and the file counts as broken off.
  write_file("C:\\VDD\\vdd_settings.xml",
             "<!DOCTYPE r [<!ENTITY w SYSTEM \"file:///etc/hostname\">]><r><width>&w;</width></r>");
  auto read = read_vdd_settings(system());
  ASSERT_TRUE(read.has_value()) << read.error();
  const auto* present = std::get_if<SettingsFile::Present>(&read->file.content);
  ASSERT_NE(present, nullptr);
  EXPECT_FALSE(present->complete);
  EXPECT_TRUE(present->items.empty());

  ASSERT_TRUE(registry::sim::set_dword(root_.path(), registry::Hive::LocalMachine, VDD_REGISTRY_KEY,
                                       VDD_REGISTRY_VALUE, 1));
  EXPECT_EQ(failed_text(),
            "cannot read VDD's settings: cannot read HKLM\\SOFTWARE\\Harlowe\\VirtualDisplayDriver\\VDDPATH: Win32 "
            "error 1630");

  VddSystem no_app_folder = system();
  no_app_folder.app_folder.reset();
  auto unlocked = open_vdd(no_app_folder);
  ASSERT_TRUE(std::holds_alternative<virtual_monitor::DriverOpenFailed>(unlocked));
  EXPECT_EQ(std::get<virtual_monitor::DriverOpenFailed>(unlocked).text,
            "another KIVO host of this user is using the Virtual Display Driver (there is no %LOCALAPPDATA% to keep "
            "the lock in); stop it first");
  EXPECT_EQ(PIPE, VDD_PIPE_NAME);
}

}  // namespace
}  // namespace lumaro::vdd
