// WindowsSystem: netsh, files and folders, processes, waiting and the cable record.
#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "lumaro/base/utf8.h"
#include "file_error.h"
#include "lumaro/windows_setup/install_layout.h"
#include "record_value.h"

namespace lumaro::windows_setup {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::string_view kCablePlace = "HKLM\\SOFTWARE\\Quelmark\\Lumaro\\UsbCableDevices";

// decode_utf8_lossy moves pos forward itself, which is why the loop has no step of its own. Output
// from another program may hold bytes that are not UTF-8, and this makes it printable.
std::string lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) base::append_utf8(out, base::decode_utf8_lossy(bytes, pos));
  return out;
}

// Splits the output at line feeds, trims each line and writes the non-blank ones with a prefix.
// "\r\n  Not found.\r\n" gives the single line "netsh: Not found."
void echo_lines(std::ostream& err, std::string_view output) {
  const std::string text = lossy(output);
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Without a further line feed, start goes one past the size, which ends the loop; start equal
    // to the size still runs one turn with an empty line, which is skipped below.
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    const auto b = line.find_first_not_of(" \t\r\v\f");
    if (b == std::string::npos) continue;
    line = line.substr(b, line.find_last_not_of(" \t\r\v\f") - b + 1);
    err << "netsh: " << line << '\n';
  }
}

// A file-system step that the sandbox's faults can fail under `op`; the error as a Win32 number.
std::uint32_t fs_fault(WindowsLayers& layers, std::string_view op) {
  // 0 means no fault to the callers, so a fault queued with the code 0 is turned into 31 and still
  // makes the step fail.
  auto f = layers.sandbox.faults().take(op);
  return f ? (*f == 0 ? 31 : *f) : 0;
}

}  // namespace

// A non-zero exit code is returned as a value; a failure means that netsh could not be started at
// all. Callers must therefore look at the number as well.
SetupResult<std::uint32_t> WindowsSystem::run_netsh(std::span<const std::string> arguments) {
  const std::string system = layers_.sandbox.system_directory();
  if (system.empty() || system.size() >= 512) return setup_failure("cannot find the Windows system folder");
  const std::string program = join_path(system, "netsh.exe");
  const std::vector<std::string> args(arguments.begin(), arguments.end());
  auto ran = layers_.sandbox.run_process(program, platform::sandbox::windows_command_line(program, args));
  if (!ran) return setup_failure(fmt::format("cannot run {}: {}", program, file_system_error_text(ran.error())));
  // Output is echoed only for a failed command whose third word is not "show". A failing "show"
  // query stays silent, and so does a command of fewer than three words.
  if (ran->exit_code != 0 && arguments.size() >= 3 && arguments[2] != "show") {
    echo_lines(err_, ran->out);
    echo_lines(err_, ran->err);
  }
  return ran->exit_code;
}

// An error while asking, such as a missing path or a denied folder, gives false; it is not
// reported separately.
bool WindowsSystem::is_file(std::string_view path) {
  std::error_code ec;
  return fs::is_regular_file(layers_.sandbox.local(path), ec);
}

bool WindowsSystem::is_folder(std::string_view path) {
  std::error_code ec;
  return fs::is_directory(layers_.sandbox.local(path), ec);
}

// Replaces the target: an existing one is removed with its content, the folder is created anew and
// the named files are copied in order. The first error stops the work and leaves the target as far
// as it got, so files left from an earlier package can't mix with the new ones.
SetupResult<void> WindowsSystem::copy_package_folder(std::string_view source, std::string_view target,
                                                     std::span<const std::string> file_names) {
  const std::string from = layers_.sandbox.local(source);
  const std::string to = layers_.sandbox.local(target);
  std::error_code ec;
  if (fs::exists(to, ec)) {
    std::uint32_t code = fs_fault(layers_, "RemoveDirectoryW");
    // The comma runs remove_all and then tests ec, so the removal happens only when no fault was
    // taken, and the code is set only on a real error.
    if (code == 0 && (fs::remove_all(to, ec), ec)) code = win32_of(ec);
    if (code != 0) return setup_failure(fmt::format("cannot empty {}: {}", target, file_system_error_text(code)));
  }
  std::uint32_t code = fs_fault(layers_, "CreateDirectoryW");
  if (code == 0 && (fs::create_directories(to, ec), ec)) code = win32_of(ec);
  if (code != 0) return setup_failure(fmt::format("cannot create {}: {}", target, file_system_error_text(code)));
  for (const auto& name : file_names) {
    code = fs_fault(layers_, "CopyFileW");
    if (code == 0 && (fs::copy_file(from + "/" + name, to + "/" + name, fs::copy_options::overwrite_existing, ec), ec)) {
      code = win32_of(ec);
    }
    if (code != 0) {
      return setup_failure(fmt::format("cannot copy {} to {}: {}", name, target, file_system_error_text(code)));
    }
  }
  return {};
}

