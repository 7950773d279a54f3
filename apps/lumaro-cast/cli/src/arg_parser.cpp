#include "lumaro/cli/arg_parser.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumaro/base/utf8.h"

namespace lumaro::cli {

namespace {

constexpr std::string_view kHelpFlagHelp = "Print help";
constexpr std::string_view kVersionFlagHelp = "Print version";
constexpr std::string_view kHelpCommandHelp = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kLongHelpIndent = "          ";

const Command* command_at(const Command& tree, std::span<const std::string> path) {
  const Command* cmd = &tree;
  for (const std::string& name : path) {
    cmd = cmd->find_subcommand(name);
    if (cmd == nullptr) return nullptr;
  }
  return cmd;
}

// One row of a help table: what is listed and its help text, with the default and the
// possible values for options.
struct HelpRow {
  std::string left;
  std::string help;
  const Arg* arg = nullptr;
};

std::string option_left(const Arg& a) { return a.kind == Arg::Kind::Positional ? a.display() : "    " + a.display(); }

std::string listed_values(const Arg& a) {
  std::string out;
  for (const PossibleValue& v : a.possible) {
    if (!out.empty()) out += ", ";
    out += v.name;
  }
  return out;
}

void append_short_table(std::string& out, std::string_view title, const std::vector<HelpRow>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const HelpRow& r : rows) width = std::max(width, r.left.size());
  out += fmt::format("\n{}:\n", title);
  for (const HelpRow& r : rows) {
    std::string help = r.help;
    if (r.arg != nullptr && r.arg->default_text) help += fmt::format(" [default: {}]", *r.arg->default_text);
    if (r.arg != nullptr && !r.arg->possible.empty()) help += fmt::format(" [possible values: {}]", listed_values(*r.arg));
    if (!help.empty() && help.front() == ' ') help.erase(0, 1);
    if (help.empty()) {
      out += fmt::format("  {}\n", r.left);
    } else {
      out += fmt::format("  {:<{}}  {}\n", r.left, width, help);
    }
  }
}

void append_long_table(std::string& out, std::string_view title, const std::vector<HelpRow>& rows) {
  if (rows.empty()) return;
  out += fmt::format("\n{}:\n", title);
  bool first = true;
  for (const HelpRow& r : rows) {
    if (!first) out += '\n';
    first = false;
    out += fmt::format("  {}\n", r.left);
    if (!r.help.empty()) out += fmt::format("{}{}\n", kLongHelpIndent, r.help);
    if (r.arg == nullptr) continue;
    if (!r.arg->possible.empty()) {
      std::size_t width = 0;
      for (const PossibleValue& v : r.arg->possible) width = std::max(width, v.name.size() + 1);
      out += fmt::format("\n{}Possible values:\n", kLongHelpIndent);
      for (const PossibleValue& v : r.arg->possible) {
        out += fmt::format("{}- {:<{}} {}\n", kLongHelpIndent, v.name + ":", width, v.help);
      }
    }
    if (r.arg->default_text) out += fmt::format("\n{}[default: {}]\n", kLongHelpIndent, *r.arg->default_text);
  }
}

}  // namespace

// --- Declarations --------------------------------------------------------------------------

Arg Arg::option(std::string long_name, std::string value_name) {
  Arg a;
  a.kind = Kind::Option;
  a.id = std::move(long_name);
  a.value_name = std::move(value_name);
  return a;
}

Arg Arg::flag(std::string long_name) {
  Arg a;
  a.kind = Kind::Flag;
  a.id = std::move(long_name);
  return a;
}

Arg Arg::positional(std::string value_name) {
  Arg a;
  a.kind = Kind::Positional;
  a.id = value_name;
  a.value_name = std::move(value_name);
  return a;
}

Arg& Arg::help(std::string text) {
  help_text = std::move(text);
  return *this;
}

Arg& Arg::default_value(std::string text) {
  default_text = std::move(text);
  return *this;
}

Arg& Arg::required() {
  is_required = true;
  return *this;
}

Arg& Arg::repeatable() {
  is_repeatable = true;
  return *this;
}

Arg& Arg::raw_text() {
  takes_raw_text = true;
  return *this;
}

Arg& Arg::possible_values(std::vector<PossibleValue> values) {
  possible = std::move(values);
  return *this;
}

Arg& Arg::parser(ValueParser p) {
  value_parser = std::move(p);
  return *this;
}

