#include "lumaro/platform/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lumaro/base/ascii.h"
#include "lumaro/platform/sim_computer.h"

extern char** environ;

namespace lumaro::platform::sandbox {

namespace fs = std::filesystem;
using namespace win32;

namespace {

Win32Error from_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
  }
}

// One character of /proc/{pid}/stat's state field; 0 when the process is gone.
char process_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

}  // namespace

void FaultTable::inject(std::string op, std::uint32_t code, std::uint32_t times, std::uint32_t skip) {
  std::lock_guard lock(mu_);
  faults_[std::move(op)] = Fault{code, times, skip};
}

void FaultTable::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<std::uint32_t> FaultTable::take(std::string_view op) {
  std::lock_guard lock(mu_);
  auto c = calls_.find(op);
  if (c == calls_.end()) c = calls_.emplace(std::string(op), 0).first;
  ++c->second;
  auto it = faults_.find(op);
  if (it == faults_.end() || it->second.times == 0) return std::nullopt;
  if (it->second.skip > 0) {
    --it->second.skip;
    return std::nullopt;
  }
  if (it->second.times != kForever) --it->second.times;
  return it->second.code;
}

std::uint64_t FaultTable::calls(std::string_view op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::string netsh_program() {
  if (const char* p = std::getenv("LM_SIM_NETSH"); p && *p) return p;
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "lumaro-sim-netsh";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return LM_SIM_NETSH_PROGRAM;
}

Sandbox::Sandbox(std::string root) : root_(root.empty() ? sim::sim_root_path() : std::move(root)) {}

std::string Sandbox::local(std::string_view windows_path) const {
  if (windows_path.size() < 2 || windows_path[1] != ':' || !std::isalpha(static_cast<unsigned char>(windows_path[0]))) {
    return std::string(windows_path);
  }
  // As Windows resolves a drive path: "." and empty parts dropped, ".." never above the drive's
  // root, so that no path leaves the sandbox.
  std::vector<std::string_view> parts;
  std::string_view rest = windows_path.substr(2);
  while (!rest.empty()) {
    const auto cut = rest.find_first_of("\\/");
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string clean = std::string(windows_path.substr(0, 2));
  for (auto part : parts) {
    clean += '\\';
    clean += part;
  }
  return sim::sim_windows_path(root_, clean);
}

std::optional<std::string> Sandbox::windows(std::string_view local_path) const {
  const std::string drives = root_ + "/drives/";
  if (!local_path.starts_with(drives)) return std::nullopt;
  std::string_view rest = local_path.substr(drives.size());
  if (rest.empty() || !std::isalpha(static_cast<unsigned char>(rest[0])) || (rest.size() > 1 && rest[1] != '/')) {
    return std::nullopt;
  }
  std::string out(1, static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
  out += ':';
  rest.remove_prefix(1);
  if (rest.empty()) out += '\\';
  for (char c : rest) out += c == '/' ? '\\' : c;
  return out;
}

std::string Sandbox::system_directory() {
  if (faults_.take("GetSystemDirectoryW")) return {};
  return system_folder_;
}

bool Sandbox::token_elevated() {
  if (faults_.take("GetTokenInformation")) return false;
  std::ifstream in(root_ + "/elevation");
  std::string word;
  return static_cast<bool>(in >> word) && word == "full";
}

bool Sandbox::set_elevated(bool elevated) {
  std::error_code ec;
  fs::create_directories(root_, ec);
  std::ofstream out(root_ + "/elevation", std::ios::trunc);
  out << (elevated ? "full\n" : "limited\n");
  return static_cast<bool>(out);
}

std::expected<base::UniqueFd, Win32Error> Sandbox::create_mutex(std::string_view name) {
  if (auto f = faults_.take("CreateMutexW")) return std::unexpected(*f);
  std::string file;
  for (char c : name) file += (c == '\\' || c == '/') ? '_' : c;
  std::error_code ec;
  fs::create_directories(root_ + "/mutexes", ec);
  base::UniqueFd fd(::open((root_ + "/mutexes/" + file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(from_errno(errno));
  return fd;
}

bool Sandbox::try_lock(const base::UniqueFd& mutex) {
  while (true) {
    if (::flock(mutex.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::expected<std::vector<std::uint32_t>, Win32Error> Sandbox::enum_processes() {
  if (auto f = faults_.take("EnumProcesses")) return std::unexpected(*f);
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  if (ec) return std::unexpected(ERROR_ACCESS_DENIED);
  return pids;
}

std::expected<void, Win32Error> Sandbox::open_process(std::uint32_t pid, std::uint32_t) {
  if (auto f = faults_.take("OpenProcess")) return std::unexpected(*f);
  if (pid == 0 || process_state(pid) == 0) return std::unexpected(ERROR_INVALID_PARAMETER);
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return std::unexpected(from_errno(errno));
  return {};
}

std::expected<std::string, Win32Error> Sandbox::query_full_process_image_name(std::uint32_t pid) {
  if (auto f = faults_.take("QueryFullProcessImageNameW")) return std::unexpected(*f);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::unexpected(from_errno(ec.value()));
  if (auto w = windows(exe.string())) return *w;
  return exe.string();
}

std::expected<void, Win32Error> Sandbox::terminate_process(std::uint32_t pid, std::uint32_t) {
  if (auto f = faults_.take("TerminateProcess")) return std::unexpected(*f);
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return std::unexpected(from_errno(errno));
  return {};
}

std::uint32_t Sandbox::wait_for_process(std::uint32_t pid, std::uint32_t ms) {
  if (auto f = faults_.take("WaitForSingleObject")) return *f;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    const char state = process_state(pid);
    if (state == 0 || state == 'Z' || state == 'X') return 0;
    if (std::chrono::steady_clock::now() >= until) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<Sandbox::Finished, Win32Error> Sandbox::run_process(std::string_view program,
                                                                  std::string_view command_line) {
  if (auto f = faults_.take("CreateProcessW")) return std::unexpected(*f);
  std::vector<std::string> args;
  std::string path;
  const std::string netsh = std::string(kSystemFolder) + "\\netsh.exe";
  if (base::ascii_iequal(program, netsh)) {
    path = netsh_program();
    args = {path, "--root", root_, "--command-line", std::string(command_line)};
  } else {
    path = local(program);
    args = split_windows_command_line(command_line);
    if (args.empty()) args.push_back(path);
    args[0] = path;
  }
  if (::access(path.c_str(), X_OK) != 0) return std::unexpected(from_errno(errno));
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(ERROR_NO_SYSTEM_RESOURCES);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(ERROR_NO_SYSTEM_RESOURCES);
  }
  base::UniqueFd out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return std::unexpected(from_errno(rc));
  Finished finished;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&finished.out, &finished.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ERROR_GEN_FAILURE);
  }
  finished.exit_code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 1u;
  return finished;
}

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = quote_windows_argument(program);
  for (const auto& a : arguments) {
    line += ' ';
    line += quote_windows_argument(a);
  }
  return line;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program's name: up to the next blank, or inside quotes with no escapes.
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size()) return args;
  std::string first;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    } else {
      first += c;
    }
  }
  args.push_back(first);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool in_quotes = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!in_quotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote is one literal quote.
        if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        in_quotes = !in_quotes;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::optional<std::filesystem::path> machine_folder(const std::optional<std::string>& program_data) {
  if (!program_data || program_data->empty()) return std::nullopt;
  return std::filesystem::path(Sandbox().local(*program_data)) / "LumaroApp";
}

}  // namespace lumaro::platform::sandbox
