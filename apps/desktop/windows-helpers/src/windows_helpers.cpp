/*
 * Answers small questions about the computer and the app's own text files, turning platform
 * results into UTF-8 strings and small records. Registry strings go through one raw reader that
 * sizes its own buffer; the text and device-list readers cut its UTF-16 result at the NULs, and
 * the Windows facts combine the text reader with one direct DWORD read. Between calls only the
 * network monitor is kept: it is made on first use and dropped after a failure.
 */
#include "lumaro/desktop/windows_helpers.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "lumaro/base/bytes.h"
#include "lumaro/base/utf16.h"
#include "lumaro/base/utf8.h"
#include "lumaro/host_app/device_lists.h"
#include "lumaro/transport/discovery.h"

namespace lumaro::desktop {

namespace network = platform::network_monitor;
namespace registry = platform::registry;

std::string RegistryReadError::text() const {
  return code ? platform::win32::win32_error_text(*code) : std::string("the value is too long");
}

// Returns the raw units with any terminators the registry wrote still in them, so callers must cut
// at the NULs themselves.
std::expected<std::optional<std::u16string>, RegistryReadError> read_registry_value(Registry& reg, Hive hive,
                                                                                    std::string_view key,
                                                                                    std::string_view value,
                                                                                    std::uint32_t flags) {
  std::uint64_t units = REGISTRY_FIRST_BUFFER_UNITS;
  while (true) {
    std::vector<std::uint8_t> buffer(units * 2);
    const auto read = reg.get_value(hive, key, value, flags, buffer);
    if (read) {
      // The size read is in bytes: halving drops an odd last byte, and the cap at units keeps the
      // copy inside the buffer.
      const std::size_t count = std::min<std::size_t>(read->size / 2, units);
      std::u16string data(count, u'\0');
      std::memcpy(data.data(), buffer.data(), count * 2);
      return data;
    }
    if (read.error().code == registry::ERROR_FILE_NOT_FOUND) return std::nullopt;
    // The limit is tested on the buffer just offered, not on the next one, so one retry may exceed
    // it: 260 units can grow to 35001, but ERROR_MORE_DATA at 35001 is returned as the error.
    if (read.error().code != registry::ERROR_MORE_DATA || units > REGISTRY_MAX_RETRY_UNITS) {
      return std::unexpected(RegistryReadError{read.error().code});
    }
    // The need is in bytes: round up to whole units, then add one, so 601 bytes give 602 / 2 + 1 =
    // 302 units. The sum is 64-bit because 0xFFFFFFFF + 1 would wrap to 0 in 32 bits.
    const std::uint64_t needed = (std::uint64_t{read.error().needed} + 1) / 2 + 1;
    if (needed >= std::numeric_limits<std::int32_t>::max()) return std::unexpected(RegistryReadError{});
    units = needed;
  }
}

std::expected<std::optional<std::string>, RegistryReadError> read_registry_text(Registry& reg, Hive hive,
                                                                               std::string_view key,
                                                                               std::string_view value) {
  auto data = read_registry_value(reg, hive, key, value, registry::RRF_RT_REG_SZ);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::nullopt;
  std::u16string_view text = **data;
  text = text.substr(0, text.find(u'\0'));
  return base::utf16_to_utf8_lossy(text);
}

std::string windows_name(std::optional<std::uint32_t> build, std::optional<std::uint32_t> revision,
                         std::optional<std::string> display_version) {
  if (!build) return "Windows";
  std::string name = *build > 21999 ? "Windows 11" : "Windows 10";
  if (display_version) {
    const std::string_view version = base::trim_white_space(*display_version);
    if (!version.empty()) name += " " + std::string(version);
  }
  name += " (build " + std::to_string(*build);
  if (revision) name += "." + std::to_string(*revision);
  return name + ")";
}

WindowsFacts windows_facts(Registry& reg, std::optional<std::string> language) {
  std::optional<std::uint32_t> build;
  if (auto text = read_registry_text(reg, Hive::LocalMachine, WINDOWS_VERSION_KEY, "CurrentBuildNumber");
      text && *text) {
    // from_chars accepts neither leading spaces nor a plus sign, so both go first: " +22631 "
    // becomes "22631".
    std::string_view digits = base::trim_white_space(**text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be a number that fits 32 bits: "22631a" stops before the end,
    // "4294967296" is out of range, and an unsigned target takes no minus sign.
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) build = value;
  }
  std::optional<std::uint32_t> revision;
  std::array<std::uint8_t, 4> dword{};
  // A failed read or a size other than four bytes only leaves the revision out; the build is still
  // reported.
  if (auto read = reg.get_value(Hive::LocalMachine, WINDOWS_VERSION_KEY, "UBR", registry::RRF_RT_REG_DWORD, dword);
      read && read->size == 4) {
    revision = base::load_le<std::uint32_t>(dword);
  }
  std::optional<std::string> display;
  if (auto text = read_registry_text(reg, Hive::LocalMachine, WINDOWS_VERSION_KEY, "DisplayVersion"); text && *text)
    display = **text;
  return WindowsFacts{windows_name(build, revision, std::move(display)), build, std::move(language)};
}

std::string windows_version_text(const WindowsFacts& facts) {
  return facts.build ? "10.0." + std::to_string(*facts.build) : std::string("unknown");
}

std::vector<std::string> read_cable_set_up_devices(Registry& reg) {
  auto data = read_registry_value(reg, Hive::LocalMachine, LUMARO_MACHINE_KEY, CABLE_DEVICES_VALUE,
                                  registry::RRF_RT_REG_MULTI_SZ);
  std::vector<std::string> ids;
  if (!data || !*data) return ids;
  std::u16string_view rest = **data;
  // An empty piece is skipped and does not end the walk, so "A", "", "B" gives "A" and "B", and
  // closing NULs add nothing.
  while (!rest.empty()) {
    const std::size_t nul = rest.find(u'\0');
    const std::u16string_view piece = rest.substr(0, nul);
    if (!piece.empty()) ids.push_back(base::utf16_to_utf8_lossy(piece));
    // The last piece may lack a NUL. The loop must end here, because npos + 1 wraps to 0 and rest
    // would never shrink.
    if (nul == std::u16string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return ids;
}

// --- Network ----------------------------------------------------------------------------------

std::expected<std::vector<host_app::NetworkInfo>, std::string> NetworkListMonitor::connected_networks() {
  // Made on the first call and again on the first call after a failure. A factory that returns
  // null is reported as a failure and asked again next time.
  if (!monitor_) monitor_ = factory_();
  auto networks = monitor_ ? monitor_->connected_networks()
                           : std::unexpected(base::TextError{"no network monitor could be made"});
  if (!networks) {
    monitor_.reset();
    return std::unexpected(fmt::format("the Network List Manager failed: {}", networks.error().text()));
  }
  std::vector<host_app::NetworkInfo> out;
  for (const network::ConnectedNetwork& n : *networks) {
    const std::uint8_t category = n.category == network::NLM_NETWORK_CATEGORY_PRIVATE               ? 1
                                  : n.category == network::NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED ? 2
                                                                                                     : 0;
    const bool internet =
        (n.connectivity & (network::NLM_CONNECTIVITY_IPV4_INTERNET | network::NLM_CONNECTIVITY_IPV6_INTERNET)) != 0;
    out.push_back(host_app::NetworkInfo{n.name, internet, category});
  }
  return out;
}

host_app::NetworkWatcherFactory network_watcher_factory(NetworkListMonitor::MonitorFactory factory) {
  // The captured factory is copied into each watcher, not moved out, so this function can be
  // called repeatedly and each watcher holds its own monitor.
  return [factory = std::move(factory)]() -> std::unique_ptr<host_app::NetworkWatcher> {
    return std::make_unique<NetworkListMonitor>(factory);
  };
}

// --- Names ------------------------------------------------------------------------------------

ComputerNameSource system_computer_names() {
  // The host name is read at each call, not when the source is made. For "studio-workstation.lan"
  // the label is "studio-workstation" and the NetBIOS form is "STUDIO-WORKSTAT".
  return [](ComputerNameKind kind) -> std::expected<std::u16string, Win32Error> {
    utsname names{};
    if (::uname(&names) != 0) return std::unexpected(static_cast<Win32Error>(errno));
    const std::string full(names.nodename, ::strnlen(names.nodename, sizeof names.nodename));
    std::string label = full.substr(0, full.find('.'));
    switch (kind) {
      case ComputerNameKind::NetBios:
      case ComputerNameKind::PhysicalNetBios:
        label = label.substr(0, 15);
        for (char& c : label) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return base::utf8_to_utf16(label);
      case ComputerNameKind::DnsHostname:
      case ComputerNameKind::PhysicalDnsHostname:
        return base::utf8_to_utf16(label);
      case ComputerNameKind::DnsFullyQualified:
      case ComputerNameKind::PhysicalDnsFullyQualified:
        break;
    }
    return base::utf8_to_utf16(full);
  };
}

std::vector<std::string> computer_names(const ComputerNameSource& source) {
  std::vector<std::string> names;
  for (const ComputerNameKind kind :
       {ComputerNameKind::NetBios, ComputerNameKind::DnsHostname, ComputerNameKind::DnsFullyQualified,
        ComputerNameKind::PhysicalNetBios, ComputerNameKind::PhysicalDnsHostname,
        ComputerNameKind::PhysicalDnsFullyQualified}) {
    auto name = source(kind);
    // The limit counts UTF-16 units before conversion. A skipped kind leaves no gap, so positions
    // match the order of kinds only when none is skipped.
    if (!name || name->empty() || name->size() > MAX_COMPUTER_NAME_UNITS) continue;
    names.push_back(base::utf16_to_utf8_lossy(*name));
  }
  return names;
}

// --- Links and documents ----------------------------------------------------------------------

bool is_https_link(std::string_view address) {
  constexpr std::string_view PREFIX = "https://";
  if (address.size() < 8 || address.size() > 2048 || !address.starts_with(PREFIX)) return false;
  const std::string_view rest = address.substr(PREFIX.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('@') != std::string_view::npos) return false;
  // decode_utf8 moves pos past each character, so the loop has no step of its own. Malformed UTF-8
  // also refuses the address.
  for (std::size_t pos = 0; pos < address.size();) {
    const auto c = base::decode_utf8(address, pos);
    if (!c || transport::is_white_space(*c) || transport::is_control_char(*c) || *c == U'\\') return false;
  }
  return true;
}

namespace {

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  // An empty file is not an error: copying no characters sets the fail bit on buffer, not the bad
  // bit on in.
  if (in.bad()) return std::unexpected(fmt::format("{} (os error {})", std::strerror(EIO), EIO));
  std::string text = buffer.str();
  for (std::size_t pos = 0; pos < text.size();) {
    if (!base::decode_utf8(text, pos)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace

std::expected<std::string, std::string> read_document(std::string_view name, const std::filesystem::path& folder) {
  std::string_view file;
  if (name == "licence") {
    file = "LICENSE.txt";
  } else if (name == "notices") {
    file = "THIRD-PARTY-NOTICES.txt";
  } else {
    return std::unexpected("no document named " + host_app::quoted_text(name));
  }
  std::vector<std::filesystem::path> folders{folder};
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    folders.push_back(folder.parent_path() / "Resources");
  }
  std::string last_error;
  for (const auto& place : folders) {
    auto text = read_utf8_file(place / file);
    if (!text) {
      // Only the latest failure is kept, so when both folders fail the message describes the
      // second. Invalid UTF-8 counts as a failure and moves on to the next folder.
      last_error = std::move(text.error());
      continue;
    }
    std::string_view body = *text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      // Drops a CR only when an LF follows at once, so a lone CR stays. The size test keeps a
      // final CR from looking past the end.
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      out += body[i];
    }
    return out;
  }
  return std::unexpected(fmt::format("cannot read {}: {}", file, last_error));
}

}  // namespace lumaro::desktop
