// The desktop app and lumaro-setup resolve %ProgramData%\LumaroApp to the same folder, so the
// usage id that the installer writes is the one the app reads and the app's opt-out marker is
// the one the installer sees.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumaro/desktop/usage_sources.h"
#include "lumaro/windows_setup/program_host.h"

namespace lumaro {
namespace {

TEST(MachineFolderTest, TheAppAndTheSetupHelperAgree) {
  ::setenv("LM_SIM_ROOT", "/sim/root", 1);
  const std::optional<std::string> cases[] = {"C:\\ProgramData", "c:/ProgramData/", "D:\\Data\\..\\PD",
                                              "/var/lib/program-data", "relative", "", std::nullopt};
  for (const auto& program_data : cases) {
    EXPECT_EQ(desktop::usage_machine_folder(program_data), windows_setup::installer_machine_folder(program_data))
        << program_data.value_or("(unset)");
  }
  EXPECT_EQ(desktop::usage_machine_folder("C:\\ProgramData"),
            std::filesystem::path("/sim/root/drives/c/ProgramData/LumaroApp"));
  ::unsetenv("LM_SIM_ROOT");
}

}  // namespace
}  // namespace lumaro
