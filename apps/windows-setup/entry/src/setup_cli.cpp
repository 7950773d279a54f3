/*
 * Turns the arguments of the setup program into one typed command, or into a text with its stream
 * and exit code. A single table of subcommands drives everything: parse_setup_cli answers the
 * top-level help and version requests itself, finds the first argument in the table and passes the
 * rest to parse_command, which checks them against that entry. Usage lines and help pages are
 * rendered from the same entries, so an option added there is both accepted and documented. Its
 * value still has to be copied into the command at the end of parse_command, and a new step also
 * needs its name in step_of and step_name.
 */
#include "lumaro/windows_setup/setup_cli.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/windows_setup/setup_text.h"

namespace lumaro::windows_setup {
namespace {

constexpr std::string_view top_about =
    "Installs and removes Lumaro's drivers, its virtual display device and its firewall rules. Run by the Lumaro "
    "installer; `status` is safe to run by hand";

// Filled by position in the table below, so the order of the fields matters: a trailing `true`
// makes an option required, and `false, true` makes it optional but repeatable. The views point at
// string literals and own nothing.
struct OptionSpec {
  std::string_view name;        // "--app-dir"
  std::string_view value_name;  // empty: a flag
  std::string_view help;
  bool required = false;
  bool repeatable = false;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<OptionSpec> options;
  std::string_view positional;  // value name of the one positional, empty when none
  std::string_view positional_help;
};

const OptionSpec app_dir_step{"--app-dir", "APP_DIR", "The install folder (default: this program's folder)"};
const OptionSpec dry_run_step{"--dry-run", "", "Print every change instead of making it; needs no elevation"};
// The closing `true` makes it required, so bind-usb and unbind-usb cannot be parsed without a
// device.
const OptionSpec instance_option{
    "--instance", "INSTANCE",
    "The device's instance ID (`USB\\VID_04E8&PID_6860\\QK7PW20ZTNM`), as the app lists it", true};

// Built on the first call and never changed, so references and pointers to its entries, such as
// those from find_command, stay valid until the program ends. The order here is the order in the
// top help page.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> table = {
      {"install",
       "Adds the firewall rules and the WinUSB package, creates the virtual display device and installs its driver "
       "(elevated)",
       {app_dir_step, dry_run_step}, {}, {}},
      {"uninstall", "Removes the firewall rules, the virtual display devices and both driver packages (elevated)",
       {app_dir_step, dry_run_step}, {}, {}},
      {"stop", "Ends the installed programs in every session, before an upgrade replaces them (elevated)",
       {app_dir_step, dry_run_step}, {}, {}},
      {"bind-usb",
       "The one-time cable setup for one Android device (elevated): Microsoft's composite driver, or WinUSB, on that "
       "device instance only, so the app can switch it into accessory mode; recorded for uninstall",
       {instance_option, app_dir_step, dry_run_step}, {}, {}},
      {"unbind-usb", "Gives a device set up for the cable its own drivers back (file transfer comes back) (elevated)",
       {instance_option, app_dir_step, dry_run_step}, {}, {}},
      {"plan",
       "Prints, as dry runs on a simulated PC, an install on a clean Windows 11 PC and the uninstall of all of it; the "
       "same output on every PC (the installer build checks it). Changes nothing",
       {{"--app-dir", "APP_DIR", "The install folder to plan for (default: this program's folder)"}}, {}, {}},
      {"status", "Shows what is in place; changes nothing and needs no elevation",
       {{"--app-dir", "APP_DIR", "The install folder (default: this program's folder)"}}, {}, {}},
      {"usage",
       "Sends one anonymous usage event of the installer to Mixpanel (setup_started, setup_driver, setup_finished, "
       "setup_uninstalled); never fails: a send that does not work is printed and the exit code stays 0",
       {{"--prop", "PROPS", "One of its properties, `key=value` (repeat for each)", false, true},
        {"--app-dir", "APP_DIR", "Accepted and ignored: the installer passes it to every step"},
        {"--dry-run", "", "Print the event instead of sending it"}},
       "EVENT", "The event's name"},
      {"verify-catalog",
       "Prints whether Windows trusts a signed catalog, as a new process sees it (`trusted <thumbprint>` or "
       "`not-trusted 0x<code>`); used by install to tell a stale certificate cache from a refused root. Changes "
       "nothing",
       {{"--catalog", "CATALOG", "The catalog file", true}}, {}, {}},
  };
  return table;
}

// Required options are spelled out, optional ones are folded into [OPTIONS], and the positional
// comes last. For example, bind-usb gives "Usage: lumaro-setup bind-usb --instance <INSTANCE>
// [OPTIONS]", while verify-catalog, which has no optional one, ends after "--catalog <CATALOG>".
std::string usage_line(const CommandSpec& c) {
  std::string line = fmt::format("Usage: {} {}", setup_program_name, c.name);
  for (const OptionSpec& o : c.options) {
    if (o.required) line += fmt::format(" {} <{}>", o.name, o.value_name);
  }
  if (std::ranges::any_of(c.options, [](const OptionSpec& o) { return !o.required; })) line += " [OPTIONS]";
  if (!c.positional.empty()) line += fmt::format(" <{}>", c.positional);
  return line;
}

