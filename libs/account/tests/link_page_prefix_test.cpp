// The page builds the device-link address from its own configuration: the prefix there and
// kLinkPagePrefix must stay one text, or every code the page shows is refused here.
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lumaro/account/link_id.h"

namespace lumaro::account {
namespace {

// The string constants of a configuration module: each `export const NAME = <expression>;` whose
// expression joins string literals and earlier such constants with "+".
std::map<std::string, std::string> string_constants(const std::string& source) {
  std::map<std::string, std::string> constants;
  const std::regex declaration(R"re(export\s+const\s+([A-Z_][A-Z0-9_]*)\s*=\s*([^;]+);)re");
  const std::regex term(R"re(\s*(?:"([^"\\]*)"|([A-Z_][A-Z0-9_]*))\s*(\+|$))re");
  for (std::sregex_iterator it(source.begin(), source.end(), declaration), end; it != end; ++it) {
    const std::string expression = (*it)[2];
    std::optional<std::string> value = std::string();
    std::size_t at = 0;
    for (std::smatch part; value && at < expression.size();) {
      const std::string rest = expression.substr(at);
      if (!std::regex_search(rest, part, term, std::regex_constants::match_continuous)) {
        value.reset();
        break;
      }
      if (part[1].matched) {
        *value += part[1].str();
      } else if (auto known = constants.find(part[2].str()); known != constants.end()) {
        *value += known->second;
      } else {
        value.reset();
      }
      at += static_cast<std::size_t>(part.length(0));
      if (part[3].str().empty()) break;
    }
    if (value) constants[(*it)[1]] = *value;
  }
  return constants;
}

TEST(LinkPagePrefix, IsThePagesOwn) {
  std::ifstream in(LM_UI_CONFIG_TS);
  ASSERT_TRUE(in) << LM_UI_CONFIG_TS;
  std::stringstream source;
  source << in.rdbuf();
  const auto constants = string_constants(source.str());
  ASSERT_TRUE(constants.contains("LINK_PAGE_PREFIX")) << "LINK_PAGE_PREFIX is not a string constant of " << LM_UI_CONFIG_TS;
  EXPECT_EQ(constants.at("LINK_PAGE_PREFIX"), kLinkPagePrefix);
}

TEST(LinkPagePrefix, TheReaderJoinsLiteralsAndEarlierConstants) {
  const auto constants = string_constants(
      "export const HOST = \"a.example\";\nexport const X = \"https://\" + HOST + \"/link#\";\n"
      "export const N = 3;\nexport const Y = f(HOST);\n");
  EXPECT_EQ(constants, (std::map<std::string, std::string>{{"HOST", "a.example"}, {"X", "https://a.example/link#"}}));
}

}  // namespace
}  // namespace lumaro::account
