/*
 * Supplies the host and the usage routine to the program's entry, and decides how the process
 * ends. The routine gathers the system facts, configuration, machine folder, clock, random source
 * and HTTPS post into one services record and hands it to run_usage_event, whose error text
 * becomes a setup failure. A send can outlive the routine, so end_program has to come after it.
 */
#include "lumaro/windows_setup/program_host.h"

#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "lumaro/base/bytes.h"
#include "lumaro/platform/registry.h"
#include "lumaro/platform/sandbox.h"
#include "lumaro/platform/web_request.h"
#include "lumaro/windows_setup/installer_usage.h"
#include "lumaro/windows_setup/windows_system.h"

namespace lumaro::windows_setup {
namespace {

namespace ua = usage_analytics;
namespace reg = platform::registry;

// An absent value, another type or a size other than 4 gives no value, so callers can tell
// "unknown" from a stored 0.
std::optional<std::uint32_t> read_dword(reg::Registry& registry, std::string_view key, std::string_view value) {
  std::array<std::uint8_t, 4> bytes{};
  auto read = registry.get_value(reg::Hive::LocalMachine, key, value, reg::RRF_RT_REG_DWORD, bytes);
  if (!read || read->size != 4) return std::nullopt;
  return base::load_le<std::uint32_t>(bytes);
}

SystemFacts read_facts() {
  WindowsLayers layers;
  WindowsSystem system(layers, std::cerr);
  SystemFacts facts;
  facts.windows_build = system.windows_build().value_or(0);
  facts.secure_boot = secure_boot_from(
      read_dword(*layers.registry, "SYSTEM\\CurrentControlSet\\Control\\SecureBoot\\State", "UEFISecureBootEnabled"));
  facts.smart_app_control = smart_app_control_from(
      read_dword(*layers.registry, "SYSTEM\\CurrentControlSet\\Control\\CI\\Policy", "VerifiedAndReputablePolicyState"));
  return facts;
}

std::optional<ua::UsageRandom> random_bytes() {
  ua::UsageRandom bytes{};
  // A short read counts as a failure too, so partly filled bytes are never handed on.
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace

std::unique_ptr<SetupHost> make_program_host() { return make_windows_setup_host(); }

UsageRoutine program_usage_routine() {
  return [](const UsageCommand& command) -> SetupResult<void> {
    InstallerUsageServices services;
    services.facts = read_facts;
    services.config = ua::embedded_usage_config();
    const char* program_data = std::getenv("ProgramData");
    // Building a string from a null pointer is undefined, so an unset ProgramData is passed on as
    // an absent value.
    services.machine_folder =
        platform::sandbox::machine_folder(program_data ? std::optional<std::string>(program_data) : std::nullopt);
    services.now_ms = [] {
      auto since = std::chrono::system_clock::now().time_since_epoch();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
      // A clock set before 1970 would turn into a huge unsigned number; it gives 0 instead.
      return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    };
    services.random = random_bytes;
    services.post = [](const web_request::HttpRequest& request) {
      return platform::web_request::https_post(request, 2000, false);
    };
    auto done = run_usage_event(command.event, command.props, command.dry_run, services, std::cout);
    if (!done) return setup_failure(done.error().text());
    return {};
  };
}

int end_program(int code) {
  if (!usage_send_outstanding()) return code;
  // std::_Exit runs no static destructors and may leave buffered output unwritten, so both streams
  // are flushed first.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}

}  // namespace lumaro::windows_setup
