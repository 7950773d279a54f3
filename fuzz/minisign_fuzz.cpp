// Feeds the update check's minisign reader and verifier: pieces are the public key's text, the
// file and the signature file's text. Whatever verifies must parse, name the key's id and give
// the trusted comment the signature file holds; a signature file that parses must parse the
// same with "\r\n" line ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "lumaro/desktop/minisign.h"

namespace {

using namespace lumaro;
using fuzz::require;

std::string_view text(base::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string with_crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split_pieces(base::ByteView(data, size));
  if (pieces.size() < 3) {
    if (!pieces.empty()) (void)desktop::parse_minisign_public_key(text(pieces[0]));
    return 0;
  }
  const std::string_view signature_text = text(pieces[2]);
  auto signature = desktop::parse_minisign_signature(signature_text);
  if (signature && signature_text.find('\r') == std::string_view::npos) {
    auto again = desktop::parse_minisign_signature(with_crlf(signature_text));
    require(again.has_value() && *again == *signature);
  }
  auto key = desktop::parse_minisign_public_key(text(pieces[0]));
  if (!key) return 0;
  auto verified = desktop::verify_minisign(*key, text(pieces[1]), signature_text);
  if (!verified) return 0;
  require(signature.has_value() && signature->key_id == key->id);
  require(*verified == signature->trusted_comment);
  return 0;
}