Arg& Arg::required_unless(std::string other) {
  required_unless_id = std::move(other);
  return *this;
}

Arg& Arg::conflicts_with(std::string other) {
  conflicting_ids.push_back(std::move(other));
  return *this;
}

std::string Arg::display() const {
  switch (kind) {
    case Kind::Option:
      return fmt::format("--{} <{}>", id, value_name);
    case Kind::Flag:
      return fmt::format("--{}", id);
    case Kind::Positional:
      return is_required ? fmt::format("<{}>", value_name) : fmt::format("[{}]", value_name);
  }
  return id;
}

Command& Command::arg(Arg a) {
  args.push_back(std::move(a));
  return *this;
}

Command& Command::subcommand(Command c) {
  subcommands.push_back(std::move(c));
  return *this;
}

Command& Command::subcommand_required() {
  is_subcommand_required = true;
  return *this;
}

const Arg* Command::find_arg(std::string_view arg_id) const {
  for (const Arg& a : args) {
    if (a.id == arg_id) return &a;
  }
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view sub_name) const {
  for (const Command& c : subcommands) {
    if (c.name == sub_name) return &c;
  }
  return nullptr;
}

// --- Errors --------------------------------------------------------------------------------

ParseError::ParseError(ParseErrorKind kind, std::string message, std::shared_ptr<const Command> tree,
                       std::vector<std::string> path, std::string bin_name)
    : kind_(kind), message_(std::move(message)), tree_(std::move(tree)), path_(std::move(path)),
      bin_name_(std::move(bin_name)) {}

std::string ParseError::render() const {
  switch (kind_) {
    case ParseErrorKind::DisplayHelp:
    case ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand:
    case ParseErrorKind::DisplayVersion:
      return message_;
    default:
      break;
  }
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message_,
                     render_usage(*tree_, path_, bin_name_));
}

bool ParseError::use_stderr() const {
  return kind_ != ParseErrorKind::DisplayHelp && kind_ != ParseErrorKind::DisplayVersion;
}

int ParseError::exit_code() const { return use_stderr() ? 2 : 0; }

bool Matches::given(std::string_view arg_id) const {
  auto it = args_.find(arg_id);
  return it != args_.end() && it->second.source == ValueSource::CommandLine;
}

// --- Help ----------------------------------------------------------------------------------

std::string bin_name_of(std::string_view program) {
  const std::size_t cut = program.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? program : program.substr(cut + 1));
}

