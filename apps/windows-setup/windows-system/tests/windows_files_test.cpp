/*
 * Runs the sandboxed Windows system layer through netsh calls, package folder copies, process
 * handling and the USB cable record, and checks results and exact error texts. Inputs are Windows
 * paths; local() turns one into the host path inside the sandbox, so a test can plant real files
 * next to the code it checks. Failures come from faults() and from the registry simulator, set
 * shortly before the call that should meet them. Statements within a test build on each other: the
 * show needs the rule added earlier, and the second folder removal needs the first.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "lumaro/base/json.h"
#include "lumaro/platform/registry_sim.h"
#include "sandbox_computer.h"

// POSIX leaves this declaration to the program; it goes to posix_spawn so that the child inherits
// the test's environment.
extern char** environ;

namespace lumaro::windows_setup::test {
namespace {

namespace fs = std::filesystem;
using WindowsFilesTest = SandboxComputer;

// A file that cannot be opened gives an empty list, just like an empty file, because the first
// getline already fails.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(WindowsFilesTest, NetshGetsEachArgumentWholeAndIsQuietOnShow) {
  // Spaces, parentheses, backslashes and inner quotes are what a badly quoted command line would
  // split or drop. The log is compared as one JSON array of ten strings.
  const std::vector<std::string> add{"advfirewall", "firewall", "add", "rule", "name=Lumaro (TCP 47800)", "dir=in",
                                     "action=allow", "program=C:\\Program Files\\Lumaro\\lumaro.exe",
                                     "description=Lets \"KIVO\" devices connect", "enable=yes"};
  auto added = system_.run_netsh(add);
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_EQ(*added, 0u);
  base::JsonValue::Array expected;
  for (const auto& a : add) expected.emplace_back(a);
  EXPECT_EQ(lines_of(root_ + "/netsh.log"), std::vector<std::string>{base::JsonValue(expected).compact()});

  const std::vector<std::string> show{"advfirewall", "firewall", "show", "rule", "name=Lumaro (TCP 47800)"};
  EXPECT_EQ(*system_.run_netsh(show), 0u);
  const std::vector<std::string> show_missing{"advfirewall", "firewall", "show", "rule", "name=missing"};
  EXPECT_EQ(*system_.run_netsh(show_missing), 1u);
  EXPECT_EQ(err_.str(), "") << "a show is never echoed";
  // Exit code 1 again, yet this time the output reaches err_, so the verb decides and not the
  // code.
  const std::vector<std::string> delete_missing{"advfirewall", "firewall", "delete", "rule", "name=missing"};
  EXPECT_EQ(*system_.run_netsh(delete_missing), 1u);
  EXPECT_EQ(err_.str(), "netsh: No rules match the specified criteria.\n");

  faults().inject("CreateProcessW", 2);
  EXPECT_EQ(system_.run_netsh(show).error().text(),
            "cannot run C:\\Windows\\System32\\netsh.exe: The system cannot find the file specified. (os error 2)");
  // The folder is needed to build the path to netsh.exe, so this text names neither the program
  // nor an error code.
  faults().inject("GetSystemDirectoryW", 0);
  EXPECT_EQ(system_.run_netsh(show).error().text(), "cannot find the Windows system folder");
}

TEST_F(WindowsFilesTest, CopyingAPackageFolderEmptiesTheTargetFirst) {
  const std::string source = "C:\\Program Files\\Lumaro\\drivers\\idd";
  const std::string target = "C:\\Program Files\\Lumaro\\drivers\\local-signing\\idd";
  // The folder must exist before the write: an ofstream on a missing path fails silently, and the
  // stale.txt check would then prove nothing. The temporary stream closes at the end of its
  // statement, so the file is complete before the copy starts.
  fs::create_directories(local(target));
  std::ofstream(local(target) + "/stale.txt") << "old";
  const std::vector<std::string> files{"LumaroIdd.inf", "lumaroidd.cat"};
  ASSERT_TRUE(system_.copy_package_folder(source, target, files).has_value());
  EXPECT_FALSE(system_.is_file(target + "\\stale.txt"));
  EXPECT_TRUE(system_.is_file(target + "\\LumaroIdd.inf"));
  EXPECT_TRUE(system_.is_folder(target));
  EXPECT_FALSE(system_.is_folder(target + "\\LumaroIdd.inf"));

  // Files are copied in list order without a rollback. The target is emptied first, so the INF
  // found afterwards comes from this call and not from the previous one.
  const std::vector<std::string> missing{"LumaroIdd.inf", "nothing.bin"};
  EXPECT_EQ(system_.copy_package_folder(source, target, missing).error().text(),
            "cannot copy nothing.bin to " + target + ": The system cannot find the file specified. (os error 2)");
  EXPECT_TRUE(system_.is_file(target + "\\LumaroIdd.inf")) << "files copied before stay";

  faults().inject("RemoveDirectoryW", 5);
  EXPECT_EQ(system_.copy_package_folder(source, target, files).error().text(),
            "cannot empty " + target + ": Access is denied. (os error 5)");
  faults().inject("CreateDirectoryW", 5);
  EXPECT_EQ(system_.copy_package_folder(source, target + "2", files).error().text(),
            "cannot create " + target + "2: Access is denied. (os error 5)");
  // Succeeds because the failed copy above used up the RemoveDirectoryW fault; a fault injected
  // this way does not stay for later calls.
  ASSERT_TRUE(system_.remove_folder(target).has_value());
  ASSERT_TRUE(system_.remove_folder(target).has_value()) << "a missing folder is success";
  // The folder is gone by now, yet the removal still reaches RemoveDirectoryW, so an error other
  // than a missing folder is passed on.
  faults().inject("RemoveDirectoryW", 32);
  EXPECT_EQ(system_.remove_folder(target).error().text(),
            "cannot remove " + target +
                ": The process cannot access the file because it is being used by another process. (os error 32)");
}

TEST_F(WindowsFilesTest, AProcessRunningTheInstalledProgramIsFoundAndEnded) {
  const std::string program = local("C:\\Program Files\\X\\LUMARO.EXE");
  fs::create_directories(fs::path(program).parent_path());
  // A copy of sleep plays the installed program, so a real process runs from the sandbox path. Its
  // 30 seconds limit how long it can outlive a test that stops early.
  fs::copy_file("/bin/sleep", program);
  std::string a0 = program, a1 = "30";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // Lower case and forward slashes are matched against a file name in upper case; the entry
  // returned keeps the Windows spelling.
  const std::string wanted[] = {"c:/program files/x/lumaro.exe", "c:/program files/x/lumaro-cast.exe"};
  auto found = system_.list_processes(wanted);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], (ProcessEntry{static_cast<std::uint32_t>(child), "C:\\Program Files\\X\\LUMARO.EXE"}));

  // 258 is WAIT_TIMEOUT. The process has already been ended by then, as WIFSIGNALED confirms
  // below, so the error speaks only of the wait.
  faults().inject("WaitForSingleObject", 258);
  EXPECT_EQ(system_.end_process(static_cast<std::uint32_t>(child)).error().text(),
            fmt::format("process {} was still running 5 s after it was ended", child));
  int status = 0;
  // Reap before listing again: until waitpid runs, the killed child stays a zombie and its process
  // id is still taken.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(system_.list_processes(wanted)->empty());
  EXPECT_EQ(system_.end_process(static_cast<std::uint32_t>(child)).error().text(),
            fmt::format("cannot open process {}: The parameter is incorrect. (0x80070057) (0x80070057)", child));
  faults().inject("EnumProcesses", 5);
  EXPECT_EQ(system_.list_processes(wanted).error().text(),
            "cannot list the processes: Access is denied. (0x80070005) (0x80070005) (run elevated)");
}

TEST_F(WindowsFilesTest, TheCableRecordKeepsItsPairsAndLeavesNoTraceWhenEmpty) {
  CableRecord record;
  record.devices = {"USB\\VID_18D1&PID_4EE7\\A"};
  // The node id has a / of its own. A split at the last one would leave just 8 as the node.
  record.nodes = {{"USB\\VID_18D1&PID_4EE7\\A", "USB\\VID_18D1&PID_4EE7&MI_01\\7/8"}};
  ASSERT_TRUE(system_.write_cable_record(record).has_value());
  EXPECT_EQ(*system_.read_cable_record(), record) << "everything after the first / is the node";

  // Planted past the writer: an entry without a / stands for both the device and its node.
  ASSERT_TRUE(platform::registry::sim::set_multi_string(root_, platform::registry::Hive::LocalMachine,
                                                        "SOFTWARE\\Quelmark\\Lumaro", "UsbCableNodes", {"SAME"}));
  EXPECT_EQ(system_.read_cable_record()->nodes, (std::vector<CableNode>{{"SAME", "SAME"}}));

  ASSERT_TRUE(system_.write_cable_record(CableRecord{}).has_value());
  EXPECT_FALSE(layers_.registry->query_key(platform::registry::Hive::LocalMachine, "SOFTWARE\\Quelmark").has_value());
  ASSERT_TRUE(system_.write_cable_record(CableRecord{}).has_value()) << "again, without the key";

  ASSERT_TRUE(platform::registry::sim::set_failure(root_, platform::registry::Hive::LocalMachine,
                                                   "SOFTWARE\\Quelmark\\Lumaro", "UsbCableNodes", 5));
  EXPECT_EQ(system_.read_cable_record().error().text(),
            "cannot read HKLM\\SOFTWARE\\Quelmark\\Lumaro\\UsbCableDevices (error 5)");
  EXPECT_EQ(system_.write_cable_record(record).error().text(),
            "cannot write HKLM\\SOFTWARE\\Quelmark\\Lumaro\\UsbCableDevices (error 5)");
  // The key is created before values are written, so this refusal names the key and not a value.
  faults().inject("RegCreateKeyExW", 5);
  EXPECT_EQ(system_.write_cable_record(record).error().text(), "cannot create HKLM\\SOFTWARE\\Quelmark\\Lumaro (error 5)");
}

}  // namespace
}  // namespace lumaro::windows_setup::test
