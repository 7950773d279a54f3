/*
 * Joins the app's hooks and facts to the crash-report library. The constructor fills the library's
 * configuration and creates the reporter, to which start and configure pass their calls. Each
 * published state first teaches the scrubber its names and is then kept as a scrubbed copy. The
 * reporter is handed the same scrubber object, so both sides share what it learns.
 */
#include "lumaro/desktop/desktop_crash.h"


#include "lumaro/desktop/ui_settings.h"
#include "lumaro/platform/crash_handler.h"

namespace lumaro::desktop {

namespace cr = crash_report;
namespace pc = platform::crash_handler;

namespace {

cr::CrashHooks crash_hooks(const CrashInputs& inputs) {
  cr::CrashHooks hooks;
  hooks.install_native_crash_handler = pc::install_native_crash_handler;
  hooks.disarm_native_crash_handler = pc::disarm_native_crash_handler;
  hooks.module_at = pc::module_at;
  hooks.capture_stack = pc::capture_stack;
  // Captures its own copy of system_facts, so the hook does not depend on the lifetime of inputs.
  // Without that function the version reads "unknown".
  hooks.os_info = [facts = inputs.hooks.system_facts] {
    if (!facts) return cr::OsInfo{"Windows", "unknown"};
    auto [name, version] = facts();
    return cr::OsInfo{std::move(name), std::move(version)};
  };
  hooks.http_client = [client = inputs.hooks.https_client] { return client; };
  hooks.log = inputs.hooks.log;
  hooks.write_file = [](const std::filesystem::path& path, std::string_view text) {
    (void)write_text_atomically(path, text);  // a failed count is not an error
  };
  return hooks;
}

}  // namespace

DesktopCrashReporting::DesktopCrashReporting(const CrashInputs& inputs, const CrashBuild& build)
    : scrubber_(cr::new_scrubber(cr::scrubber_names(inputs.scrubber_names))) {
  cr::CrashReportingConfig config;
  config.data_folder = inputs.data_folder;
  // In demo mode the endpoint keeps its default and the build's configuration block is not read.
  if (!inputs.demo) config.endpoint = cr::crash_config(build.config_json);
  config.debug_build = build.debug_build;
  config.environment = inputs.environment;
  config.version = inputs.app_version;
  config.kind = pc::native_crash_kind();
  config.arch = pc::native_crash_arch();
  config.report_panics = true;
  config.hooks = crash_hooks(inputs);
  config.scrubber = scrubber_;
  reporting_ = std::make_unique<cr::CrashReporting>(std::move(config));
}

void DesktopCrashReporting::start(bool consent) { cr::start_crash_reporting(*reporting_, consent); }

void DesktopCrashReporting::configure(bool may_run) { cr::configure_crash_reporting(*reporting_, may_run); }

void DesktopCrashReporting::on_state(const base::JsonValue& state) {
  // Learning comes first, so a name is also replaced where this same state repeats it, such as a
  // host name inside a note. The lock is taken only for the final store, which keeps readers from
  // waiting for the scrubbing.
  remember_state_names(*scrubber_, state);
  auto scrubbed = scrub_ui_state(*scrubber_, state);
  std::lock_guard lock(state_mutex_);
  ui_state_ = std::move(scrubbed);
}

base::JsonValue DesktopCrashReporting::ui_state() const {
  std::lock_guard lock(state_mutex_);
  return ui_state_;
}

std::shared_ptr<CrashReporting> desktop_crash_reporting(const CrashInputs& inputs) {
  return std::make_shared<DesktopCrashReporting>(inputs, CrashBuild{});
}

void remember_state_names(cr::Scrubber& scrubber, const base::JsonValue& state) {
  (void)cr::learn_state_names(scrubber, state);
}

base::JsonValue scrub_ui_state(const cr::Scrubber& scrubber, const base::JsonValue& state) {
  base::JsonValue out = state;
  // The lambda receives itself as an argument in order to recurse. It changes strings in the copy;
  // numbers, booleans and nulls stay as they are.
  auto walk = [&](auto& self, base::JsonValue& value) -> void {
    if (auto* text = value.as_string()) {
      *text = cr::scrub_text(scrubber, *text);
    } else if (auto* array = value.as_array()) {
      for (auto& item : *array) self(self, item);
    } else if (auto* object = value.as_object()) {
      for (auto& member : *object) self(self, member.value);
    }
  };
  walk(walk, out);
  return out;
}

}  // namespace lumaro::desktop
