/*
 * Checks the simulated Windows behaviour the sandbox offers: command-line quoting and splitting,
 * drive paths mapped to local paths and back, the machine folder, the elevation setting and named
 * mutexes. The path tests use fixed roots such as /r, while the elevation and mutex test gets a
 * temporary folder as its root.
 */
#include "lumaro/platform/sandbox.h"

#include <gtest/gtest.h>

#include "lumaro/test_support/temp_folder.h"

namespace lumaro::platform::sandbox {
namespace {

TEST(WindowsCommandLine, EachArgumentComesBackWhole) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  // Backslashes matter only before a quote. The two in a\\"b double to four and a fifth escapes
  // the quote, and the last one of "C:\no blanks\" doubles so that it does not escape the closing
  // quote. back\slash has neither blank nor quote and stays bare, while an empty argument needs ""
  // or it would vanish from the line.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"name=Lumaro (TCP 47800)", "\"name=Lumaro (TCP 47800)\""},
      {"program=C:\\Program Files\\Lumaro\\lumaro.exe", "\"program=C:\\Program Files\\Lumaro\\lumaro.exe\""},
      {"C:\\no blanks\\", "\"C:\\no blanks\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"back\\slash", "back\\slash"},
  };
  std::vector<std::string> all;
  for (const Case& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
    all.push_back(c.argument);
  }
  const std::string line = windows_command_line("C:\\Windows\\System32\\netsh.exe", all);
  std::vector<std::string> expected{"C:\\Windows\\System32\\netsh.exe"};
  expected.insert(expected.end(), all.begin(), all.end());
  EXPECT_EQ(split_windows_command_line(line), expected);
  EXPECT_EQ(split_windows_command_line("\"C:\\a b\\x.exe\" \"in \"\"quotes\"\"\""),
            (std::vector<std::string>{"C:\\a b\\x.exe", "in \"quotes\""}));
}

TEST(Sandbox, DrivesMapBothWaysUnderTheRoot) {
  Sandbox s("/r");
  EXPECT_EQ(s.local("C:\\Program Files\\X"), "/r/drives/c/Program Files/X");
  EXPECT_EQ(s.local("C:\\..\\..\\etc\\.\\passwd"), "/r/drives/c/etc/passwd");
  EXPECT_EQ(s.local("c:/A/../B/"), "/r/drives/c/B");
  EXPECT_EQ(s.windows("/r/drives/c/Program Files/X"), "C:\\Program Files\\X");
  EXPECT_EQ(s.windows("/r/drives/c"), "C:\\");
  EXPECT_EQ(s.windows("/elsewhere/x"), std::nullopt);
  // The drive folder must match as a whole name: "cd" begins with "c" but is no drive.
  EXPECT_EQ(s.windows("/r/drives/cd/x"), std::nullopt);
}

TEST(Sandbox, TheMachineFolderOfAWindowsPathIsOnTheDrives) {
  // The app and the setup helper both take it from here, so they share one folder.
  ::setenv("LM_SIM_ROOT", "/sim/root", 1);
  EXPECT_EQ(machine_folder("C:\\ProgramData"), std::filesystem::path("/sim/root/drives/c/ProgramData/LumaroApp"));
  // A path without a drive letter is not moved under the simulated root, even while LM_SIM_ROOT is
  // set.
  EXPECT_EQ(machine_folder("/var/lib/pd"), std::filesystem::path("/var/lib/pd/LumaroApp"));
  EXPECT_EQ(machine_folder(""), std::nullopt);
  EXPECT_EQ(machine_folder(std::nullopt), std::nullopt);
  ::unsetenv("LM_SIM_ROOT");
}

TEST(Sandbox, ElevationIsASettingAndTheMutexIsHeldOnce) {
  test_support::TempFolder folder;
  Sandbox s(folder.path().string());
  EXPECT_FALSE(s.token_elevated());
  ASSERT_TRUE(s.set_elevated(true));
  EXPECT_TRUE(s.token_elevated());
  ASSERT_TRUE(s.set_elevated(false));
  EXPECT_FALSE(s.token_elevated());

  // Creating does not lock: both handles to the one name exist before either tries.
  auto first = s.create_mutex("Global\\Name");
  auto second = s.create_mutex("Global\\Name");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(Sandbox::try_lock(*first));
  EXPECT_FALSE(Sandbox::try_lock(*second));
  first->reset();  // a holder that ends lets the next one in
  EXPECT_TRUE(Sandbox::try_lock(*second));
}

}  // namespace
}  // namespace lumaro::platform::sandbox
