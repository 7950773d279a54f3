// Feeds argument lists to the two command lines: lumaro-cast's (validate_cli over the general
// argument-list parser) and lumaro-setup's (parse_setup_cli). The input is the list, NUL
// between arguments, program name first (lumaro-setup's parse takes what follows it). A refusal or a help text is never empty; lumaro-setup's exit texts end
// with a line end, and only help and version go to standard output with code 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_input.h"
#include "lumaro/cli/cli.h"
#include "lumaro/windows_setup/setup_cli.h"

namespace {

using namespace lumaro;
using fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(current));

  auto cast = cli::validate_cli(args);
  if (!cast) require(!cast.error().message().empty());

  const std::span<const std::string> after_name =
      args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);
  const windows_setup::ParsedCli setup = windows_setup::parse_setup_cli(after_name);
  if (const auto* exit = std::get_if<windows_setup::CliExit>(&setup)) {
    require(!exit->text.empty() && exit->text.back() == '\n');
    require((exit->code == 0) == exit->to_stdout);
    require(exit->code == 0 || exit->code == 2);
  }
  return 0;
}
