// The engine platform record, its configure steps in order, the embedded serve options and the
// user's folder and languages read from a scripted environment.

#include "lumaro/engine_platform/engine_platform.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumaro/engine_platform/user_environment.h"

namespace lumaro::engine_platform {
namespace {

// Scripts an environment from a map that the lookup owns, so it can outlive the caller's values.
// The std::less<> comparison lets find take the string_view without building a string.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

class FakeThreadSetup final : public ThreadSetupProvider {
 public:
  // The tests here do not call this; they compare only which provider object reaches the settings.
  std::unique_ptr<ThreadGuard> prepare_thread() override { return std::make_unique<ThreadGuard>(); }
};

class FakeCableDevices final : public CableDeviceProvider {
 public:
  std::vector<std::string> bound_devices() override { return {"USB\\VID_18D1&PID_2D00\\1"}; }
};

TEST(EnginePlatformTest, BuildPlatformFillsTheRecordAndItsTwoSteps) {
  // The DNS source is a function that returns null, not an empty function: an empty one would make
  // the configure step fall back to the system's DNS functions.
  EnginePlatform p = build_platform(std::filesystem::path("/data"), {[] { return nullptr; }, env_of({{"LANG", "de_DE.UTF-8"}})});
  EXPECT_EQ(p.firewall_hint, FIREWALL_HINT);
  EXPECT_EQ(p.usb_cable_hint, USB_CABLE_HINT);
  EXPECT_EQ(p.data_folder, std::filesystem::path("/data"));
  EXPECT_EQ(p.client_name, "WinUI app");
  EXPECT_FALSE(p.library_folder_layout);
  PlatformEngineSettings config;
  // A value set beforehand shows that the step overwrites the tag and does not only fill a gap.
  config.language_tag = "fr-FR";
  p.configure(config);
  EXPECT_EQ(config.language_tag, "de-DE");
  EXPECT_EQ(config.dns_sd, nullptr);
  // build_platform's own steps leave both providers alone, so they keep their null defaults.
  EXPECT_EQ(config.thread_setup, nullptr);
  EXPECT_EQ(config.cable_devices, nullptr);
  EXPECT_EQ(p.serve_args("/data/metrics").metrics_dir, std::filesystem::path("/data/metrics"));
}

TEST(EnginePlatformTest, TheAppsStepsRunAfterThePlatformsAndItsHookWins) {
  // Declared before the options and sources whose lambdas refer to it, so it outlives them.
  std::vector<std::string> order;
  AppOptions options;
  options.client_name = "desktop app";
  options.thread_setup = std::make_shared<FakeThreadSetup>();
  options.cable_devices = std::make_shared<FakeCableDevices>();
  options.configure = [&order](PlatformEngineSettings& config) {
    order.push_back("app");
    EXPECT_EQ(config.language_tag, "de-DE");  // set by the platform's step before
    config.language_tag = "pt-BR";
  };
  // Records when the platform's step asks for DNS-SD, which makes its place before the app's hook
  // visible.
  SystemSources sources{[&order] {
                          order.push_back("dns-sd");
                          return std::shared_ptr<dns_sd::DnsSd>();
                        },
                        env_of({{"LANGUAGE", "de_DE"}})};
  // Options and sources are passed as copies, so options still holds its two providers for the
  // comparisons below.
  EnginePlatform p = build_app_platform(std::nullopt, options, sources);
  EXPECT_EQ(p.client_name, "desktop app");
  EXPECT_EQ(p.data_folder, std::nullopt);
  PlatformEngineSettings config;
  p.configure(config);
  // Exactly two entries: a lookup made while the record was built, or a second one in configure,
  // would add another "dns-sd".
  EXPECT_THAT(order, ::testing::ElementsAre("dns-sd", "app"));
  // The app's hook runs last, so its tag replaces the "de-DE" it found.
  EXPECT_EQ(config.language_tag, "pt-BR");
  EXPECT_EQ(config.thread_setup, options.thread_setup);
  EXPECT_EQ(config.cable_devices, options.cable_devices);
  EXPECT_TRUE(config.cable_streams);
  EXPECT_FALSE(config.loopback_only);
}

TEST(EnginePlatformTest, TheLoopbackTestAndCableStreamFlagsReachTheSettings) {
  // The first two columns go into the options, the last two are the expected settings. The third
  // row asks for cable streams together with the loopback test and expects them off.
  const struct {
    bool loopback_test, cable_streams;
    bool loopback_only, streams;
  } cases[] = {{false, true, false, true}, {false, false, false, false}, {true, true, true, false}};
  for (const auto& c : cases) {
    AppOptions options;
    options.loopback_test = c.loopback_test;
    options.cable_streams = c.cable_streams;
    // A new settings object for each row, so that no flag carries over from the row before.
    PlatformEngineSettings config;
    build_app_platform(std::nullopt, options, {[] { return std::shared_ptr<dns_sd::DnsSd>(); }, env_of({})})
        .configure(config);
    EXPECT_EQ(config.loopback_only, c.loopback_only) << c.loopback_test << c.cable_streams;
    EXPECT_EQ(config.cable_streams, c.streams) << c.loopback_test << c.cable_streams;
  }
}

TEST(EnginePlatformTest, EmbeddedServeArgsAreServesDefaultsWithTheFolderAsAPath) {
  // The byte \xe9 ends at "t", which is no hex digit. A detour through UTF-8 text on the way to
  // metrics_dir could change or refuse this name.
  const std::filesystem::path folder("/data/m\xe9trics");  // not UTF-8
  const cli::ServeArgs args = embedded_serve_args(folder);
  EXPECT_EQ(args.metrics_dir, folder);
  const std::vector<std::string> plain{"lumaro-cast", "serve"};
  auto defaults = cli::validate_cli(plain);
  ASSERT_TRUE(defaults.has_value());
  // The expected value comes from parsing a plain serve, not from defaults written out here, so it
  // follows a change of the defaults; only the metrics folder may differ.
  cli::ServeArgs expected = std::get<cli::ServeArgs>(defaults->command);
  expected.metrics_dir = folder;
  EXPECT_EQ(args, expected);
}

TEST(UserEnvironmentTest, HostLanguageTagTakesTheFirstPreferredLanguage) {
  // The rows cover the cut of codeset and modifier, LANGUAGE before LANG, the order LC_ALL,
  // LC_MESSAGES, LANG, the locales that name no language, and variables that are set but empty.
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> tag;
  } cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LANG", "sr_RS@latin"}}, "sr-RS"},
      {{{"LANGUAGE", "fr_CA:en_US"}, {"LANG", "de_DE.UTF-8"}}, "fr-CA"},
      {{{"LC_ALL", "it_IT.UTF-8"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "de_DE"}}, "it-IT"},
      {{{"LC_MESSAGES", "es_ES"}, {"LANG", "de_DE"}}, "es-ES"},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANGUAGE", ""}, {"LANG", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_language_tag(env_of(c.env)), c.tag) << (c.tag ? *c.tag : "none");
  }
  // LANG's "de_DE.UTF-8" is cut to "de_DE", which LANGUAGE already gave, so it is not listed
  // again; the names keep the order in which they were first found.
  EXPECT_THAT(preferred_ui_languages(env_of({{"LANGUAGE", "de_DE:fr"}, {"LANG", "de_DE.UTF-8"}})),
              ::testing::ElementsAre("de_DE", "fr"));
}

TEST(UserEnvironmentTest, DataFolderPrefersLocalAppDataThenXdgThenHome) {
  // The first row sets all three variables and the second drops LOCALAPPDATA. In the third an
  // empty LOCALAPPDATA is passed over and HOME decides, with .local/share added.
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::filesystem::path> folder;
  } cases[] = {
      {{{"LOCALAPPDATA", "/win/local"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/win/local/LumaroApp"},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/LumaroApp"},
      {{{"LOCALAPPDATA", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/LumaroApp"},
      {{}, std::nullopt},
  };
  // Comparing optionals covers the last row too: with no variable set, nothing equals nothing.
  for (const auto& c : cases) EXPECT_EQ(data_folder(env_of(c.env)), c.folder);
}

}  // namespace
}  // namespace lumaro::engine_platform
