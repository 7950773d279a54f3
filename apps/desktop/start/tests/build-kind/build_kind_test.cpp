// The start compiled as a development build and as a release build (two programs of this one
// file): a release refuses the development options before anything else happens.
#include "lumaro/desktop/build_kind.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lumaro/desktop/app_run.h"

namespace lumaro::desktop {
namespace {

struct Ran {
  int code = -1;
  std::string err;
};

Ran run(std::vector<std::string> args) {
  AppProgram program;
  program.args = std::move(args);
  program.development = DEVELOPMENT_BUILD;
  std::ostringstream out, err;
  program.out = &out;
  program.err = &err;
  program.build_context = [] { return std::shared_ptr<const AppContext>(); };
  program.build_window_toolkit = [](const AppContext&, const std::shared_ptr<CommandServices>&)
      -> std::expected<std::unique_ptr<WindowToolkit>, std::string> { return std::unexpected(std::string("no shell")); };
  const int code = run_app(std::move(program));
  return {code, err.str()};
}

TEST(BuildKindTest, DevelopmentOptionsBelongToDevelopmentBuilds) {
  const Ran demo = run({"--demo", "/nonexistent/state.json"});
  const Ran probe = run({"--probe-test-folder"});
  EXPECT_EQ(demo.code, 2);
  EXPECT_EQ(probe.code, 2);
  if (DEVELOPMENT_BUILD) {
    EXPECT_TRUE(demo.err.starts_with("lumaro: cannot read /nonexistent/state.json: ")) << demo.err;
    EXPECT_EQ(probe.err,
              "lumaro: LM_APP_DATA_DIR is not set: this start would use the app's own folder, not a test folder\n");
  } else {
    EXPECT_EQ(demo.err, "lumaro: --demo is for development builds only\n");
    EXPECT_EQ(probe.err, "lumaro: --probe-test-folder is for development builds only\n");
  }
}

}  // namespace
}  // namespace lumaro::desktop
