#include "lumaro/desktop/start_at_sign_in.h"

#include <gtest/gtest.h>

#include "lumaro/platform/registry_sim.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop {
namespace {

namespace registry = platform::registry;
using test_support::TempFolder;

constexpr const char* EXE = "/opt/KIVO/lumaro";

class StartAtSignInTest : public ::testing::Test {
 protected:
  void store(std::string_view text) {
    ASSERT_TRUE(registry::sim::set_string(root_, registry::Hive::CurrentUser, RUN_KEY, RUN_VALUE, text));
  }
  std::optional<std::string> stored() {
    return registry_run_value_store(registry::sim::file_registry(root_)).read().value();
  }
  StartAtSignIn sign_in(const char* exe = EXE) {
    return StartAtSignIn(exe, registry_run_value_store(registry::sim::file_registry(root_)));
  }

  TempFolder folder_;
  std::string root_ = folder_.path().string();
};

TEST_F(StartAtSignInTest, StoredTextCountsAsOnOnlyForThisExecutableWithBackground) {
  const struct {
    const char* text;
    bool on;
  } cases[] = {
      {"\"/opt/KIVO/lumaro\" --background", true},
      {"  \"/OPT/kivo/LUMARO\" --BACKGROUND \t", true},
      {"\"/opt/KIVO/lumaro\"", false},
      {"\"/opt/Old/lumaro\" --background", false},
      {"/opt/KIVO/lumaro --background", false},
  };
  for (const auto& c : cases) {
    store(c.text);
    EXPECT_EQ(sign_in().is_on(), c.on) << c.text;
  }
}

TEST_F(StartAtSignInTest, TurningOnReplacesAnOlderPathAndOffRemovesIt) {
  EXPECT_FALSE(sign_in().is_on());
  EXPECT_TRUE(sign_in().set(false).has_value());  // nothing to delete
  store("\"/opt/Old/lumaro\" --background");
  ASSERT_TRUE(sign_in().set(true).has_value());
  EXPECT_EQ(stored(), "\"/opt/KIVO/lumaro\" --background");
  EXPECT_TRUE(sign_in().is_on());
  EXPECT_FALSE(sign_in("/home/me/lumaro").is_on());  // the app was moved
  ASSERT_TRUE(sign_in().set(false).has_value());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(sign_in().is_on());
}

TEST_F(StartAtSignInTest, RegistryFaultsReadAsOffAndReportTheSystemsText) {
  ASSERT_TRUE(registry::sim::set_failure(root_, registry::Hive::CurrentUser, RUN_KEY, RUN_VALUE,
                                         registry::ERROR_ACCESS_DENIED));
  EXPECT_FALSE(sign_in().is_on());
  EXPECT_EQ(sign_in().set(true).error(), platform::win32::win32_error_text(registry::ERROR_ACCESS_DENIED));
  EXPECT_EQ(sign_in().set(false).error(), platform::win32::win32_error_text(registry::ERROR_ACCESS_DENIED));
  // A value of another type is an error of the read, hence off.
  ASSERT_TRUE(registry::sim::set_dword(root_, registry::Hive::CurrentUser, RUN_KEY, RUN_VALUE, 1));
  EXPECT_FALSE(sign_in().is_on());
}

}  // namespace
}  // namespace lumaro::desktop