std::string top_help() {
  std::string text = fmt::format("{}\n\nUsage: {} <COMMAND>\n\nCommands:\n", top_about, setup_program_name);
  // The column of 15 fits the longest name, "verify-catalog" with 14 characters; a name longer
  // than 15 would push its description out of line.
  for (const CommandSpec& c : commands()) text += fmt::format("  {:<15} {}\n", c.name, c.about);
  // Added by hand because "help" has no table entry; parse_setup_cli handles it before the lookup.
  text += fmt::format("  {:<15} {}\n", "help", "Print this message or the help of the given subcommand(s)");
  text += "\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";
  return text;
}

std::string command_help(const CommandSpec& c) {
  std::string text = fmt::format("{}\n\n{}\n", c.about, usage_line(c));
  if (!c.positional.empty()) text += fmt::format("\nArguments:\n  <{}>  {}\n", c.positional, c.positional_help);
  text += "\nOptions:\n";
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const OptionSpec& o : c.options) {
    rows.emplace_back(o.value_name.empty() ? std::string(o.name) : fmt::format("{} <{}>", o.name, o.value_name), o.help);
  }
  rows.emplace_back("-h, --help", "Print help");
  // The widest left part sets the column. For stop that is "--app-dir <APP_DIR>" with 19
  // characters.
  std::size_t width = 0;
  for (const auto& [left, help] : rows) width = std::max(width, left.size());
  for (const auto& [left, help] : rows) {
    bool short_form = left.starts_with("-h");
    // Options without a short form are indented by four more spaces, the length of "-h, ", so that
    // all long names line up. The -h row is padded by four more instead: with a width of 19, both
    // kinds of row start their help text after 27 characters.
    text += fmt::format("  {}{:<{}}  {}\n", short_form ? "" : "    ", left, short_form ? width + 4 : width, help);
  }
  return text;
}

// Every argument error goes through here, which gives them all exit code 2, the error stream and
// the same layout.
CliExit argument_error(std::string message, std::string_view usage) {
  return CliExit{2, false,
                 fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage)};
}

// Matches the exact name, with no abbreviations or change of case; null when there is no such
// subcommand.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

StepKind step_of(std::string_view name) {
  static constexpr std::pair<std::string_view, StepKind> steps[] = {
      {"install", StepKind::Install}, {"uninstall", StepKind::Uninstall}, {"stop", StepKind::Stop},
      {"bind-usb", StepKind::BindUsb}, {"unbind-usb", StepKind::UnbindUsb}, {"plan", StepKind::Plan},
      {"status", StepKind::Status}};
  for (const auto& [n, s] : steps) {
    if (n == name) return s;
  }
  // Reached only by a name that is missing from the list above. The fallback is the step that
  // changes nothing.
  return StepKind::Status;
}

