// Feeds arbitrary bytes to the keyring file's readers: the protected blob around it (opened
// under a fixed user key) and the keyring blob itself. A keyring that parses must write back to
// the same bytes.
#include <cstddef>
#include <cstdint>

#include "fixed_user_key.h"
#include "fuzz_input.h"
#include "lumaro/platform/protected_data.h"
#include "lumaro/transport/keyring.h"

namespace {

using namespace lumaro;
using fuzz::require;

void check_keyring(base::ByteView blob) {
  auto contents = transport::parse_keyring(blob);
  if (!contents) {
    require(contents.error().kind == transport::KeyringError::Kind::Corrupt);
    return;
  }
  require(contents->identity.size() == 32 && contents->peers.size() <= transport::MAX_PEERS);
  const base::SecretBytes again = transport::write_keyring(contents->identity, contents->peers);
  require(again.size() == blob.size() && std::equal(blob.begin(), blob.end(), again.view().begin()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_fixed_user_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  check_keyring(input);
  if (auto plain = platform::protected_data::unprotect_data(input, {})) check_keyring(plain->view());
  return 0;
}
