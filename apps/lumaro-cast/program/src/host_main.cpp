/*
 * Turns a command line into one runner call and an exit code. host_main parses, starts the machine
 * and calls run_started, which brings up COM and Media Foundation around dispatch. dispatch picks
 * the runner by the type of the parsed command. Errors travel back as values and are printed only
 * in host_main.
 */
#include "lumaro/cast_program/host_main.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <type_traits>
#include <variant>

#include "lumaro/cast_keys/pairing_commands.h"
#include "lumaro/cast_machine/machine.h"
#include "lumaro/console_serve/serve_command.h"
#include "lumaro/cast_program/display_commands.h"
#include "lumaro/cast_program/stop_flag.h"
#include "lumaro/cli/cli.h"
#include "lumaro/platform/com.h"
#include "lumaro/serve/com_apartment.h"
#include "lumaro/serve/serve_host.h"

namespace lumaro::cast_program {

namespace {

namespace com = platform::com;
using serve::HostError;

// write may take only part of the text, so the rest is sent again until none is left. An error or
// a zero result ends it silently.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Installs the signal handling only for commands that wait for a stop. If that fails, the runner
// is not started. The flag lives until `run` returns.
template <class Run>
CommandResult with_stop_flag(Run&& run) {
  auto flag = install_stop_flag();
  if (!flag) return std::unexpected(flag.error());
  return run(*flag);
}

CommandResult run_virtual_display(const cli::VirtualDisplayCommand& command) {
  if (const auto* status = std::get_if<cli::StatusArgs>(&command)) {
    return virtual_display_status_command(*status, cast_machine::machine_environment());
  }
  // std::get throws for any other alternative, so a third kind of virtual-display command needs
  // its own branch above.
  const auto& add = std::get<cli::AddDisplayArgs>(command);
  return with_stop_flag([&](const StopFlag& stop) {
    return virtual_display_add_command(add, stop, cast_machine::machine_environment());
  });
}

CommandResult dispatch(const cli::HostCommand& command) {
  return std::visit(
      [](const auto& args) -> CommandResult {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<Args, cli::ServeArgs>) {
          return with_stop_flag([&](const StopFlag& stop) -> CommandResult {
            return console_serve::run_serve_command(args, *stop, cast_machine::machine_environment());
          });
        } else if constexpr (std::is_same_v<Args, cli::ListMonitors>) {
          return list_monitors_command();
        } else if constexpr (std::is_same_v<Args, cli::ListEncodersArgs>) {
          return list_encoders_command(args);
        } else if constexpr (std::is_same_v<Args, cli::VirtualDisplayCommand>) {
          return run_virtual_display(args);
        } else if constexpr (std::is_same_v<Args, cli::PairArgs>) {
          return with_stop_flag([&](const StopFlag& stop) { return cast_keys::pair_command(args, *stop); });
        } else if constexpr (std::is_same_v<Args, cli::UnpairArgs>) {
          return cast_keys::unpair_command(args);
        } else {
          // A command type added to the variant without a branch above fails to compile here
          // instead of running as list-paired.
          static_assert(std::is_same_v<Args, cli::KeysArgs>);
          return cast_keys::list_paired_command(args);
        }
      },
      command);
}

// COM for the thread, Media Foundation, the runner, then both shut down again.
CommandResult run_started(const cli::Cli& cli) {
  // Declared first so that it is destroyed last: COM has to outlast the runner and the Media
  // Foundation shutdown.
  auto apartment = serve::ensure_com();
  if (!apartment) return std::unexpected(HostError::failed(apartment.error()));
  const com::HResult started = com::mf_startup(com::MF_VERSION, com::MFSTARTUP_FULL);
  // Returns before the shutdown call, which belongs only to a successful start.
  if (platform::win32::failed(started)) return std::unexpected(HostError::failed(com::mf_startup_failure_text(started)));
  CommandResult result = dispatch(cli.command);
  serve::shutdown_media_foundation();
  return result;
  // `apartment` uninitialises COM as it goes.
}

}  // namespace

int host_main(std::span<const std::string> args) {
  auto cli = cli::validate_cli(args);
  if (!cli) {
    write_all(cli.error().use_stderr() ? STDERR_FILENO : STDOUT_FILENO, cli.error().render());
    return cli.error().exit_code();
  }
  // In place of the per-monitor DPI awareness: the desktop this process shows and its encoders.
  cast_machine::start_machine();
  CommandResult result = run_started(*cli);
  // The error line bypasses stdio, so buffered standard output is flushed first to keep the two in
  // order on a shared terminal.
  std::fflush(stdout);
  if (!result) {
    write_all(STDERR_FILENO, fmt::format("error: {}\n", result.error().text()));
    return result.error().exit_code();
  }
  return 0;
}

}  // namespace lumaro::cast_program
