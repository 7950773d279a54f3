// Keys and signatures made by the minisign program in a temporary folder, and line edits for
// spoiling them. Tests that use it skip when minisign is not on PATH.
#pragma once

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/test_support/child_process.h"
#include "lumaro/test_support/temp_folder.h"

namespace lumaro::desktop::minisign_fixture {

// Walks PATH entry by entry and needs execute permission on the file. An empty entry, as in the
// middle of "/a::/b", is skipped, though a shell would read it as the current folder.
inline bool minisign_on_path() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty() && ::access((dir / "minisign").c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// A macro because GTEST_SKIP returns from the function it stands in, which a helper function could
// not do for its caller. That function must return void; used in SetUp, it also keeps the test
// body from running.
#define LM_SKIP_WITHOUT_MINISIGN()                                        \
  do {                                                                    \
    if (!::lumaro::desktop::minisign_fixture::minisign_on_path()) {       \
      GTEST_SKIP() << "minisign is not on PATH";                          \
    }                                                                     \
  } while (false)

// One temporary folder holds the keys, signed files and log of an instance, so a name given to
// make_key can be used in later sign calls. A failing minisign run throws with its log as the
// message.
class MinisignTool {
 public:
  // A key pair without password, named `name` (its public key in `{name}.pub`).
  std::string make_key(const std::string& name) {
    // -W makes a key without a password, so neither this run nor later signing stops at a prompt.
    run({"-G", "-W", "-p", path(name + ".pub"), "-s", path(name + ".key")});
    return test_support::read_file_text(folder_ / (name + ".pub"));
  }
  // The signature file of `bytes` by key `name`: BLAKE2b-512 prehashed, or of the bytes themselves
  // with `legacy`.
  std::string sign(const std::string& name, std::string_view bytes, const std::string& trusted_comment,
                   bool legacy = false) {
    // A new number for each call keeps files and signatures of earlier calls from being
    // overwritten.
    const auto file = folder_ / ("file-" + std::to_string(++files_));
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before minisign reads it.
    std::ofstream(file, std::ios::binary) << bytes;
    std::vector<std::string> args{"-S", "-s", path(name + ".key"), "-m", file.string(), "-t", trusted_comment};
    if (legacy) args.emplace_back("-l");
    run(args);
    return test_support::read_file_text(file.string() + ".minisig");
  }

 private:
  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  void run(std::vector<std::string> args) {
    args.insert(args.begin(), "minisign");
    const auto log = folder_ / "minisign.log";
    // HOME points into the temporary folder to keep minisign away from the user's own keys. PATH
    // must be set here, which LM_SKIP_WITHOUT_MINISIGN ensures by finding the program through it.
    const pid_t pid = test_support::spawn_process(
        args, {std::string("PATH=") + std::getenv("PATH"), "HOME=" + folder_.path().string()}, log);
    if (pid < 0 || test_support::wait_exit_code(pid, std::chrono::seconds(30)) != 0) {
      throw std::runtime_error("minisign failed: " + test_support::read_file_text(log));
    }
  }

  test_support::TempFolder folder_{"lm-minisign"};
  int files_ = 0;
};

// The text's lines without their "\n".
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    // Without a further line feed the length is a huge number, which substr cuts down to the end
    // of the text. A carriage return stays in the line.
    lines.push_back(text.substr(start, feed - start));
    if (feed == std::string::npos) break;
    start = feed + 1;
  }
  return lines;
}

// The ending follows the last line too, so joining the lines of a text that ends in a line feed
// gives the same text back.
inline std::string joined(const std::vector<std::string>& lines, std::string_view ending = "\n") {
  std::string out;
  for (const auto& line : lines) out += line + std::string(ending);
  return out;
}

inline std::vector<unsigned char> from_base64(const std::string& text) {
  // Decoded bytes are fewer than base64 characters, so the text's size is enough room; the real
  // length is set afterwards.
  std::vector<unsigned char> out(text.size());
  std::size_t length = 0;
  // The first null allows no characters to be skipped, and the second makes leftover characters
  // after the base64 an error.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not base64: " + text);
  }
  out.resize(length);
  return out;
}

inline std::string to_base64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes a terminating zero, which the string must not keep: 3 bytes need 5
  // characters here, of which 4 are text.
  out.pop_back();
  return out;
}

// `text` with its base64 line `index` changed by `edit` on the decoded bytes.
template <class Edit>
std::string edit_base64_line(const std::string& text, std::size_t index, Edit edit) {
  // An index past the last line throws instead of editing nothing. `edit` gets the bytes by
  // reference and may change their number as well.
  auto lines = lines_of(text);
  auto bytes = from_base64(lines.at(index));
  edit(bytes);
  lines.at(index) = to_base64(bytes);
  return joined(lines);
}

}  // namespace lumaro::desktop::minisign_fixture
