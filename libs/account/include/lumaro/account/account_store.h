// The stored account document and the store that keeps it.
//
// The document is compact UTF-8 JSON: {"account":null} without a session, otherwise
// {"account":{"uid":...,"email":...,"refreshToken":...}}. Reading is strict: one JSON value with
// white space around it, no member twice, "account" null, missing or an object whose three
// members are all strings; other members are ignored. A session is accepted only with a uid, a
// refresh token and an e-mail that passes is_valid_email; it is used exactly as stored.
//
// AccountStore is the secret store of one protected file (account.bin in the desktop app); the
// service loads it once at start and saves the whole document at every change of the session,
// with its state lock held so that saves never overlap.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lumaro/account/stored_session.h"
#include "lumaro/base/bytes.h"
#include "lumaro/secret_store/secret_store.h"

namespace lumaro::account {

using AccountStore = secret_store::SecretStore;

// The document text; cannot fail.
std::string encode_stored(const std::optional<StoredSession>& session);

// The accepted session, or nothing for an unreadable document, no session or one that fails
// its checks.
std::optional<StoredSession> decode_stored(base::ByteView bytes);

}  // namespace lumaro::account
