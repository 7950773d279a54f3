/*
 * Opens the host's keyring through load_host_keys and moves the result into a new pairing window;
 * a failure passes on only the message of the loader's error.
 */
#include "lumaro/engine_platform/host_keyring.h"

#include <utility>

#include "lumaro/platform/dpapi_file_store.h"
#include "lumaro/transport/host_keys.h"

namespace lumaro::engine_platform {

std::expected<std::shared_ptr<transport::PairingWindow>, std::string> open_host_keys(
    const std::filesystem::path& path, std::string host_name, std::uint64_t host_id,
    transport::PairingSettings settings, const base::LineSink& log, KeysOpening opening) {
  const std::string display = path.string();
  // The maker captures its own copy of the path, so it does not depend on the caller's reference,
  // and each call makes a new store on the same file.
  const transport::SecretStoreMaker make_store = [path] {
    return std::make_unique<platform::protected_data::DpapiFileStore>(path, platform::protected_data::HOST_KEYS_ENTROPY_LABEL);
  };
  auto keyring = transport::load_host_keys(make_store, display, opening == KeysOpening::Strict, log);
  if (!keyring) return std::unexpected(std::move(keyring.error().message));
  return transport::PairingWindow::create(std::move(host_name), host_id, std::move(*keyring), settings);
}

}  // namespace lumaro::engine_platform
