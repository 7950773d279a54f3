/*
 * Converts the stored session to and from a JSON document with a single "account" member. Decoding
 * is all or nothing: malformed text, a missing field or an unusable value gives nullopt, the same
 * answer as for a document that holds no session.
 */
#include "lumaro/account/account_store.h"

#include <string_view>

#include "lumaro/account/account_text.h"
#include "lumaro/base/json.h"

namespace lumaro::account {

std::string encode_stored(const std::optional<StoredSession>& session) {
  // Stays default-constructed without a session, so the "account" key is written either way.
  base::JsonValue account;
  if (session) {
    account = base::JsonValue::object({{"uid", session->uid},
                                       {"email", session->email},
                                       {"refreshToken", session->refresh_token}});
  }
  return base::json_text(base::JsonValue::object({{"account", std::move(account)}}));
}

std::optional<StoredSession> decode_stored(base::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto doc = base::parse_json(text, {.duplicate_keys = base::JsonDuplicateKeys::refuse});
  if (!doc || !doc->is_object()) return std::nullopt;
  const base::JsonValue* account = doc->find("account");
  if (!account || account->is_null() || !account->is_object()) return std::nullopt;
  // These point into doc, which must outlive them; the returned session holds copies.
  const std::string* uid = nullptr;
  const std::string* email = nullptr;
  const std::string* token = nullptr;
  for (auto [name, slot] : {std::pair{"uid", &uid}, {"email", &email}, {"refreshToken", &token}}) {
    const base::JsonValue* v = account->find(name);
    if (!v || !v->is_string()) return std::nullopt;
    *slot = v->as_string();
  }
  // The email is checked in normalised form but returned as it was stored.
  if (uid->empty() || token->empty() || !is_valid_email(normalise_email(*email))) return std::nullopt;
  return StoredSession{*uid, *email, *token};
}

}  // namespace lumaro::account
