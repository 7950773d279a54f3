#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lumaro/crash_report/scrubber.h"

namespace lumaro::crash_report {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

struct TextCase {
    const char* input;
    const char* expected;
};

class ScrubTextTest : public ::testing::TestWithParam<TextCase> {
protected:
    static std::shared_ptr<Scrubber> scrubber() {
        static const std::vector<std::string> forms = {"PC-01"};
        static auto s = [] {
            auto made = new_scrubber(scrubber_names(
                forms, env_of({{"USERPROFILE", "C:\\Users\\alpha"}, {"USERNAME", "alpha"}})));
            const LearnedName learned[] = {{"Tablet", "<device>"}};
            add_learned_names(*made, learned);
            return made;
        }();
        return s;
    }
};

TEST_P(ScrubTextTest, ReplacesPersonalNames) {
    EXPECT_EQ(scrub_text(*scrubber(), GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubTextTest,
    ::testing::Values(
        // home folders
        TextCase{"C:\\Users\\alpha\\AppData\\x.dll", "~\\AppData\\x.dll"},
        TextCase{"c:/users/ALPHA/x", "~/x"},
        TextCase{"C:\\Users\\alpha", "~"},
        TextCase{"C:\\Users\\alphabet\\x", "C:\\Users\\<user>\\x"},
        TextCase{"C:\\Users\\alpha two\\x", "C:\\Users\\<user>\\x"},
        // other users' folders
        TextCase{"C:\\Users\\Public\\x", "C:\\Users\\Public\\x"},
        TextCase{"/home/Shared/x", "/home/Shared/x"},
        TextCase{"C:\\Users\\All Users\\x", "C:\\Users\\All Users\\x"},
        TextCase{"C:\\Users\\Default", "C:\\Users\\Default"},
        TextCase{"/Users/other/x", "/Users/<user>/x"},
        TextCase{"/home/bob", "/home/<user>"},
        TextCase{"/home//x", "/home//x"},
        // e-mail addresses
        TextCase{"mail a.b+c@example.com now", "mail <email> now"},
        TextCase{"write to x@example.com.", "write to <email>."},
        TextCase{"x@example.com- y", "<email>- y"},
        TextCase{"x@localhost", "x@localhost"},
        TextCase{"x@.example.com", "x@.example.com"},
        TextCase{"x@example..com", "x@example..com"},
        TextCase{"x@example.c0m", "x@example.c0m"},
        TextCase{"x@example.c", "x@example.c"},
        TextCase{"@example.com", "@example.com"},
        // computer, user and learned names
        TextCase{"PC-01 crashed", "<computer> crashed"},
        TextCase{"pc-01", "<computer>"},
        TextCase{"alphabet alpha_1", "alphabet alpha_1"},
        TextCase{"alpha-1", "<user>-1"},
        TextCase{"alpha,alpha", "<user>,<user>"},
        TextCase{"alphaalpha", "alphaalpha"},
        TextCase{"éalpha alphaé", "éalpha alphaé"},
        TextCase{"Tablet-7", "Tablet-7"},
        TextCase{"my tablet died", "my <device> died"},
        TextCase{"<alpha>", "<alpha>"},
        // IP addresses
        TextCase{"192.168.1.20", "<ip>"},
        TextCase{"to 192.168.1.20:8080 ok", "to <ip>:8080 ok"},
        TextCase{"fe80::1", "<ip>"},
        TextCase{"at 2001:db8:0:0:1:0:0:1.", "at <ip>."},
        TextCase{"::ffff:10.0.0.1", "<ip>"},
        TextCase{"300.1.1.1", "300.1.1.1"},
        TextCase{"1.2.3", "1.2.3"},
        TextCase{"abc::def", "abc::def"},
        TextCase{"12:34:56", "12:34:56"},
        TextCase{"01.2.3.4", "01.2.3.4"},
        TextCase{"v1.2.3.4", "v1.2.3.4"},
        TextCase{"1.2.3.4x", "1.2.3.4x"},
        TextCase{"(10.0.0.1)", "(<ip>)"},
        TextCase{"10.0.0.1.", "<ip>."},
        TextCase{"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
        TextCase{"\xff" "alpha\xfe \xc3", "\xff<user>\xfe \xc3"},
        TextCase{"nothing to see", "nothing to see"}));

TEST(ScrubText, UserNamedUserKeepsPlaceholders) {
    const std::vector<std::string> forms;
    auto scrubber = new_scrubber(scrubber_names(forms, env_of({{"USER", "user"}})));
    EXPECT_EQ(scrub_text(*scrubber, "user saw <user> and /home/bob"),
              "<user> saw <user> and /home/<user>");
}

TEST(ScrubText, LongerNamesWinOverTheirPrefixes) {
    auto scrubber = new_scrubber(ScrubberNames{});
    const LearnedName pairs[] = {{"Pad", "<device>"}, {"Pad Pro", "<network>"}};
    add_learned_names(*scrubber, pairs);
    EXPECT_EQ(scrub_text(*scrubber, "Pad Pro and Pad"), "<network> and <device>");
}

TEST(ReplaceWords, HyphenCountsOnlyForLearnedNames) {
    EXPECT_EQ(replace_words("x-ab-y ab", "ab", "<n>", WordClass::Name), "x-<n>-y <n>");
    EXPECT_EQ(replace_words("x-ab-y ab", "ab", "<n>", WordClass::LearnedName), "x-ab-y <n>");
    EXPECT_EQ(replace_words("AB ab Ab", "ab", "<n>", WordClass::Name), "<n> <n> <n>");
}

TEST(ScrubberNames, CollectsTrimsDedupesAndSorts) {
    const std::vector<std::string> forms = {"DESK", "desk", "desk.corp.example", "X", " DESK "};
    const auto names = scrubber_names(
        forms, env_of({{"USERPROFILE", " C:\\Users\\alpha\\ "},
                       {"HOME", "C:/Users/alpha"},
                       {"LOCALAPPDATA", "D:\\Profiles\\beta\\AppData\\Local"},
                       {"USERNAME", "a"},
                       {"USER", " beta "},
                       {"COMPUTERNAME", ""}}));
    EXPECT_EQ(names.home_paths,
              (std::vector<std::string>{"D:\\Profiles\\beta", "D:/Profiles/beta",
                                        "C:\\Users\\alpha", "C:/Users/alpha"}));
    EXPECT_EQ(names.computer_names, (std::vector<std::string>{"desk.corp.example", "DESK"}));
    EXPECT_EQ(names.user_names, (std::vector<std::string>{"beta"}));
    EXPECT_TRUE(names.learned_names.empty());
}

TEST(ScrubberNames, SkipsShortPathsAndForeignLocalAppData) {
    const std::vector<std::string> forms;
    const auto names = scrubber_names(forms, env_of({{"USERPROFILE", "C:\\"},
                                                     {"HOME", "/"},
                                                     {"LOCALAPPDATA", "C:\\x\\appdata\\local"}}));
    EXPECT_TRUE(names.home_paths.empty());
    EXPECT_TRUE(names.user_names.empty());
    EXPECT_TRUE(names.computer_names.empty());
}

TEST(ScrubberNames, EqualLengthsInByteOrder) {
    const std::vector<std::string> forms = {"bb", "ab", "ccc", "Ab"};
    const auto names = scrubber_names(forms, env_of({}));
    EXPECT_EQ(names.computer_names, (std::vector<std::string>{"ccc", "ab", "bb"}));
}

}  // namespace
}  // namespace lumaro::crash_report
