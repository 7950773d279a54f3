/*
 * Keeps the device's private key, id, name and paired host in a small text file of tagged lines.
 * load_or_create_identity is the way in: it reads the file if there is one, else it generates an
 * identity and stores it before handing it out. identity_file_text and parse_identity_file are two
 * sides of one format and must change together. Writing goes through a temporary file and a
 * rename, so the real name never shows a half-written identity.
 */
#include "lumaro/test_device/identity_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lumaro/base/secret_bytes.h"

namespace lumaro::test_device {
namespace {

// Compared as a whole line; a file that starts with anything else is refused.
constexpr std::string_view FIRST_LINE = "lumaro-test-device identity 1";

std::unexpected<base::TextError> bad(std::string text) { return std::unexpected(base::TextError{std::move(text)}); }

// Two lowercase digits for each byte, with the leading zero kept: 10 becomes "0a".
std::string hex_bytes(base::ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::optional<std::uint64_t> parse_id(std::string_view text) {
  std::uint64_t id = 0;
  // The length must match what {:016x} writes. Sixteen hexadecimal digits are exactly 64 bits, so
  // the value cannot overflow.
  if (text.size() != 16) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// Views into the text being parsed, valid only as long as that text.
struct Fields {
  std::optional<std::string_view> key, id, name, host;
};

// Gives the slot itself, so the caller can both notice a repeated tag and fill it; null for an
// unknown tag.
std::optional<std::string_view>* field(Fields& f, std::string_view tag) {
  if (tag == "key") return &f.key;
  if (tag == "id") return &f.id;
  if (tag == "name") return &f.name;
  if (tag == "host") return &f.host;
  return nullptr;
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

// The text contains the private key in the clear, so the caller has to wipe it after use, as
// write_identity_file does.
std::string identity_file_text(const StoredIdentity& stored) {
  const DeviceIdentity& id = stored.identity;
  std::string text = fmt::format("{}\nkey {}\nid {:016x}\nname {}\n", FIRST_LINE, hex_bytes(id.keys.private_key.view()),
                                 id.device_id, id.name);
  if (stored.host) text += fmt::format("host {}\n", transport::hex_key(*stored.host));
  return text;
}

std::expected<StoredIdentity, base::TextError> parse_identity_file(std::string_view text) {
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos || text.substr(0, first_end) != FIRST_LINE) {
    return bad("not a test device identity");
  }
  Fields fields;
  // No step in the header: the body moves at past each line break.
  for (std::size_t at = first_end + 1; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // Each line must end in a line break, so a file cut off inside a line is refused instead of
    // giving a shortened value.
    if (end == std::string_view::npos) return bad("the last line is cut");
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Only the first space separates, so a value may hold more of them: "name My Tablet" gives "My
    // Tablet".
    const auto space = line.find(' ');
    auto* slot = field(fields, line.substr(0, space));
    if (space == std::string_view::npos || slot == nullptr) return bad(fmt::format("unknown line \"{}\"", line));
    if (slot->has_value()) return bad(fmt::format("\"{}\" appears twice", line.substr(0, space)));
    *slot = line.substr(space + 1);
  }
  // The host is not required; a device that has not paired yet has no such line.
  if (!fields.key || !fields.id || !fields.name) return bad("key, id or name is missing");

  auto key = transport::parse_hex_key(*fields.key);
  if (!key) return bad("the key is not 64 hexadecimal digits");
  auto private_key = base::SecretBytes::from(*key);
  // Only after SecretBytes has taken the bytes; wiped earlier, the key would be built from zeros.
  base::secure_wipe(key->data(), key->size());
  auto device_id = parse_id(*fields.id);
  if (!device_id) return bad("the id is not 16 hexadecimal digits");
  StoredIdentity stored;
  stored.identity = DeviceIdentity{transport::KeyPair::from_private(std::move(private_key)), *device_id,
                                   std::string(*fields.name)};
  if (fields.host) {
    auto host = transport::parse_hex_key(*fields.host);
    if (!host) return bad("the host key is not 64 hexadecimal digits");
    stored.host = transport::PublicKey(*host);
  }
  return stored;
}

std::expected<StoredIdentity, base::TextError> read_identity_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return bad(fmt::format("cannot read {}: {}", file.string(), errno_text(errno)));
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  auto parsed = parse_identity_file(content);
  // Must follow the parse, which works on views into this buffer. The result owns its own copies
  // and is not affected.
  base::secure_wipe(content.data(), content.size());
  if (!parsed) return bad(fmt::format("{}: {}", file.string(), parsed.error().message));
  return parsed;
}

std::expected<void, base::TextError> write_identity_file(const std::filesystem::path& file,
                                                         const StoredIdentity& stored) {
  // In the same directory as the target, because rename cannot move a file across file systems.
  const std::string temp = file.string() + ".new";
  std::string text = identity_file_text(stored);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return bad(fmt::format("cannot write {}: {}", temp, errno_text(errno)));
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;  // an older file of that name may have kept other bits
  // write may take only part of the text, so the loop goes on from done. An interrupted call
  // leaves both error and done as they were and is simply tried again.
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // Before the rename, so that a crash cannot leave the real name pointing at content that never
  // reached the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closes whatever happened before, but keeps the first error, which tells more.
  if (::close(fd) != 0 && error == 0) error = errno;
  base::secure_wipe(text.data(), text.size());
  // Replaces an existing file in one step; on failure the old one stays as it was.
  if (error == 0 && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return bad(fmt::format("cannot write {}: {}", file.string(), errno_text(error)));
  }
  return {};
}

std::expected<StoredIdentity, base::TextError> load_or_create_identity(const std::filesystem::path& file,
                                                                       std::string name) {
  std::error_code ec;
  // The name is ignored when the file exists. A file that cannot be read or parsed is an error and
  // is not replaced, since that would lose the key and the pairing.
  if (std::filesystem::exists(file, ec)) return read_identity_file(file);
  StoredIdentity stored{DeviceIdentity::generate(std::move(name)), std::nullopt};
  if (auto written = write_identity_file(file, stored); !written) return std::unexpected(written.error());
  return stored;
}

}  // namespace lumaro::test_device
