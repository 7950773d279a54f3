// lumaro-cast as a program: exit codes, where its lines go, and the commands on a fresh
// simulated computer (one 1920 x 1080 monitor on "Sim GPU", the own driver's daemon) each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "cast_process.h"

namespace lumaro::cast_program::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* CLOSING =
    "`serve --codec auto` offers the available ones; the session uses the first in the order av1, hevc, h264 that the "
    "client can also decode in hardware.";

// A run that ends by itself: its exit code, its whole standard output (or the start of it), and
// the last line of standard error.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  std::string out_starts;   // standard output starts with it
  std::string last_err;     // the last line of standard error ("" : no check)
  EnvChanges env = {};
};

TEST(LumaroCastTest, CommandsThatEndByThemselves) {
  const std::string no_vdd =
      "error: the Virtual Display Driver does not answer on \\\\.\\pipe\\HRWVirtualDisplayPipe (cannot open "
      "\\\\.\\pipe\\HRWVirtualDisplayPipe: The system cannot find the file specified. (0x00000002)): it is not "
      "installed, or its device (Device Manager > Display adapters, hardware ID Root\\HrwVDD) is disabled. The "
      "Virtual Display Driver is evaluated in "
      "docs/vdd-evaluation.md and is not installed by KIVO yet; use --virtual-driver ours, or stream an existing "
      "monitor with --monitor 0";
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, "Streams a monitor of this PC", ""},
      {"help subcommand", {"help", "list-monitors"}, 0, "", ""},
      {"unknown subcommand", {"frobnicate"}, 2, "", "For more information, try '--help'."},
      {"unknown option", {"list-monitors", "--bogus"}, 2, "", "For more information, try '--help'."},
      {"list-monitors", {"list-monitors"}, 0, "0: \\\\.\\DISPLAY1  1920x1080 at (0, 0)  on Sim GPU\n", ""},
      {"list-encoders",
       {"list-encoders"},
       0,
       "encoders on Sim GPU for monitor 0 (1920x1080), each tried at 1920x1080, 60 fps:\n",
       ""},
      {"list-encoders of a missing monitor",
       {"list-encoders", "--monitor", "5"},
       3,
       "",
       "error: there is no monitor 5: this PC has 1 (see `lumaro-cast list-monitors`)"},
      {"status of the outside driver", {"virtual-display", "status", "--virtual-driver", "vdd"}, 7, "", no_vdd},
      {"add on the outside driver",
       {"virtual-display", "add", "--virtual-driver", "vdd", "--width", "1920", "--height", "1080"},
       7,
       "",
       no_vdd},
      {"pair without a device",
       {"pair", "--listen", "127.0.0.1:0", "--mux-listen", "off", "--discovery", "off", "--timeout-s", "1"},
       8,
       "",
       "error: no device paired within 1 s"},
      {"list-paired on a fresh keyring", {"list-paired"}, 0, "host key: ", ""},
      {"unpair of an unknown key",
       {"unpair", " AB12-nothing "},
       8,
       "",
       "error: no paired device has the key  AB12-nothing  (see list-paired)"},
      {"no folder for the keys",
       {"list-paired"},
       1,
       "",
       "error: cannot find %LOCALAPPDATA% for the keys",
       {{"LOCALAPPDATA", std::nullopt}, {"HOME", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CastMachine machine;
    const Finished f = run_cast(machine, c.args, c.env);
    EXPECT_EQ(f.exit_code, c.exit_code) << f.err;
    EXPECT_THAT(f.out, StartsWith(c.out_starts));
    if (!c.last_err.empty()) {
      EXPECT_EQ(last_line(f.err), c.last_err);
    }
    if (c.exit_code == 2) {
      EXPECT_EQ(f.out, "");  // parse failures go to standard error alone
    }
    if (c.args[0] == "--help") {
      EXPECT_EQ(f.err, "");  // nothing is started for a help request
    }
  }
}

TEST(LumaroCastTest, ListEncodersTriesEachCodecInOrder) {
  CastMachine machine;
  const Finished f = run_cast(machine, {"list-encoders"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  const auto lines = lines_of(f.out);
  ASSERT_EQ(lines.size(), 5u) << f.out;
  EXPECT_THAT(lines[1], StartsWith("  av1: "));
  EXPECT_THAT(lines[2], StartsWith("  hevc: "));
  EXPECT_THAT(lines[3], StartsWith("  h264: "));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex("  \\w+: (not )?available \\(.+\\)")));
  EXPECT_EQ(lines[4], CLOSING);
  // Each encoder opened says on standard error which properties it took.
  for (int i = 1; i <= 3; ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, std::regex("  \\w+: available \\((.+)\\)"))) continue;
    EXPECT_THAT(f.err, HasSubstr("encoder " + m[1].str() + ": properties ")) << f.err;
  }
}

