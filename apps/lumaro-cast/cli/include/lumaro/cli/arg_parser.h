// A general-purpose parser of argument lists: a program declares a tree of Commands with their
// Args (long options, flags, positionals), and parse_args matches a list against it, giving
// Matches (typed values, with defaults filled in) or a ParseError. It also renders help, usage
// and version texts from the declarations.
//
// Matching: "--name value" and "--name=value" (the next argument is always the value, whatever
// it looks like); "--" ends the options; "-h"/"--help" on every command, "-V"/"--version" on
// a command that has a version; a command with subcommands also takes "help [name...]". Values
// go through their Arg's possible values and parser; text that is not UTF-8 is refused unless
// the Arg takes raw text. Defaults are texts that go through the same parser.
//
// The tree is immutable once built and may be shared by threads; parse_args keeps no state.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::cli {

// A value parser: the typed value of one argument's text, or the refusal message.
using ValueParser = std::function<std::expected<std::any, std::string>(std::string_view)>;

struct PossibleValue {
  std::string name;
  std::string help;
  std::vector<std::string> aliases;  // accepted, never listed
};

struct Arg {
  enum class Kind : std::uint8_t { Option, Flag, Positional };

  Kind kind = Kind::Option;
  std::string id;          // the long name without "--", or the positional's value name
  std::string value_name;  // the placeholder shown in help
  std::string help_text;
  std::optional<std::string> default_text;
  bool is_required = false;
  bool is_repeatable = false;  // collects every occurrence, in order
  bool takes_raw_text = false;
  std::vector<PossibleValue> possible;
  ValueParser value_parser;  // empty: the value is the text itself (std::string)
  std::optional<std::string> required_unless_id;
  std::vector<std::string> conflicting_ids;

  static Arg option(std::string long_name, std::string value_name);
  static Arg flag(std::string long_name);
  static Arg positional(std::string value_name);

  Arg& help(std::string text);
  Arg& default_value(std::string text);
  Arg& required();
  Arg& repeatable();
  // Accepts text that is not UTF-8 (file-system paths).
  Arg& raw_text();
  Arg& possible_values(std::vector<PossibleValue> values);
  Arg& parser(ValueParser parser);
  Arg& required_unless(std::string id);
  Arg& conflicts_with(std::string id);

  // "--name <VALUE>", "--name", "<VALUE>" (required positional) or "[VALUE]".
  std::string display() const;
};

struct Command {
  std::string name;
  std::string about;
  std::string version;  // empty: no version flag
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool is_subcommand_required = false;

  Command& arg(Arg a);
  Command& subcommand(Command c);
  Command& subcommand_required();

  const Arg* find_arg(std::string_view id) const;
  const Command* find_subcommand(std::string_view name) const;
};

enum class ParseErrorKind : std::uint8_t {
  InvalidValue,             // not one of the possible values, or no value after an option
  UnknownArgument,          // an option or positional the command does not declare
  InvalidSubcommand,        // a subcommand name the command does not declare
  ValueValidation,          // a value refused by its option's parser
  TooManyValues,            // a value given to a flag
  ArgumentConflict,         // a repeated option, or arguments that exclude each other
  MissingRequiredArgument,
  InvalidUtf8,
  DisplayHelp,                               // -h, --help or the help subcommand
  DisplayHelpOnMissingArgumentOrSubcommand,  // a required subcommand is missing
  DisplayVersion,
};

// A failed parse, or a help or version request. Carries the tree and the path of the command
// where it arose, so that it can be shown with that command's usage.
class ParseError {
 public:
  ParseError(ParseErrorKind kind, std::string message, std::shared_ptr<const Command> tree,
             std::vector<std::string> path, std::string bin_name);

  ParseErrorKind kind() const { return kind_; }
  // The error's message; for help and version requests, the help or version text.
  const std::string& message() const { return message_; }
  std::string text() const { return message_; }
  const Command& tree() const { return *tree_; }
  // Subcommand names from the top down to the command where the error arose.
  const std::vector<std::string>& path() const { return path_; }

  // What a program prints: the help or version text, or "error: {message}" with the usage.
  std::string render() const;
  // Help and version requests go to standard output and end the program with 0; every other
  // failure goes to standard error with 2.
  bool use_stderr() const;
  int exit_code() const;

 private:
  ParseErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Command> tree_;
  std::vector<std::string> path_;
  std::string bin_name_;
};

enum class ValueSource : std::uint8_t { Default, CommandLine };

// The outcome of a parse: per Arg its typed values, and the chosen subcommand's own Matches.
class Matches {
 public:
  struct Values {
    std::vector<std::any> values;
    ValueSource source = ValueSource::Default;
  };

  // Given on the command line or by a default.
  bool contains(std::string_view id) const { return args_.find(id) != args_.end(); }
  bool given(std::string_view id) const;
  // The first value when present and of type T.
  template <class T>
  const T* get(std::string_view id) const {
    auto it = args_.find(id);
    if (it == args_.end() || it->second.values.empty()) return nullptr;
    return std::any_cast<T>(&it->second.values.front());
  }
  // Every value of type T, in order.
  template <class T>
  std::vector<T> get_all(std::string_view id) const {
    std::vector<T> out;
    auto it = args_.find(id);
    if (it == args_.end()) return out;
    for (const std::any& v : it->second.values) {
      if (const T* p = std::any_cast<T>(&v)) out.push_back(*p);
    }
    return out;
  }
  // The chosen subcommand's name, "" for none.
  const std::string& subcommand_name() const { return subcommand_name_; }
  const Matches* subcommand() const { return subcommand_.get(); }

 private:
  friend class ArgListParser;
  std::map<std::string, Values, std::less<>> args_;
  std::string subcommand_name_;
  std::unique_ptr<Matches> subcommand_;
};

// Matches `args` (the first is the program's name, which names it in usage lines) against the
// tree.
std::expected<Matches, ParseError> parse_args(std::shared_ptr<const Command> tree, std::span<const std::string> args);

// The help of the command at `path` below `tree`: short (one line per entry) or long (possible
// values with their help texts). Empty when the path names no command.
std::string render_help(const Command& tree, std::span<const std::string> path, std::string_view bin_name,
                        bool long_form);
// "{bin} {path...} [OPTIONS] ..." for the command at `path`.
std::string render_usage(const Command& tree, std::span<const std::string> path, std::string_view bin_name);

// The file-name part of a program path (after the last "/" or "\").
std::string bin_name_of(std::string_view program);

}  // namespace lumaro::cli
