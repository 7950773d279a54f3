// WindowsSetupHost: the entry's facilities over the sandbox, and the sandbox's layers.
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "lumaro/platform/device_tree.h"
#include "lumaro/platform/registry_sim.h"
#include "lumaro/windows_setup/install_layout.h"
#include "lumaro/windows_setup/windows_system.h"

namespace lumaro::windows_setup {

// The root is moved into the sandbox, so the registry asks the sandbox for it. The crypt and setup
// layers take references to earlier members, and members are built in the order of their
// declaration, so sandbox, crypt, setup must stay in that order.
WindowsLayers::WindowsLayers(std::string root)
    : sandbox(std::move(root)),
      crypt(sandbox),
      setup(sandbox, crypt),
      registry(platform::registry::sim::file_registry(sandbox.root())) {}

// The system and trust parts both work on the host's one layers_ object, so they share its sandbox
// and faults. layers_ has to be declared before them.
WindowsSetupHost::WindowsSetupHost(std::string root, std::ostream& err)
    : layers_(std::move(root)), system_(layers_, err), trust_(layers_) {}

void WindowsSetupHost::prepare_for_changes() {
  // A root that no test prepared gets what every Windows has before anything is changed on it.
  (void)platform::setup_api::ensure_windows_installation(layers_.sandbox.root());
}

// Gives the Windows form of the program's path when it lies inside the sandbox, and the plain
// local path otherwise.
SetupResult<std::string> WindowsSetupHost::executable_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return setup_failure(ec.message());
  if (auto windows = layers_.sandbox.windows(self.string())) return *windows;
  return self.string();
}

bool WindowsSetupHost::is_elevated() { return layers_.sandbox.token_elevated(); }

// Resolves a path by text alone, without touching the disk. With current C:\x\y, "..\a/./b"
// becomes C:\x\a\b and "\a" becomes C:\a, while C:\a\..\b gives C:\b.
std::string full_windows_path(std::string_view path, std::string_view current) {
  std::string text(path);
  for (char& c : text) c = c == '/' ? '\\' : c;
  const bool has_drive = text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
  std::string drive;
  std::string rest;
  if (has_drive && text.size() >= 3 && text[2] == '\\') {
    drive = text.substr(0, 2);
    rest = text.substr(2);
  } else if (!text.empty() && text[0] == '\\') {
    // A path that starts at the root has no drive of its own and takes that of the current folder.
    drive = std::string(current.substr(0, 2));
    rest = text;
  } else {
    const std::string base(current);
    drive = base.substr(0, 2);
    rest = base.substr(std::min<std::size_t>(2, base.size())) + "\\" + (has_drive ? text.substr(2) : text);
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto slash = rest.find('\\', start);
    const std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? rest.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Going up from the root stays at the root: C:\..\a gives C:\a.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = drive + "\\";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  // A trailing backslash is kept, as in C:\a\, but not added for a bare root, whose backslash is
  // already there.
  if (!rest.empty() && rest.back() == '\\' && !parts.empty()) out += '\\';
  return out;
}

SetupResult<std::string> WindowsSetupHost::full_path(std::string_view path) {
  if (path.empty()) return setup_failure("The parameter is incorrect.");
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // If the current folder is unknown or has no Windows form, relative paths are resolved against
  // C:\.
  const std::string current = layers_.sandbox.windows(ec ? std::string() : cwd.string()).value_or("C:\\");
  return full_windows_path(path, current);
}

SetupResult<std::uint64_t> WindowsSetupHost::create_mutex(std::string_view name) {
  auto fd = layers_.sandbox.create_mutex(name);
  if (!fd) return setup_failure(setup_error_text(fmt::format("cannot open the mutex {}", name), fd.error()));
  // The handle is only a key into mutexes_, which owns the descriptor. Handles rise by 4, so a
  // closed one is not given out again by this host.
  const std::uint64_t handle = next_handle_;
  next_handle_ += 4;
  mutexes_.emplace(handle, std::move(*fd));
  return handle;
}

// Polls the lock until it is taken or the time is up. The lock is tried before the clock is read,
// so a wait of 0 ms still makes one attempt; a wait of 50 ms tries about every 20 ms and can
// overrun by roughly one step. An unknown handle fails at once.
MutexWait WindowsSetupHost::wait_mutex(std::uint64_t handle, std::uint32_t milliseconds) {
  const auto it = mutexes_.find(handle);
  if (it == mutexes_.end()) return MutexWait::Failed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    if (platform::sandbox::Sandbox::try_lock(it->second)) return MutexWait::Signaled;
    if (std::chrono::steady_clock::now() >= deadline) return MutexWait::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void WindowsSetupHost::release_mutex(std::uint64_t handle) {
  const auto it = mutexes_.find(handle);
  // Only the lock is dropped. The descriptor stays in the map, so the same handle can be waited on
  // again until close_handle erases it.
  if (it != mutexes_.end()) (void)::flock(it->second.get(), LOCK_UN);
}

void WindowsSetupHost::close_handle(std::uint64_t handle) { mutexes_.erase(handle); }

std::unique_ptr<SetupHost> make_windows_setup_host() { return std::make_unique<WindowsSetupHost>("", std::cerr); }

}  // namespace lumaro::windows_setup