std::string render_usage(const Command& tree, std::span<const std::string> path, std::string_view bin_name) {
  const Command* cmd = command_at(tree, path);
  std::string out(bin_name);
  for (const std::string& name : path) out += " " + name;
  if (cmd == nullptr) return out;
  const bool optional_options = std::any_of(cmd->args.begin(), cmd->args.end(), [](const Arg& a) {
    return a.kind != Arg::Kind::Positional && !a.is_required;
  });
  if (optional_options) out += " [OPTIONS]";
  for (const Arg& a : cmd->args) {
    if (a.kind != Arg::Kind::Positional && a.is_required) out += " " + a.display();
  }
  for (const Arg& a : cmd->args) {
    if (a.kind == Arg::Kind::Positional) out += " " + a.display();
  }
  if (!cmd->subcommands.empty()) out += cmd->is_subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string render_help(const Command& tree, std::span<const std::string> path, std::string_view bin_name,
                        bool long_form) {
  const Command* cmd = command_at(tree, path);
  if (cmd == nullptr) return {};
  std::string out;
  if (!cmd->about.empty()) out += cmd->about + "\n\n";
  out += fmt::format("Usage: {}\n", render_usage(tree, path, bin_name));

  std::vector<HelpRow> commands;
  for (const Command& c : cmd->subcommands) commands.push_back({c.name, c.about});
  if (!cmd->subcommands.empty()) commands.push_back({"help", std::string(kHelpCommandHelp)});

  std::vector<HelpRow> positionals;
  std::vector<HelpRow> options;
  for (const Arg& a : cmd->args) {
    (a.kind == Arg::Kind::Positional ? positionals : options).push_back({option_left(a), a.help_text, &a});
  }
  options.push_back({"-h, --help", std::string(kHelpFlagHelp)});
  if (!cmd->version.empty()) options.push_back({"-V, --version", std::string(kVersionFlagHelp)});

  const auto table = long_form ? append_long_table : append_short_table;
  table(out, "Commands", commands);
  table(out, "Arguments", positionals);
  table(out, "Options", options);
  return out;
}

// --- Parsing -------------------------------------------------------------------------------

class ArgListParser {
 public:
  ArgListParser(std::shared_ptr<const Command> tree, std::span<const std::string> args)
      : tree_(std::move(tree)), args_(args), bin_(args.empty() ? tree_->name : bin_name_of(args.front())) {}

  std::expected<Matches, ParseError> run() {
    Matches out;
    std::size_t pos = args_.empty() ? 0 : 1;
    auto done = parse_command(*tree_, pos, out);
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
  }

 private:
  ParseError error(ParseErrorKind kind, std::string message) const {
    return ParseError(kind, std::move(message), tree_, path_, bin_);
  }

  ParseError help(bool long_form, ParseErrorKind kind = ParseErrorKind::DisplayHelp) const {
    return error(kind, render_help(*tree_, path_, bin_, long_form));
  }

  std::expected<std::any, ParseError> convert(const Arg& arg, std::string_view text) const {
    if (!arg.takes_raw_text && !base::is_valid_utf8(text)) {
      return std::unexpected(error(ParseErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments"));
    }
    if (!arg.possible.empty()) {
      const bool known = std::any_of(arg.possible.begin(), arg.possible.end(), [&](const PossibleValue& v) {
        return v.name == text || std::find(v.aliases.begin(), v.aliases.end(), text) != v.aliases.end();
      });
      if (!known) {
        return std::unexpected(error(ParseErrorKind::InvalidValue,
                                     fmt::format("invalid value '{}' for '{}' [possible values: {}]", text,
                                                 arg.display(), listed_values(arg))));
      }
    }
    if (!arg.value_parser) return std::any(std::string(text));
    auto value = arg.value_parser(text);
    if (!value) {
      return std::unexpected(error(ParseErrorKind::ValueValidation,
                                   fmt::format("invalid value '{}' for '{}': {}", text, arg.display(), value.error())));
    }
    return std::move(*value);
  }

  std::expected<void, ParseError> store(const Arg& arg, std::string_view text, Matches& out) const {
    auto it = out.args_.find(arg.id);
    if (it != out.args_.end() && !arg.is_repeatable) {
      return std::unexpected(error(ParseErrorKind::ArgumentConflict,
                                   fmt::format("the argument '{}' cannot be used multiple times", arg.display())));
    }
    auto value = convert(arg, text);
    if (!value) return std::unexpected(std::move(value.error()));
    Matches::Values& slot = out.args_[arg.id];
    slot.source = ValueSource::CommandLine;
    slot.values.push_back(std::move(*value));
    return {};
  }

  std::expected<void, ParseError> long_option(const Command& cmd, std::string_view text, std::size_t& pos,
                                              Matches& out) const {
    std::string_view name = text.substr(2);
    std::optional<std::string_view> inline_value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Arg* arg = cmd.find_arg(name);
    if (arg == nullptr || arg->kind == Arg::Kind::Positional) {
      return std::unexpected(
          error(ParseErrorKind::UnknownArgument, fmt::format("unexpected argument '--{}' found", name)));
    }
    if (arg->kind == Arg::Kind::Flag) {
      if (inline_value) {
        return std::unexpected(error(ParseErrorKind::TooManyValues,
                                     fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                 *inline_value, arg->display())));
      }
      if (out.args_.contains(arg->id)) {
        return std::unexpected(error(ParseErrorKind::ArgumentConflict,
                                     fmt::format("the argument '{}' cannot be used multiple times", arg->display())));
      }
      Matches::Values& slot = out.args_[arg->id];
      slot.source = ValueSource::CommandLine;
      slot.values.emplace_back(true);
      return {};
    }
    if (inline_value) return store(*arg, *inline_value, out);
    if (pos >= args_.size()) {
      return std::unexpected(error(ParseErrorKind::InvalidValue,
                                   fmt::format("a value is required for '{}' but none was supplied", arg->display())));
    }
    return store(*arg, args_[pos++], out);
  }

  // "help [name...]": the long help of the named command.
  ParseError help_command(const Command& cmd, std::size_t& pos) {
    const Command* target = &cmd;
    while (pos < args_.size()) {
      const std::string& name = args_[pos++];
      if (name == "help") break;
      const Command* sub = target->find_subcommand(name);
      if (sub == nullptr) {
        return error(ParseErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", name));
      }
      path_.push_back(name);
      target = sub;
      if (target->subcommands.empty()) break;
    }
    return help(true);
  }

  // Conflicts, then required arguments, then defaults.
  std::expected<void, ParseError> finish(const Command& cmd, Matches& out) const {
    for (const Arg& a : cmd.args) {
      if (!out.given(a.id)) continue;
      for (const std::string& other_id : a.conflicting_ids) {
        const Arg* other = cmd.find_arg(other_id);
        if (other != nullptr && out.given(other_id)) {
          return std::unexpected(error(ParseErrorKind::ArgumentConflict,
                                       fmt::format("the argument '{}' cannot be used with '{}'", a.display(),
                                                   other->display())));
        }
      }
    }
    std::string missing;
    for (const Arg& a : cmd.args) {
      if (out.given(a.id)) continue;
      const bool needed = a.is_required || (a.required_unless_id && !out.given(*a.required_unless_id));
      if (!needed) continue;
      if (!missing.empty()) missing += ", ";
      missing += a.kind == Arg::Kind::Positional ? fmt::format("<{}>", a.value_name) : a.display();
    }
    if (!missing.empty()) {
      return std::unexpected(error(ParseErrorKind::MissingRequiredArgument,
                                   fmt::format("the following required arguments were not provided: {}", missing)));
    }
    for (const Arg& a : cmd.args) {
      if (!a.default_text || out.contains(a.id)) continue;
      auto value = convert(a, *a.default_text);
      if (!value) return std::unexpected(std::move(value.error()));
      Matches::Values& slot = out.args_[a.id];
      slot.source = ValueSource::Default;
      slot.values.push_back(std::move(*value));
    }
    return {};
  }

  std::expected<void, ParseError> parse_command(const Command& cmd, std::size_t& pos, Matches& out) {
    bool only_positionals = false;
    std::size_t positionals_taken = 0;
    while (pos < args_.size()) {
      const std::string& text = args_[pos++];
      if (!only_positionals) {
        if (text == "--") {
          only_positionals = true;
          continue;
        }
        if (text == "--help" || text == "-h") return std::unexpected(help(text == "--help"));
        if (!cmd.version.empty() && (text == "--version" || text == "-V")) {
          return std::unexpected(error(ParseErrorKind::DisplayVersion, fmt::format("{} {}\n", cmd.name, cmd.version)));
        }
        if (text.starts_with("--")) {
          auto done = long_option(cmd, text, pos, out);
          if (!done) return done;
          continue;
        }
        if (text.size() > 1 && text.front() == '-') {
          return std::unexpected(
              error(ParseErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", text)));
        }
        if (!cmd.subcommands.empty()) {
          if (text == "help") return std::unexpected(help_command(cmd, pos));
          const Command* sub = cmd.find_subcommand(text);
          if (sub == nullptr) {
            return std::unexpected(
                error(ParseErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", text)));
          }
          auto checked = finish(cmd, out);
          if (!checked) return checked;
          out.subcommand_name_ = sub->name;
          out.subcommand_ = std::make_unique<Matches>();
          path_.push_back(sub->name);
          return parse_command(*sub, pos, *out.subcommand_);
        }
      }
      const Arg* positional = nullptr;
      std::size_t seen = 0;
      for (const Arg& a : cmd.args) {
        if (a.kind != Arg::Kind::Positional) continue;
        if (seen++ == positionals_taken) {
          positional = &a;
          break;
        }
      }
      if (positional == nullptr) {
        return std::unexpected(
            error(ParseErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", text)));
      }
      ++positionals_taken;
      auto done = store(*positional, text, out);
      if (!done) return done;
    }
    if (cmd.is_subcommand_required) {
      return std::unexpected(help(false, ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand));
    }
    return finish(cmd, out);
  }

  std::shared_ptr<const Command> tree_;
  std::span<const std::string> args_;
  std::string bin_;
  std::vector<std::string> path_;
};

std::expected<Matches, ParseError> parse_args(std::shared_ptr<const Command> tree, std::span<const std::string> args) {
  return ArgListParser(std::move(tree), args).run();
}

}  // namespace lumaro::cli
