/*
 * Tests the desktop app's command permissions from three sides: single answers of the access
 * check, the shape of the generated permissions and grants, and agreement with the web UI's own
 * command list. The tests share one resolved ACL built from command_names(), and a small helper
 * turns its answers into text that a table can compare. The last test reads the UI's source
 * through the path in LUMARO_UI_COMMAND_NAMES, so that file must be readable when the tests run.
 */
#include "lumaro/desktop/capability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "lumaro/desktop/commands.h"

namespace lumaro::desktop {
namespace {

// Resolved once, on the first call, and then shared read-only by the tests of the process.
const CommandAcl& acl() {
  static const CommandAcl a = CommandAcl::resolve(permission_registry(command_names()), desktop_capability(command_names()));
  return a;
}

// Folds the answer into one string, so a refusal's exact wording is tested together with the
// decision.
std::string check(std::string_view command, std::string_view window, CallerOrigin origin = CallerOrigin::local) {
  const auto result = acl().check(command, window, "", origin);
  return result ? "ok" : result.error().text();
}

TEST(Capability, ChecksCommandWindowAndOrigin) {
  struct Case {
    std::string_view command, window;
    CallerOrigin origin;
    std::string expected;
  };
  // "main2" shows that a window is matched whole and not by prefix, and "GET_STATE" that case
  // matters. An unknown command gets the same refusal as a known one that is not granted.
  const Case cases[] = {
      {"get_state", "main", CallerOrigin::local, "ok"},
      {"account_test_approve", "main", CallerOrigin::local, "ok"},
      {"get_state", "main2", CallerOrigin::local, "Command get_state not allowed by ACL"},
      {"get_state", "", CallerOrigin::local, "Command get_state not allowed by ACL"},
      {"get_state", "main", CallerOrigin::remote, "Command get_state not allowed by ACL"},
      {"plugin:event|listen", "main", CallerOrigin::local, "ok"},
      {"plugin:event|unlisten", "main", CallerOrigin::local, "ok"},
      {"plugin:event|listen", "main", CallerOrigin::remote, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|emit", "main", CallerOrigin::local, "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit_to", "main", CallerOrigin::local, "Command plugin:event|emit_to not allowed by ACL"},
      {"plugin:window|close", "main", CallerOrigin::local, "Command plugin:window|close not allowed by ACL"},
      {"plugin:notification|notify", "main", CallerOrigin::local,
       "Command plugin:notification|notify not allowed by ACL"},
      {"GET_STATE", "main", CallerOrigin::local, "Command GET_STATE not allowed by ACL"},
      {"no_such_command", "main", CallerOrigin::local, "Command no_such_command not allowed by ACL"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.command, c.window, c.origin), c.expected) << c.command << " " << c.window;
  EXPECT_EQ(command_not_found_text("ready"), "Command ready not found");
}

TEST(Capability, EveryAppCommandHasItsPairAndOneGrant) {
  const auto registry = permission_registry(command_names());
  const auto& app = registry.at(std::string(APP_MANIFEST));
  // One allow and one deny permission per command, so 10 commands need exactly 20 entries; the
  // equality also rules out extra ones.
  EXPECT_EQ(app.permissions.size(), 2 * command_names().size());
  for (const auto command : command_names()) {
    const std::string suffix = permission_suffix(command);
    EXPECT_EQ(suffix.find('_'), std::string::npos);
    const auto& allow = app.permissions.at("allow-" + suffix);
    const auto& deny = app.permissions.at("deny-" + suffix);
    EXPECT_EQ(allow.allowed, std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(allow.denied.empty());
    EXPECT_EQ(deny.denied, std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(deny.allowed.empty());
  }
  EXPECT_EQ(permission_suffix("allow_input"), "allow-input");
  // The two grants beyond the app's own commands are plugin:event|listen and
  // plugin:event|unlisten, which the first test finds allowed.
  EXPECT_EQ(acl().grants().size(), command_names().size() + 2);
  for (const auto& [command, grants] : acl().grants()) {
    // Has to stop the test here, because the lines below index grants[0].
    ASSERT_EQ(grants.size(), 1u) << command;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].web_views.empty());
    EXPECT_TRUE(grants[0].local);
  }
  const auto capability = desktop_capability(command_names());
  EXPECT_EQ(capability.identifier, "desktop");
  // Equal neighbours pass this check; a name listed twice is caught by the size comparison in the
  // next test.
  EXPECT_TRUE(std::ranges::is_sorted(command_names()));
}

// The command table, the permissions the app grants and the web UI's list of commands are one set.
TEST(Capability, TheCommandTableThePermissionsAndTheWebUisCommandsAreOneSet) {
  std::ifstream file(LUMARO_UI_COMMAND_NAMES);
  ASSERT_TRUE(file) << LUMARO_UI_COMMAND_NAMES;
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  const auto start = source.find("COMMAND_NAMES = [");
  // With start at npos this search just gives npos too, so the assertion may follow it; it must
  // still come before substr, which throws for such a start.
  const auto end = source.find("]", start);
  ASSERT_NE(start, std::string::npos);
  const std::string list = source.substr(start, end - start);
  std::set<std::string> ui;
  // Takes only lower-case letters and underscores in double quotes. A UI name written otherwise is
  // not collected and shows up as a difference between the sets.
  const std::regex name("\"([a-z_]+)\"");
  for (std::sregex_iterator it(list.begin(), list.end(), name), stop; it != stop; ++it) ui.insert((*it)[1]);
  const std::set<std::string> table(command_names().begin(), command_names().end());
  EXPECT_EQ(ui, table);
  EXPECT_EQ(table.size(), command_names().size());
  std::set<std::string> granted;
  // Cuts the six characters of "allow-": "allow-get-state" gives "get-state". The comparison is
  // made on suffixes because permissions carry hyphens where commands have underscores.
  for (const auto& permission : desktop_capability(command_names()).permissions)
    if (permission.starts_with("allow-")) granted.insert(permission.substr(6));
  std::set<std::string> suffixes;
  for (const auto& name : table) suffixes.insert(permission_suffix(name));
  EXPECT_EQ(granted, suffixes);
  for (const auto& name : ui) EXPECT_TRUE(acl().grants().contains(name)) << name;
}

}  // namespace
}  // namespace lumaro::desktop