// Removes the folder with everything in it. A folder that is already gone counts as success, so
// the call can be repeated.
SetupResult<void> WindowsSystem::remove_folder(std::string_view folder) {
  const std::string local = layers_.sandbox.local(folder);
  std::error_code ec;
  std::uint32_t code = fs_fault(layers_, "RemoveDirectoryW");
  if (code == 0 && (fs::remove_all(local, ec), ec) && ec.value() != ENOENT) code = win32_of(ec);
  if (code != 0) return setup_failure(fmt::format("cannot remove {}: {}", folder, file_system_error_text(code)));
  return {};
}

// Compares each process's image path with the wanted programs. Processes that can't be opened or
// whose path can't be read are skipped, since they may end during the walk or belong to the
// system; the list is therefore what could be seen.
SetupResult<std::vector<ProcessEntry>> WindowsSystem::list_processes(std::span<const std::string> program_paths) {
  auto pids = layers_.sandbox.enum_processes();
  if (!pids) return setup_failure(setup_error_text("cannot list the processes", pids.error()));
  std::vector<ProcessEntry> found;
  for (std::uint32_t pid : *pids) {
    if (!layers_.sandbox.open_process(pid, 0x1000)) continue;
    auto image = layers_.sandbox.query_full_process_image_name(pid);
    if (!image) continue;
    for (const auto& program : program_paths) {
      if (same_path(*image, program)) {
        found.push_back(ProcessEntry{pid, *image});
        // One entry per process, even if program_paths names the same program twice.
        break;
      }
    }
  }
  return found;
}

// Succeeds only once the process is really gone: termination is requested first, then up to 5000
// ms are spent waiting. A caller can so go on to replace or delete the program's files.
SetupResult<void> WindowsSystem::end_process(std::uint32_t process_id) {
  if (auto opened = layers_.sandbox.open_process(process_id, 0x100001); !opened) {
    return setup_failure(setup_error_text(fmt::format("cannot open process {}", process_id), opened.error()));
  }
  if (auto ended = layers_.sandbox.terminate_process(process_id, 1); !ended) {
    return setup_failure(setup_error_text(fmt::format("cannot end process {}", process_id), ended.error()));
  }
  if (layers_.sandbox.wait_for_process(process_id, 5000) != 0) {
    return setup_failure(fmt::format("process {} was still running 5 s after it was ended", process_id));
  }
  return {};
}

void WindowsSystem::sleep_ms(std::uint64_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Both values must be readable, or the call fails without a partial record.
SetupResult<CableRecord> WindowsSystem::read_cable_record() {
  auto nodes = read_record_value(layers_, "UsbCableNodes", kCablePlace);
  if (!nodes) return std::unexpected(nodes.error());
  auto devices = read_record_value(layers_, "UsbCableDevices", kCablePlace);
  if (!devices) return std::unexpected(devices.error());
  CableRecord record;
  record.devices = std::move(*devices);
  for (const auto& s : *nodes) {
    // Splits at the first slash only, so "A/B/C" becomes "A" and "B/C". A text without a slash,
    // "A", fills both fields with "A".
    const auto slash = s.find('/');
    if (slash == std::string::npos) {
      record.nodes.push_back(CableNode{s, s});
    } else {
      record.nodes.push_back(CableNode{s.substr(0, slash), s.substr(slash + 1)});
    }
  }
  return record;
}

// Writes nodes as "device/node", the form that read_cable_record splits. The nodes go first, and
// if that fails the devices value is left untouched.
SetupResult<void> WindowsSystem::write_cable_record(const CableRecord& record) {
  std::vector<std::string> nodes;
  for (const auto& n : record.nodes) nodes.push_back(n.device + "/" + n.node);
  if (auto written = write_record_value(layers_, "UsbCableNodes", kCablePlace, nodes); !written) return written;
  return write_record_value(layers_, "UsbCableDevices", kCablePlace, record.devices);
}

}  // namespace lumaro::windows_setup