// Reads the arguments from left to right and stops at the first one that is wrong, then checks
// that nothing required is missing, and only then builds the command. The later steps rely on
// these checks when they read values without testing them.
ParsedCli parse_command(const CommandSpec& c, std::span<const std::string> args) {
  const std::string usage = usage_line(c);
  // The names are views into the static table, not into the arguments. Repeats of an option are
  // kept as separate entries, in the order given.
  std::vector<std::pair<std::string_view, std::string>> given;  // option name → value ("" for flags)
  std::optional<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Help is answered as soon as it is reached, so it works without the required options, but a
    // mistake further to the left is reported first.
    if (a == "-h" || a == "--help") return CliExit{0, true, command_help(c)};
    // A lone "-" is not an option and is treated as a positional.
    if (a.starts_with("-") && a != "-") {
      std::string_view name = a;
      std::optional<std::string> inline_value;
      // Only names with two dashes are split, and only at the first "=": `--prop=key=a=b` becomes
      // the name `--prop` and the value `key=a=b`.
      if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
        name = a.substr(0, eq);
        inline_value = std::string(a.substr(eq + 1));
      }
      auto spec = std::ranges::find_if(c.options, [&](const OptionSpec& o) { return o.name == name; });
      if (spec == c.options.end()) return argument_error(fmt::format("unexpected argument '{}' found", a), usage);
      bool seen = std::ranges::any_of(given, [&](const auto& g) { return g.first == spec->name; });
      if (seen && !spec->repeatable) {
        return argument_error(fmt::format("the argument '{}' cannot be used multiple times", spec->name), usage);
      }
      std::string value;
      if (!spec->value_name.empty()) {
        // An inline value counts as supplied even when it is empty, as in `--app-dir=`.
        if (inline_value) {
          value = *inline_value;
        } else if (i + 1 < args.size()) {
          // Moves the index as well, so the loop does not read the value again as an argument of
          // its own.
          value = args[++i];
        } else {
          return argument_error(
              fmt::format("a value is required for '{} <{}>' but none was supplied", spec->name, spec->value_name),
              usage);
        }
      } else if (inline_value) {
        return argument_error(fmt::format("unexpected value '{}' for '{}' found", *inline_value, spec->name), usage);
      }
      // Checked here so that the message can name the faulty value; the properties are split again
      // when the command is built, and that relies on this check.
      if (spec->name == "--prop") {
        if (auto prop = parse_prop(value); !prop) {
          return argument_error(fmt::format("invalid value '{}' for '--prop <PROPS>': {}", value, prop.error()), usage);
        }
      }
      given.emplace_back(spec->name, std::move(value));
      continue;
    }
    // Refuses any bare word for a subcommand without a positional, and a second one for `usage`.
    if (c.positional.empty() || positional) return argument_error(fmt::format("unexpected argument '{}' found", a), usage);
    positional = std::string(a);
  }
  // Runs after the loop because options may come in any order. Only the first missing one, in
  // table order, is reported.
  for (const OptionSpec& o : c.options) {
    bool seen = std::ranges::any_of(given, [&](const auto& g) { return g.first == o.name; });
    if (o.required && !seen) {
      return argument_error(
          fmt::format("the following required arguments were not provided:\n  {} <{}>", o.name, o.value_name), usage);
    }
  }
  if (!c.positional.empty() && !positional) {
    return argument_error(fmt::format("the following required arguments were not provided:\n  <{}>", c.positional),
                          usage);
  }
  // Returns the first match, which is enough for options that may be given once; the repeatable
  // --prop is collected separately. A flag is stored with an empty value, so has_value() tells
  // whether it was given.
  auto value_of = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : given) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  bool dry_run = value_of("--dry-run").has_value();
  if (c.name == "usage") {
    // The positional can be read directly: this entry has one, and its absence was refused above.
    UsageCommand u{*positional, {}, value_of("--app-dir"), dry_run};
    for (const auto& [n, v] : given) {
      if (n == "--prop") u.props.push_back(*parse_prop(v));
    }
    return u;
  }
  // --catalog is required, so its value is present here.
  if (c.name == "verify-catalog") return VerifyCatalogCommand{*value_of("--catalog")};
  StepCommand s;
  s.step = step_of(c.name);
  s.app_dir = value_of("--app-dir");
  s.dry_run = dry_run;
  // Steps without this option get an empty instance, whereas app_dir stays unset when it was not
  // given.
  s.instance = value_of("--instance").value_or("");
  return s;
}

}  // namespace

std::string_view step_name(StepKind step) {
  switch (step) {
    case StepKind::Install: return "install";
    case StepKind::Uninstall: return "uninstall";
    case StepKind::Stop: return "stop";
    case StepKind::BindUsb: return "bind-usb";
    case StepKind::UnbindUsb: return "unbind-usb";
    case StepKind::Plan: return "plan";
    case StepKind::Status: return "status";
  }
  // Needed for a value outside the enumerators, for which the switch returns nothing.
  return "status";
}

SetupResult<std::pair<std::string, std::string>> parse_prop(std::string_view value) {
  auto eq = value.find('=');
  // "=v" is refused for its empty key, but an empty value is allowed: "k=" gives "k" and "", and
  // "k=a=b" gives "k" and "a=b".
  if (eq == std::string_view::npos || eq == 0) {
    return setup_failure(fmt::format("expected key=value, got {}", quoted(value)));
  }
  return std::pair{std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))};
}

ParsedCli parse_setup_cli(std::span<const std::string> arguments) {
  const std::string top_usage = fmt::format("Usage: {} <COMMAND>", setup_program_name);
  // No arguments at all shows the same page as --help, but as an error: exit code 2 and not on
  // standard output.
  if (arguments.empty()) return CliExit{2, false, top_help()};
  std::string_view first = arguments[0];
  if (first == "-h" || first == "--help") return CliExit{0, true, top_help()};
  if (first == "-V" || first == "--version") {
    return CliExit{0, true, fmt::format("{} {}\n", setup_program_name, setup_version)};
  }
  if (first == "help") {
    if (arguments.size() == 1) return CliExit{0, true, top_help()};
    // Only the word after "help" is looked up; further ones are ignored.
    const CommandSpec* c = find_command(arguments[1]);
    if (c == nullptr) return argument_error(fmt::format("unrecognized subcommand '{}'", arguments[1]), top_usage);
    return CliExit{0, true, command_help(*c)};
  }
  const CommandSpec* c = find_command(first);
  if (c == nullptr) {
    // Something that starts with a dash was probably meant as an option, so the message calls it
    // an argument and not a subcommand.
    return argument_error(first.starts_with("-") ? fmt::format("unexpected argument '{}' found", first)
                                                 : fmt::format("unrecognized subcommand '{}'", first),
                          top_usage);
  }
  // Drops the subcommand's name; when nothing follows it, the rest is an empty span, which
  // parse_command accepts if the entry requires nothing.
  return parse_command(*c, arguments.subspan(1));
}

}  // namespace lumaro::windows_setup
