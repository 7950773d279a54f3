#include "lumaro/vdd/vdd_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "lumaro/base/utf16.h"
#include "lumaro/platform/xml_reader.h"

namespace lumaro::vdd {
namespace {

using namespace platform::win32;
using Clock = std::chrono::steady_clock;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string io_text(std::string_view verb, Win32Error code) {
  return fmt::format("cannot {} {}: Win32 error {}", verb, VDD_PIPE_NAME, code);
}

std::expected<std::unique_ptr<platform::named_pipe::PipeClient>, std::string> open_pipe(const VddSystem& system) {
  auto pipe = system.pipes->open(VDD_PIPE_NAME);
  if (!pipe && (pipe.error() & 0xFFFFu) == ERROR_PIPE_BUSY) {
    if (!system.pipes->wait(VDD_PIPE_NAME, std::chrono::milliseconds(1000))) {
      return std::unexpected(fmt::format("{} stayed busy", VDD_PIPE_NAME));
    }
    pipe = system.pipes->open(VDD_PIPE_NAME);
  }
  if (!pipe) return std::unexpected(fmt::format("cannot open {}: {}", VDD_PIPE_NAME, win32_error_text(pipe.error())));
  return std::move(*pipe);
}

std::string joined(std::string_view folder, std::string_view file) { return fmt::format("{}\\{}", folder, file); }

}  // namespace

std::expected<std::vector<base::Bytes>, std::string> vdd_command(const VddSystem& system, base::ByteView command) {
  auto pipe = open_pipe(system);
  if (!pipe) return std::unexpected(pipe.error());
  if (auto mode = (*pipe)->set_message_mode(); !mode) {
    return std::unexpected(
        fmt::format("cannot set {} to message mode: {}", VDD_PIPE_NAME, win32_error_text(mode.error())));
  }
  const auto deadline = Clock::now() + system.answer_window;
  auto written = (*pipe)->write(command, std::chrono::milliseconds(1000));
  if (!written) {
    if (written.error() == ERROR_IO_INCOMPLETE || written.error() == WAIT_TIMEOUT) {
      return std::unexpected(fmt::format("{} did not take the command", VDD_PIPE_NAME));
    }
    return std::unexpected(io_text("write to", written.error()));
  }
  if (*written != command.size()) {
    return std::unexpected(fmt::format("wrote {} of {} bytes to {}", *written, command.size(), VDD_PIPE_NAME));
  }
  std::vector<base::Bytes> answers;
  while (answers.size() < VDD_MAX_ANSWERS) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto answer = (*pipe)->read(VDD_ANSWER_BYTES, left);
    if (answer) {
      answers.push_back(std::move(*answer));
      continue;
    }
    const Win32Error code = answer.error();
    if (code == ERROR_IO_INCOMPLETE || code == WAIT_TIMEOUT) break;
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) break;
    if (code == ERROR_MORE_DATA) {
      return std::unexpected(fmt::format("{} sent a message longer than {} bytes: not VDD's answer", VDD_PIPE_NAME,
                                         VDD_ANSWER_BYTES));
    }
    return std::unexpected(io_text("read from", code));
  }
  return answers;
}

