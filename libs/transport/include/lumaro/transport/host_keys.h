// load_host_keys: opens the host's Keyring when a host starts.
//
// Keys that cannot be read (a damaged, foreign or unprotectable file, or a failing store) either
// fail the start (`strict`) or are kept aside under a new name while the host starts over with a
// new identity; the keys file is never deleted or overwritten. Setting aside and starting over
// run under the store's exclusive lock, after one more look at the file, so that two hosts
// starting together over a damaged file end up sharing one new identity.
// Lines go to `log`, which the keyring keeps for its own lines; failures are texts for the user.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "lumaro/base/error.h"
#include "lumaro/base/log.h"
#include "lumaro/secret_store/secret_store.h"
#include "lumaro/transport/keyring.h"

namespace lumaro::transport {

// Makes a fresh store over the keys file on each call.
using SecretStoreMaker = std::function<std::unique_ptr<secret_store::SecretStore>()>;

// `path` names the keys file in messages only.
std::expected<std::shared_ptr<Keyring>, base::TextError> load_host_keys(const SecretStoreMaker& make_store,
                                                                        std::string_view path, bool strict,
                                                                        const base::LineSink& log);

}  // namespace lumaro::transport
