// lumaro-sim-netsh: the netsh.exe of the sandbox, for its firewall commands only.
//
//   lumaro-sim-netsh --root <root> --command-line <the Windows command line>
//
// Reads its arguments from the command line by the Windows rules, appends them as one JSON array
// line to {root}/netsh.log, and keeps the firewall's rules in {root}/firewall.txt, one JSON
// array (a rule's add arguments) per line. "add rule" adds,
// "delete rule name=X" removes every rule of that name, "show rule name=X" answers whether one
// exists; a missing rule gives exit code 1 and netsh's own line.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "lumaro/base/json.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/platform/sandbox.h"

namespace {

using lumaro::base::JsonValue;

JsonValue as_json(const std::vector<std::string>& args) {
  JsonValue::Array a;
  for (const auto& s : args) a.emplace_back(s);
  return JsonValue(std::move(a));
}

std::vector<std::string> from_json(const JsonValue& v) {
  std::vector<std::string> out;
  if (const auto* a = v.as_array()) {
    for (const auto& s : *a) {
      if (const auto* t = s.as_string()) out.push_back(*t);
    }
  }
  return out;
}

std::string name_of(const std::vector<std::string>& args) {
  for (std::size_t i = 4; i < args.size(); ++i) {
    if (args[i].starts_with("name=")) return args[i].substr(5);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string line;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--root") root = argv[i + 1];
    if (key == "--command-line") line = argv[i + 1];
  }
  if (root.empty()) {
    std::cerr << "lumaro-sim-netsh: no --root\n";
    return 2;
  }
  std::vector<std::string> args = lumaro::platform::sandbox::split_windows_command_line(line);
  if (!args.empty()) args.erase(args.begin());

  // One netsh at a time changes the rules.
  lumaro::base::UniqueFd lock(::open((root + "/firewall.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
    std::cerr << "lumaro-sim-netsh: cannot lock " << root << "/firewall.lock\n";
    return 1;
  }
  {
    std::ofstream log(root + "/netsh.log", std::ios::app);
    log << as_json(args).compact() << '\n';
  }
  if (args.size() < 4 || args[0] != "advfirewall" || args[1] != "firewall" || args[3] != "rule") {
    std::cout << "The following command was not found: " << line << "\n";
    return 1;
  }
  std::vector<std::vector<std::string>> rules;
  {
    std::ifstream in(root + "/firewall.txt");
    std::string text;
    while (std::getline(in, text)) {
      if (auto v = lumaro::base::parse_json(text)) rules.push_back(from_json(*v));
    }
  }
  const std::string& verb = args[2];
  const std::string name = name_of(args);
  std::size_t matching = 0;
  for (const auto& r : rules) matching += name_of(r) == name ? 1 : 0;
  if (verb == "add") {
    rules.push_back(args);
  } else if (verb == "delete" || verb == "show") {
    if (matching == 0) {
      std::cout << "No rules match the specified criteria.\n";
      return 1;
    }
    if (verb == "show") {
      std::cout << "Rule Name: " << name << "\n";
      return 0;
    }
    std::erase_if(rules, [&](const auto& r) { return name_of(r) == name; });
  } else {
    std::cout << "The following command was not found: " << line << "\n";
    return 1;
  }
  const std::string file = root + "/firewall.txt";
  bool written = false;
  {
    std::ofstream out(file + ".new", std::ios::trunc);
    for (const auto& r : rules) out << as_json(r).compact() << '\n';
    written = static_cast<bool>(out.flush());
  }
  if (!written || std::rename((file + ".new").c_str(), file.c_str()) != 0) {
    std::cerr << "lumaro-sim-netsh: cannot write " << file << "\n";
    return 1;
  }
  std::cout << (verb == "add" ? "Ok.\n" : "Deleted " + std::to_string(matching) + " rule(s).\nOk.\n");
  return 0;
}
