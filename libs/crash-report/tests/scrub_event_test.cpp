#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumaro/crash_report/scrubber.h"

namespace lumaro::crash_report {
namespace {

using J = base::JsonValue;

std::shared_ptr<Scrubber> alpha_scrubber() {
    ScrubberNames names;
    names.home_paths = {"C:\\Users\\alpha", "C:/Users/alpha"};
    names.computer_names = {"DESK"};
    names.user_names = {"alpha"};
    return new_scrubber(names);
}

J frame_with_full_package() {
    return J::object({{"function", "alpha::run"},
                      {"symbol", "run_DESK"},
                      {"module", "alpha"},
                      {"filename", "C:\\Users\\alpha\\src\\main.rs"},
                      {"abs_path", "C:\\Users\\bob\\src\\main.rs"},
                      {"package", "C:\\Users\\alpha\\app\\lumaro.exe"},
                      {"lineno", 42},
                      {"colno", 7},
                      {"in_app", true},
                      {"instruction_addr", "0x1000"},
                      {"vars", J::object({{"secret", "alpha"}})},
                      {"pre_context", J::array({"a"})},
                      {"post_context", J::array({"b"})},
                      {"context_line", "let alpha = 1;"}});
}

TEST(CleanStackTrace, ScrubsFramesAndDropsContext) {
    auto scrubber = alpha_scrubber();
    J trace = J::object({{"frames", J::array({frame_with_full_package(),
                                              J::object({{"package", "/opt/alpha/libx.so"}}),
                                              J::object({{"package", "DESK"}})})},
                         {"registers", J::object({{"rip", "0x1"}})}});
    clean_stack_trace(*scrubber, trace);
    const J expected = J::object(
        {{"frames", J::array({J::object({{"function", "<user>::run"},
                                         {"symbol", "run_DESK"},
                                         {"module", "<user>"},
                                         {"filename", "~\\src\\main.rs"},
                                         {"abs_path", "C:\\Users\\<user>\\src\\main.rs"},
                                         {"package", "lumaro.exe"},
                                         {"lineno", 42},
                                         {"colno", 7},
                                         {"in_app", true},
                                         {"instruction_addr", "0x1000"},
                                         {"vars", J::object({})},
                                         {"pre_context", J::array({})},
                                         {"post_context", J::array({})}}),
                              J::object({{"package", "libx.so"}}),
                              J::object({{"package", "<computer>"}})})},
         {"registers", J::object({})}});
    EXPECT_EQ(trace, expected);

    J absent;  // a missing trace stays missing
    clean_stack_trace(*scrubber, absent);
    EXPECT_TRUE(absent.is_null());
}

TEST(ScrubEvent, ScrubsTextsAndDropsPersonalParts) {
    auto scrubber = alpha_scrubber();
    J trace = J::object({{"frames", J::array({J::object({{"function", "alpha"}, {"context_line", "x"}})})}});
    J event = J::object({
        {"event_id", "abc"},
        {"release", "0.1.2"},
        {"message", "alpha crashed on DESK"},
        {"logentry", J::object({{"message", "mail alpha@example.com"}, {"params", J::array({"alpha"})}})},
        {"culprit", "alpha"},
        {"transaction", "DESK"},
        {"logger", "C:\\Users\\alpha"},
        {"exception", J::object({{"values", J::array({J::object({
             {"type", "alpha"},
             {"value", "at 10.0.0.1"},
             {"module", "DESK"},
             {"stacktrace", trace},
             {"raw_stacktrace", trace},
             {"mechanism", J::object({{"type", "panic"}, {"description", "alpha"}, {"data", J::object({{"k", "v"}})}})},
         })})}})},
        {"stacktrace", trace},
        {"threads", J::object({{"values", J::array({J::object({{"name", "alpha"}, {"stacktrace", trace}})})}})},
        {"debug_meta", J::object({{"images", J::array({J::object({{"code_file", "C:\\Users\\alpha\\a.dll"},
                                                                  {"debug_file", "C:\\Users\\alpha\\a.pdb"},
                                                                  {"image_addr", "0x10"}})})}})},
        {"fingerprint", J::array({"alpha", "{{ default }}"})},
        {"template", J::object({})},
        {"server_name", "DESK"},
        {"user", J::object({{"id", "alpha"}})},
        {"request", J::object({{"url", "x"}})},
        {"breadcrumbs", J::object({{"values", J::array({"alpha"})}})},
        {"tags", J::object({{"a", "alpha"}})},
        {"extra", J::object({{"a", "alpha"}})},
        {"modules", J::object({{"a", "1"}})},
        {"contexts", J::object({{"os", J::object({{"type", "os"}, {"name", "Windows"}, {"version", "10.0.19045"},
                                                 {"build", "x"}, {"kernel_version", "y"}, {"rooted", false}})},
                                {"device", J::object({{"type", "device"}, {"name", "DESK"}})}})},
    });
    scrub_event(*scrubber, event);

    const J cleaned_trace = J::object({{"frames", J::array({J::object({{"function", "<user>"}})})}});
    const J expected = J::object({
        {"event_id", "abc"},
        {"release", "0.1.2"},
        {"message", "<user> crashed on <computer>"},
        {"logentry", J::object({{"message", "mail <email>"}})},
        {"culprit", "<user>"},
        {"transaction", "<computer>"},
        {"logger", "~"},
        {"exception", J::object({{"values", J::array({J::object({
             {"type", "<user>"},
             {"value", "at <ip>"},
             {"module", "<computer>"},
             {"stacktrace", cleaned_trace},
             {"raw_stacktrace", cleaned_trace},
             {"mechanism", J::object({{"type", "panic"}, {"description", "<user>"}})},
         })})}})},
        {"stacktrace", cleaned_trace},
        {"threads", J::object({{"values", J::array({J::object({{"name", "<user>"}, {"stacktrace", cleaned_trace}})})}})},
        {"debug_meta", J::object({{"images", J::array({J::object({{"code_file", "~\\a.dll"},
                                                                  {"debug_file", "~\\a.pdb"},
                                                                  {"image_addr", "0x10"}})})}})},
        {"fingerprint", J::array({"<user>", "{{ default }}"})},
        {"breadcrumbs", J::object({})},
        {"tags", J::object({})},
        {"extra", J::object({})},
        {"modules", J::object({})},
        {"contexts", J::object({{"os", J::object({{"name", "Windows"}, {"version", "10.0.19045"}})}})},
    });
    EXPECT_EQ(event, expected);
}

TEST(ScrubEvent, DropsAnOsContextOfAnotherKind) {
    auto scrubber = alpha_scrubber();
    J event = J::object({{"contexts", J::object({{"os", J::object({{"type", "runtime"}, {"name", "x"}})}})},
                         {"exception", J::array({J::object({{"value", "alpha"}})})}});
    scrub_event(*scrubber, event);
    EXPECT_EQ(event, J::object({{"contexts", J::object({})},
                                {"exception", J::array({J::object({{"value", "<user>"}})})}}));
}

TEST(LearnStateNames, LearnsEveryPlaceOfTheState) {
    auto scrubber = new_scrubber(ScrubberNames{});
    const J state = J::object({
        {"hostName", "Studio"},
        {"network", J::object({{"name", "HomeNet"}})},
        {"pairing", J::object({{"forDevice", "Pixel"}, {"code", "123 456"}})},
        {"orientationPrompt", J::object({{"device", "Galaxy"}})},
        {"session", J::object({{"device", "iPad"}, {"displayName", "Kitchen"}})},
        {"otherSessions", J::array({J::object({{"device", "Fold"}, {"displayName", 5}})})},
        {"devices", J::array({J::object({{"name", "Tab"}, {"displayName", "Tab A"}, {"nickname", " x "}})})},
        {"paired", J::array({J::object({{"nickname", "Lounge"}}), "not an object"})},
        {"engine", J::object({{"mode", "extend"}})},
    });
    EXPECT_TRUE(learn_state_names(*scrubber, state));
    const std::vector<LearnedName> expected = {
        {"Studio", "<computer>"}, {"HomeNet", "<network>"}, {"Pixel", "<device>"},
        {"Galaxy", "<device>"},   {"123 456", "<code>"},    {"123456", "<code>"},
        {"iPad", "<device>"},     {"Kitchen", "<device>"},  {"Fold", "<device>"},
        {"Tab", "<device>"},      {"Tab A", "<device>"},    {"Lounge", "<device>"}};
    EXPECT_EQ(scrubber->names().learned_names, expected);
    EXPECT_FALSE(learn_state_names(*scrubber, state));  // nothing new the second time
    EXPECT_EQ(scrub_text(*scrubber, "Studio on HomeNet, code 123456 / 123 456, Tab A and Tab"),
              "<computer> on <network>, code <code> / <code>, <device> and <device>");
}

TEST(AddLearnedNames, SkipsShortAndKnownNamesAndCapsTheList) {
    auto scrubber = new_scrubber(ScrubberNames{});
    const LearnedName first[] = {{" Pad ", "<device>"}, {"x", "<device>"}, {"  ", "<device>"}};
    EXPECT_TRUE(add_learned_names(*scrubber, first));
    const LearnedName again[] = {{"Pad", "<network>"}, {"pad-x", "<device>"}};
    EXPECT_TRUE(add_learned_names(*scrubber, again));
    EXPECT_EQ(scrubber->names().learned_names,
              (std::vector<LearnedName>{{"Pad", "<device>"}, {"pad-x", "<device>"}}));

    std::vector<LearnedName> many;
    for (int i = 0; i < 510; ++i) many.push_back({"name" + std::to_string(i), "<device>"});
    EXPECT_TRUE(add_learned_names(*scrubber, many));
    EXPECT_EQ(scrubber->names().learned_names.size(), MAX_LEARNED_NAMES);
    const LearnedName extra[] = {{"newest", "<device>"}};
    EXPECT_TRUE(add_learned_names(*scrubber, extra));
    const auto learned = scrubber->names().learned_names;
    ASSERT_EQ(learned.size(), MAX_LEARNED_NAMES);
    EXPECT_EQ(learned.front().name, "pad-x");
    EXPECT_EQ(learned.back().name, "newest");
    EXPECT_EQ(scrub_text(*scrubber, "Pad"), "Pad");
}

}  // namespace
}  // namespace lumaro::crash_report