TEST(LumaroCastTest, ListPairedOnAFreshKeyring) {
  CastMachine machine;
  // Before any host ran there are no keys, and listing makes none.
  const std::filesystem::path keys = machine.path() / "local" / "LumaroApp" / "host-keys.bin";
  const Finished none = run_cast(machine, {"list-paired"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "host key: none yet (" + keys.string() +
                          " does not exist; the first start of the host makes it)\nno paired devices\n");
  EXPECT_FALSE(std::filesystem::exists(keys.parent_path()));
  const Finished elsewhere = run_cast(machine, {"list-paired", "--keys-file", "/nonexistent/dir/keys.bin"});
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  EXPECT_FALSE(std::filesystem::exists("/nonexistent"));

  // The keys are the user's: in the data folder of the run's LOCALAPPDATA, made by the host.
  ASSERT_EQ(run_cast(machine, {"pair", "--listen", "127.0.0.1:0", "--mux-listen", "off", "--discovery", "off",
                               "--timeout-s", "1"})
                .exit_code,
            8);
  ASSERT_TRUE(std::filesystem::exists(keys));
  const Finished f = run_cast(machine, {"list-paired"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  const auto lines = lines_of(f.out);
  ASSERT_EQ(lines.size(), 2u) << f.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("host key: [0-9a-f]{4}(-[0-9a-f]{4}){3}"))) << lines[0];
  EXPECT_EQ(lines[1], "no paired devices");
}

// A host's start keeps the data folder and its files the user's alone, also when an older build
// left them open to others.
TEST(LumaroCastTest, TheHostNarrowsItsDataFolderToTheUser) {
  namespace fs = std::filesystem;
  CastMachine machine;
  const fs::path data = machine.path() / "local" / "LumaroApp";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0755));
  { std::ofstream(data / "settings.ini") << "[devices]\n"; }
  fs::permissions(data / "settings.ini", fs::perms(0644));
  ASSERT_EQ(run_cast(machine, {"pair", "--listen", "127.0.0.1:0", "--mux-listen", "off", "--discovery", "off",
                               "--timeout-s", "1"})
                .exit_code,
            8);
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(data / "settings.ini").permissions(), owner_rw);
  EXPECT_EQ(fs::status(data / "host-keys.bin").permissions(), owner_rw);
}

TEST(LumaroCastTest, StatusOfTheOwnDriverWithoutMonitors) {
  CastMachine machine;
  const Finished f = run_cast(machine, {"virtual-display", "status"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  const auto lines = lines_of(f.out);
  ASSERT_EQ(lines.size(), 2u) << f.out;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("driver: the Lumaro driver, installed, version \\d+\\.\\d+\\.\\d+, 0 of 4 monitors in use "
                           "\\(by every program\\)")))
      << lines[0];
  EXPECT_EQ(lines[1], "no virtual monitor of this driver is listed by Windows");
  EXPECT_EQ(f.err, "host: desktop: the simulated computer (no X server: DISPLAY is not set)\n");
}

constexpr const char* ADDED =
    "added \"KIVO Display\" (1280x720 at 60000 mHz) as \\\\.\\DISPLAY2, `serve --monitor 1` mirrors it";
