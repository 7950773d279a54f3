/*
 * Opens the host's keyring and, unless strict, recovers from unreadable keys by setting them aside
 * and creating new ones. It tries a plain open first, then tells an empty store from an unreadable
 * one, and replaces keys only after a second open under the store lock has failed as well.
 * Failures come back as text naming the path where the keys are kept, except when creating the
 * replacement fails.
 */
#include "lumaro/transport/host_keys.h"

#include <fmt/format.h>

namespace lumaro::transport {

namespace {

void log_opened(const base::LineSink& log, const Keyring& keyring, std::string_view path) {
  if (!log) return;
  log(fmt::format("pairing: this host's key is {}, {} paired device(s), keys in {}",
                  key_fingerprint(keyring.public_key()), keyring.peers().size(), path));
}

std::unexpected<base::TextError> failure(std::string text) { return std::unexpected(base::TextError{std::move(text)}); }

}  // namespace

std::expected<std::shared_ptr<Keyring>, base::TextError> load_host_keys(const SecretStoreMaker& make_store,
                                                                        std::string_view path, bool strict,
                                                                        const base::LineSink& log) {
  auto opened = Keyring::open(make_store(), log);
  if (opened) {
    log_opened(log, **opened, path);
    return std::move(*opened);
  }
  // Nothing was stored yet: the new keys could not be written, and there is nothing to read or
  // keep aside.
  if (auto stored = make_store()->load(); stored && !stored->has_value()) {
    return failure(fmt::format("cannot create the keys in {}: {}", path, opened.error().text()));
  }
  // Strict callers get the error with the stored keys left in place, since starting over would
  // lose all pairings.
  if (strict) return failure(fmt::format("cannot read the keys in {}: {}", path, opened.error().text()));

  // Hold off other hosts while the file is looked at again, kept aside and replaced.
  auto aside_store = make_store();
  // This lock lives until the function returns, so it covers the second open, the setting aside
  // and the creation.
  auto lock = aside_store->lock_exclusive();
  if (!lock) {
    return failure(fmt::format("cannot read the keys in {} ({}), and cannot keep them aside to start over ({}); "
                               "nothing was changed",
                               path, opened.error().text(), lock.error().text()));
  }
  opened = Keyring::open(make_store(), log);  // another host may have started over meanwhile
  if (opened) {
    log_opened(log, **opened, path);
    return std::move(*opened);
  }
  // The reason comes from the second open, which may differ from the first.
  const std::string reason = opened.error().text();
  // Must succeed before anything new is written, because create saves without looking at what is
  // stored.
  auto aside = aside_store->set_aside();
  if (!aside) {
    return failure(fmt::format("cannot read the keys in {} ({}), and cannot keep them aside to start over ({}); "
                               "nothing was changed",
                               path, reason, aside.error().text()));
  }
  if (log) {
    log(fmt::format("pairing: cannot read the keys in {} ({}); they are kept as {}, and this host starts with new "
                    "keys: every device must pair again",
                    path, reason, *aside));
  }
  auto created = Keyring::create(make_store(), log);
  if (!created) return failure(created.error().text());
  log_opened(log, **created, path);
  return std::move(*created);
}

}  // namespace lumaro::transport
