// `virtual-display status` on the outside driver: its settings lines from the backend, then its
// monitor as the display configuration of a simulated computer lists it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumaro/cast_program/display_commands.h"
#include "lumaro/platform/display_config_sim.h"
#include "lumaro/platform/sim_computer.h"
#include "lumaro/platform/sim_scenario.h"
#include "lumaro/vdd/vdd_monitor.h"

namespace lumaro::cast_program {
namespace {

namespace sim = platform::sim;
using ::testing::ElementsAre;
using virtual_display::DriverError;

// The outside driver's backend as the status command sees it.
class OutsideDriver final : public virtual_monitor::VirtualDriver, public vdd::VddSettingsReport {
 public:
  explicit OutsideDriver(vdd::VddSettings settings) : settings_(std::move(settings)) {}
  // Maps the request to a mode with the real `vdd_monitor_mode`, so a fake driver still picks from
  // `settings_`. A failure there comes back as a `DriverError` carrying the same text.
  std::expected<virtual_monitor::MonitorSetup, DriverError> setup_for(
      const virtual_monitor::MonitorRequest& request) const override {
    auto setup = vdd::vdd_monitor_mode(settings_, "C:\\VDD", request);
    if (!setup) return std::unexpected(DriverError::message(setup.error()));
    return *setup;
  }
  // Adding and removing succeed without touching the simulated computer, so a monitor in the
  // status output can only come from the scenario.
  std::expected<std::uint32_t, DriverError> add(const virtual_monitor::MonitorSetup&) override { return 0; }
  std::expected<void, DriverError> remove(std::uint32_t) override { return {}; }
  std::expected<std::uint32_t, base::TextError> limit() const override { return 1; }
  std::expected<std::string, base::TextError> status_text() const override { return std::string("VDD"); }
  std::expected<void, base::TextError> write_record(bool) override { return {}; }
  bool record_exists() const override { return false; }
  bool is_outside() const override { return true; }
  // Hands out a reference into this object, valid only as long as the driver lives.
  const vdd::VddSettings& settings() const override { return settings_; }
  std::string settings_source() const override { return "C:\\VDD\\vdd_settings.xml"; }

 private:
  vdd::VddSettings settings_;
};

// Collects what a command prints, one entry per line. The sink keeps a pointer to this object, so
// it must outlive every sink taken from it.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  base::LineSink sink() {
    return [this](std::string_view line) {
      // Guards the append should lines arrive from more than one thread; the tests read `lines`
      // without the lock, after the command has returned.
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
};

TEST(OutsideStatusTest, SettingsThenItsMonitor) {
  struct Case {
    std::string attached;
    std::string line;  // the monitor's line after the settings
  };
  const Case cases[] = {
      {"yes", "  VDD by HRW: \\\\.\\DISPLAY2 (--monitor 1)"},
      {"no", "  VDD by HRW: the desktop is not shown on it (see Settings > System > Display)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attached);
    // The C++ literal turns eight backslashes into four, and the expected `\\.\DISPLAY2` has two,
    // as the scenario text has an escaping of its own. DISPLAY1 covers x 0 to 1919, so `left=1920`
    // puts DISPLAY2 directly to its right. It is the second output, hence `--monitor 1` counting
    // from zero.
    auto computer = sim::load_scenario(
        "adapter description=\"GPU\" luid=0x10:0 sources=2\n"
        "output name=\"\\\\\\\\.\\\\DISPLAY1\" width=1920 height=1080 friendly_name=\"Desk\"\n"
        "output name=\"\\\\\\\\.\\\\DISPLAY2\" left=1920 width=1920 height=1080 pnp=\"HRW\" edid_product=0x1337 "
        "attached=" +
        c.attached + "\n");
    ASSERT_TRUE(computer.has_value()) << computer.error().text();
    sim::SimComputer::install(*computer);

    vdd::VddSettings settings;
    settings.gpu_name = "GPU";
    // A single mode gives "1 modes" and one mode line, marked preferred. The monitor count is not
    // set here, so the expected "1 monitor(s)" rests on the default of `VddSettings`.
    settings.modes = {{60, 1, 1920, 1080}};
    serve::ServeEnvironment env;
    env.display = platform::display_config::sim::sim_display_config(*computer);
    // Captures the settings by value, so each call can build a fresh driver from its own copy.
    env.open_outside = [settings] {
      return virtual_monitor::OutsideOpenOutcome(std::make_unique<OutsideDriver>(settings));
    };
    Lines out, err;
    auto status = virtual_display_status_command(cli::StatusArgs{cli::VirtualDriverChoice::Vdd}, env,
                                                 CommandOutput{out.sink(), err.sink()});
    ASSERT_TRUE(status.has_value()) << status.error().text();
    // `ElementsAre` fixes both the order and the number of lines: source, summary, mode, monitor.
    // Neighbouring literals without a comma between them form one element.
    EXPECT_THAT(out.lines,
                ElementsAre("driver: the Virtual Display Driver, answering on its pipe; settings from "
                            "C:\\VDD\\vdd_settings.xml",
                            "  1 monitor(s), GPU \"GPU\", 1 modes", "  1920x1080 at 60.000 Hz (preferred)", c.line));
    // A monitor that is off the desktop is still a successful status, reported on the normal
    // output.
    EXPECT_TRUE(err.lines.empty());
  }
  // Takes the simulated computer away again so that it does not carry over into later tests.
  sim::SimComputer::install(nullptr);
}

TEST(OutsideStatusTest, WithoutADisplayConfigurationTheDriverIsRefused) {
  serve::ServeEnvironment env;  // no display configuration, as on an X server
  // The driver opens without trouble, so the refusal can only come from the absent display
  // configuration.
  env.open_outside = [] { return virtual_monitor::OutsideOpenOutcome(std::make_unique<OutsideDriver>(vdd::VddSettings{})); };
  const std::string refused =
      "the Virtual Display Driver answers, but this computer has no display configuration to show a virtual monitor "
      "in; mirror a monitor instead (--monitor <index>)";
  // `Auto` has to end in the same refusal as naming the driver outright.
  for (const cli::VirtualDriverChoice choice : {cli::VirtualDriverChoice::Vdd, cli::VirtualDriverChoice::Auto}) {
    Lines out, err;
    const CommandOutput output{out.sink(), err.sink()};
    auto status = virtual_display_status_command(cli::StatusArgs{choice}, env, output);
    cli::AddDisplayArgs add;
    add.virtual_driver = choice;
    add.width = 1920;
    add.height = 1080;
    add.refresh_hz = 60;
    auto added = virtual_display_add_command(add, std::make_shared<std::atomic<bool>>(true), env, output);
    // Both commands must fail alike. The `ASSERT_FALSE` comes first because `error()` may only be
    // read when there is no value.
    for (const auto* result : {&status, &added}) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().text(), refused);
      EXPECT_EQ(result->error().exit_code(), 1);
    }
    // The refusal travels in the result alone; neither command prints a line before giving up.
    EXPECT_TRUE(out.lines.empty());
    EXPECT_TRUE(err.lines.empty());
  }
}

}  // namespace
}  // namespace lumaro::cast_program
