/*
 * Turns the record of one launch into the result a caller sees, and converts between argument
 * lists and a single parameter text. The launchers fill a ShellLaunch and pass it through the two
 * mapping functions, so the same failure reads the same everywhere. Quoting is the reverse of
 * splitting: what join_command_line writes, split_command_line reads back unchanged.
 */
#include "lumaro/platform/elevated_start.h"

#include <fmt/format.h>

namespace lumaro::platform::elevated_start {

namespace {

std::string start_text(const ShellLaunch& launch) {
  return launch.start_error_text.empty() ? win32::win32_error_text(launch.start_error) : launch.start_error_text;
}

}  // namespace

ShellLaunch failed_launch(Win32Error error, std::string text) {
  ShellLaunch launch;
  launch.start_error = error;
  launch.start_error_text = std::move(text);
  return launch;
}

ShellLaunch exited_launch(std::uint32_t code) {
  ShellLaunch launch;
  launch.exit_code = code;
  return launch;
}

// The checks follow the order of a launch, and the first failure decides: a later field means
// nothing once an earlier step failed.
HelperRun helper_run_from(const ShellLaunch& launch) {
  if (launch.start_error == ERROR_CANCELLED) return HelperDeclined{};
  if (launch.start_error != 0) return HelperFailed{start_text(launch)};
  if (!launch.process) return HelperFailed{"the shell gave no process to wait for"};
  if (launch.wait_result != WAIT_OBJECT_0) return HelperFailed{fmt::format("waiting for it failed ({})", launch.wait_result)};
  if (launch.exit_code_error) return HelperFailed{fmt::format("its exit code is unknown: {}", *launch.exit_code_error)};
  return HelperExited{launch.exit_code};
}

// Nobody waits here, so the process, wait and exit code fields are ignored.
ElevatedStart elevated_start_from(const ShellLaunch& launch) {
  if (launch.start_error == ERROR_CANCELLED) return ElevatedDeclined{};
  if (launch.start_error != 0) return ElevatedFailed{start_text(launch)};
  return ElevatedStarted{};
}

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (true) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) return out;
    std::string arg;
    bool quoted = false;
    // An unclosed quote takes the rest of the text, blanks included.
    while (i < text.size() && (quoted || !blank(text[i]))) {
      std::size_t slashes = 0;
      while (i < text.size() && text[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        // After backslashes the next character is left for the next pass, so that a blank there
        // still ends the argument.
        if (slashes == 0 && i < text.size()) arg += text[i++];
      }
    }
    out.push_back(std::move(arg));
  }
}

std::string quote_command_line_argument(std::string_view arg, bool always_quote) {
  if (!always_quote && !arg.empty() && arg.find_first_of(" \t\n\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // One backslash before an inner quote becomes three: two for itself and one for the quote.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

std::string join_command_line(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& arg : arguments) {
    // An empty argument is written as two quotes, so `out` is empty only before the first one.
    if (!out.empty()) out += ' ';
    out += quote_command_line_argument(arg);
  }
  return out;
}

}  // namespace lumaro::platform::elevated_start