const std::vector<std::string> ADD = {"virtual-display", "add", "--width", "1280", "--height", "720"};

// How `add` is told to remove its monitor.
enum class Removal { Enter, LastLineWithoutBreak, CtrlCWithInputClosed, CtrlCWithInputOpen, Terminate };

TEST(LumaroCastTest, AddKeepsTheMonitorUntilEnterOrCtrlC) {
  for (Removal removal : {Removal::Enter, Removal::LastLineWithoutBreak, Removal::CtrlCWithInputClosed,
                          Removal::CtrlCWithInputOpen, Removal::Terminate}) {
    SCOPED_TRACE(static_cast<int>(removal));
    CastMachine machine;
    CastRun add(machine, ADD, CastRun::Input::Pipe);
    ASSERT_TRUE(add.wait_for_line("press Enter or Ctrl+C to remove it")) << add.err();
    const bool by_signal = removal != Removal::Enter && removal != Removal::LastLineWithoutBreak;
    switch (removal) {
      case Removal::Enter: add.write_input("\n"); break;
      case Removal::LastLineWithoutBreak:
        add.write_input("ok");
        add.close_input();
        break;
      case Removal::CtrlCWithInputClosed:
        // End of input alone leaves the monitor: only Ctrl+C removes it then.
        add.close_input();
        {
          const Finished status = run_cast(machine, {"virtual-display", "status"});
          EXPECT_THAT(status.out, HasSubstr("  KIVO Display: \\\\.\\DISPLAY2 (--monitor 1)\n"));
        }
        add.signal(SIGINT);
        add.signal(SIGINT);  // a second Ctrl+C neither ends the program nor prints again
        break;
      case Removal::CtrlCWithInputOpen:
        // The Enter watch is still reading when the monitor goes; it must end with the command.
        add.signal(SIGINT);
        break;
      case Removal::Terminate: add.signal(SIGTERM); break;
    }
    const Finished f = add.wait();
    EXPECT_EQ(f.signal, 0);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_THAT(lines_of(f.out), ElementsAre(ADDED, "press Enter or Ctrl+C to remove it", "removed"));
    const auto err = lines_of(f.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), "host: stopping (Ctrl+C)"), by_signal ? 1 : 0) << f.err;
    // The monitor went with it.
    const Finished after = run_cast(machine, {"virtual-display", "status"});
    EXPECT_THAT(after.out, HasSubstr("0 of 4 monitors in use"));
  }
}

TEST(LumaroCastTest, AnotherProgramSeesTheAddedMonitor) {
  CastMachine machine;
  CastRun add(machine, ADD, CastRun::Input::Pipe);
  ASSERT_TRUE(add.wait_for_line("press Enter or Ctrl+C to remove it")) << add.err();

  const Finished status = run_cast(machine, {"virtual-display", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const auto lines = lines_of(status.out);
  ASSERT_EQ(lines.size(), 2u) << status.out;
  EXPECT_THAT(lines[0], HasSubstr(", 1 of 4 monitors in use (by every program)"));
  EXPECT_EQ(lines[1], "  KIVO Display: \\\\.\\DISPLAY2 (--monitor 1)");
  const Finished monitors = run_cast(machine, {"list-monitors"});
  EXPECT_THAT(lines_of(monitors.out), ElementsAre("0: \\\\.\\DISPLAY1  1920x1080 at (0, 0)  on Sim GPU",
                                                  "1: \\\\.\\DISPLAY2  1280x720 at (1920, 0)  on Sim GPU"));

  // A second host on the same computer asking for the same monitor meets it and is refused.
  const Finished second = run_cast(machine, ADD);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(last_line(second.err),
            "error: virtual monitor: a virtual monitor for this client already exists (another lumaro-cast may be "
            "running)");

  add.write_input("\n");
  EXPECT_EQ(add.wait().exit_code, 0);
}

}  // namespace
}  // namespace lumaro::cast_program::test