std::expected<void, std::string> ping_vdd(const VddSystem& system) {
  const std::u16string ping = u"PING";
  base::Bytes command;
  for (char16_t unit : ping) {
    command.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    command.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  auto answers = vdd_command(system, command);
  if (!answers) {
    return std::unexpected(fmt::format(
        "the Virtual Display Driver does not answer on {} ({}): it is not installed, or its device (Device Manager "
        "> Display adapters, hardware ID Root\\HrwVDD) is disabled",
        VDD_PIPE_NAME, answers.error()));
  }
  const base::Bytes pong{'P', 'O', 'N', 'G'};
  for (const base::Bytes& answer : *answers) {
    if (answer == pong) return {};
  }
  return std::unexpected(
      fmt::format("{} answered PING without PONG: it is not the Virtual Display Driver's pipe", VDD_PIPE_NAME));
}

std::expected<VddSettingsRead, std::string> read_vdd_settings(const VddSystem& system) {
  VddSettingsRead read;
  auto value = platform::registry::read_string(*system.registry, platform::registry::Hive::LocalMachine,
                                               VDD_REGISTRY_KEY, VDD_REGISTRY_VALUE);
  if (!value && value.error() == ERROR_FILE_NOT_FOUND) {
    read.folder = std::string(VDD_DEFAULT_FOLDER);
  } else if (!value) {
    return std::unexpected(
        fmt::format("cannot read HKLM\\{}\\{}: Win32 error {}", VDD_REGISTRY_KEY, VDD_REGISTRY_VALUE, value.error()));
  } else {
    read.folder = base::utf16_to_utf8_lossy(*value);
  }

  const std::string path = joined(read.folder, VDD_SETTINGS_FILE_NAME);
  const std::filesystem::path local = system.local_path(path);
  base::UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT) return std::unexpected(fmt::format("cannot read {}: {}", path, errno_text(errno)));
    std::error_code ignored;
    const bool option_txt = std::filesystem::symlink_status(system.local_path(joined(read.folder, "option.txt")),
                                                            ignored)
                                .type() != std::filesystem::file_type::not_found &&
                            !ignored;
    if (option_txt) {
      read.file.content = SettingsFile::OptionTxtOnly{};
    } else {
      read.file.content = SettingsFile::Absent{};
    }
    return read;
  }
  base::Bytes bytes;
  std::array<std::uint8_t, 65536> chunk{};
  while (bytes.size() <= VDD_MAX_SETTINGS_BYTES) {
    const std::size_t want = std::min(chunk.size(), VDD_MAX_SETTINGS_BYTES + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("cannot read {}: {}", path, errno_text(errno)));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  if (bytes.size() > VDD_MAX_SETTINGS_BYTES) {
    return std::unexpected(fmt::format("{} is larger than {} bytes", path, VDD_MAX_SETTINGS_BYTES));
  }
  const platform::xml::XmlLite& xml = *system.xml;
  const auto stream = xml.create_memory_stream(bytes);
  if (!stream) return std::unexpected(std::string("cannot read the settings: no memory stream"));
  auto reader = xml.create_reader();
  if (!reader) {
    return std::unexpected(fmt::format("cannot create an XML reader: {}", platform::win32::hresult_text(reader.error())));
  }
  if (const auto hr = xml.set_input(*reader, *stream); platform::win32::failed(hr)) {
    return std::unexpected(fmt::format("cannot read the settings: {}", platform::win32::hresult_text(hr)));
  }
  auto items = reader->read_items(VDD_MAX_SETTINGS_ITEMS);
  if (items.over_limit) {
    return std::unexpected(fmt::format("the settings file has more than {} elements and texts, more than the host reads",
                                       VDD_MAX_SETTINGS_ITEMS));
  }
  SettingsFile::Present present;
  present.complete = items.complete;
  for (auto& item : items.items) {
    present.items.push_back(item.kind == platform::xml::XmlItem::Kind::Element ? SettingsItem::element(std::move(item.value))
                                                                               : SettingsItem::text(std::move(item.value)));
  }
  read.file.content = std::move(present);
  return read;
}

std::string vdd_settings_source(const VddSettings& settings, std::string_view folder) {
  const std::string path = joined(folder, VDD_SETTINGS_FILE_NAME);
  if (settings.built_in) return fmt::format("VDD's built-in list (there is no {})", path);
  return path;
}

std::expected<virtual_monitor::MonitorSetup, virtual_monitor::DriverError> VddDevice::setup_for(
    const virtual_monitor::MonitorRequest& request) const {
  auto setup = vdd_monitor_mode(settings_, folder_, request);
  if (!setup) return std::unexpected(virtual_monitor::DriverError::message(setup.error()));
  return *setup;
}

std::expected<std::uint32_t, virtual_monitor::DriverError> VddDevice::add(const virtual_monitor::MonitorSetup&) {
  if (auto ping = ping_vdd(system_); !ping) return std::unexpected(virtual_monitor::DriverError::message(ping.error()));
  return 0;
}

std::expected<std::string, base::TextError> VddDevice::status_text() const {
  return fmt::format(
      "the Virtual Display Driver ({} monitor(s), {} modes from {}); its monitor is attached to the desktop for each "
      "session in the nearest mode it lists",
      settings_.monitor_count, settings_.modes.size(), settings_source());
}

std::expected<void, base::TextError> VddDevice::write_record(bool attached) {
  if (auto written = write_vdd_record(paths_, attached); !written) {
    return std::unexpected(base::TextError{written.error()});
  }
  return {};
}

virtual_monitor::OutsideOpenOutcome open_vdd(const VddSystem& system) {
  VddPaths paths = VddPaths::in(system.app_folder);
  if (auto ping = ping_vdd(system); !ping) return virtual_monitor::OutsideNotAnswering{ping.error()};
  if (auto locked = lock_vdd(paths); !locked) {
    return virtual_monitor::DriverOpenFailed{fmt::format(
        "another KIVO host of this user is using the Virtual Display Driver ({}); stop it first", locked.error())};
  }
  auto read = read_vdd_settings(system);
  if (!read) return virtual_monitor::DriverOpenFailed{fmt::format("cannot read VDD's settings: {}", read.error())};
  auto settings = parse_vdd_settings(read->file);
  if (!settings) {
    return virtual_monitor::DriverOpenFailed{
        fmt::format("VDD's settings in {} cannot be used: {}", read->folder, settings.error().text())};
  }
  return std::unique_ptr<virtual_monitor::VirtualDriver>(
      std::make_unique<VddDevice>(system, std::move(paths), std::move(read->folder), std::move(*settings)));
}

}  // namespace lumaro::vdd
