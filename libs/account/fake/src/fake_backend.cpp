/*
 * Plays the identity service and the device-link service in memory, so that sign-in flows run
 * without a remote server. A token is a fixed prefix followed by its payload, which is how the two
 * classes work together without sharing state: FakeLinkBackend hands out custom and reissue
 * tokens, and FakeBackend turns them into sessions. Each map, list and mode is guarded by its own
 * mutex. Time comes from the injected clock, so a test decides when a link opens or a request
 * expires.
 */
#include "lumaro/account/fake_backend.h"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "lumaro/account/account_text.h"
#include "lumaro/account/loopback_listener.h"
#include "lumaro/base/panic.h"
#include "lumaro/base/thread.h"

namespace lumaro::account {
namespace {

// The payload after the prefix is a uid in ID and reissue tokens, random hex in refresh tokens and
// an e-mail address in custom tokens.
constexpr std::string_view ID_TOKEN_PREFIX = "fake-id-token-";
constexpr std::string_view REFRESH_PREFIX = "fake-refresh-";
constexpr std::string_view CUSTOM_PREFIX = "fake-custom-token:";
constexpr std::string_view REISSUE_PREFIX = "fake-reissue-token:";

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  // sodium_init may be called again at will: it gives 1 when the library is already set up, and
  // only a negative result is a failure.
  if (sodium_init() < 0) base::panic("libsodium cannot start");
  std::array<std::uint8_t, N> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

template <std::size_t N>
std::string random_hex() {
  return to_hex(random_bytes<N>());
}

// The approver's uid of a fake ID token, or none.
std::optional<std::string_view> approver_uid(std::string_view id_token) {
  // The result is a view into `id_token` and must not outlive it. A token that is only the prefix
  // gives an empty uid, not none.
  if (!id_token.starts_with(ID_TOKEN_PREFIX)) return std::nullopt;
  return id_token.substr(ID_TOKEN_PREFIX.size());
}

}  // namespace

// ---- FakeBackend ------------------------------------------------------------------------------

FakeBackend::FakeBackend(Duration link_delay, std::shared_ptr<Clock> clock)
    : link_delay_(link_delay), clock_(std::move(clock)) {}

// Draws a new uid on each call, so two sign-ins with one e-mail address are two different users
// here.
StoredSession FakeBackend::new_session(const std::string& email) const {
  return session_for("fake-" + random_hex<10>(), email);
}

StoredSession FakeBackend::session_for(const std::string& uid, const std::string& email) const {
  {
    // Remembers the uid's address, because a reissue token carries only the uid and
    // sign_in_with_custom_token has to find the address again.
    std::lock_guard lock(sessions_mutex_);
    sessions_[uid] = email;
  }
  return StoredSession{uid, email, std::string(REFRESH_PREFIX) + random_hex<16>()};
}

std::expected<void, AuthError> FakeBackend::send_sign_in_link(std::string_view email, std::string_view state,
                                                              std::uint16_t port) const {
  if (offline_) return std::unexpected(AuthError::network);
  std::string code = random_hex<12>();
  {
    std::lock_guard lock(pending_mutex_);
    // There is one pending link at a time: a second send replaces the first, whose code is then
    // refused.
    pending_ = PendingLink{std::string(email), code};
  }
  LinkMode mode;
  {
    std::lock_guard lock(mode_mutex_);
    mode = mode_;
  }
  // The link counts as sent and stays pending, but nothing opens it, as when the user ignores the
  // mail.
  if (mode == LinkMode::silent) return {};
  // Only the address gets the wrong code; `pending_` keeps the real one, so the later sign-in
  // fails on the comparison.
  if (mode == LinkMode::wrongCode) code = "wrong-code";
  std::string address = fmt::format("http://127.0.0.1:{}/?state={}&oobCode={}", port, state, code);
  Clock& time = clock_ ? *clock_ : system_clock();
  // Fixed before the thread starts, so the delay counts from the send. If the thread read the
  // clock itself, a test that advances it right after this call could be missed.
  const Instant open_at = saturating_add(time.now(), link_delay_);
  // The thread is detached and may outlive this object, so it captures the address and a share of
  // the clock, never `this`.
  auto thread = base::start_thread("fake-sign-in-link", [address = std::move(address), open_at, clock = clock_] {
    (clock ? *clock : system_clock()).sleep_until(open_at);
    (void)loopback_get(address);
  });
  if (!thread) return std::unexpected(AuthError::unknown);
  thread->detach();
  return {};
}

std::expected<StoredSession, AuthError> FakeBackend::sign_in_with_email_link(std::string_view email,
                                                                             std::string_view code) const {
  if (offline_) return std::unexpected(AuthError::network);
  std::optional<PendingLink> pending;
  {
    std::lock_guard lock(pending_mutex_);
    // Takes the pending link out before checking it, so one attempt uses it up even when the
    // address or code is wrong. An offline call returns earlier and leaves it in place.
    pending = std::exchange(pending_, std::nullopt);
  }
  if (!pending || pending->email != email || pending->code != code) return std::unexpected(AuthError::wrongLink);
  return new_session(pending->email);
}

std::expected<StoredSession, AuthError> FakeBackend::sign_in_with_password(std::string_view email,
                                                                           std::string_view password) const {
  if (offline_) return std::unexpected(AuthError::network);
  std::lock_guard lock(accounts_mutex_);
  auto it = accounts_.find(std::string(email));
  // An unknown address and a wrong password give the same answer.
  if (it == accounts_.end() || it->second != password) return std::unexpected(AuthError::wrongPassword);
  // Runs with `accounts_mutex_` held and takes `sessions_mutex_` inside, so code holding the
  // sessions mutex must not take the accounts mutex.
  return new_session(it->first);
}

std::expected<void, AuthError> FakeBackend::send_password_reset(std::string_view email) const {
  if (offline_) return std::unexpected(AuthError::network);
  std::lock_guard lock(resets_mutex_);
  // Records the address whether or not it has an account; repeats are kept, in call order.
  resets_.emplace_back(email);
  return {};
}

std::expected<StoredSession, AuthError> FakeBackend::sign_in_with_custom_token(std::string_view token) const {
  if (offline_) return std::unexpected(AuthError::network);
  // A reissue token keeps the uid and gets a new refresh token, while a custom token makes a new
  // user.
  if (token.starts_with(REISSUE_PREFIX)) {
    const std::string uid(token.substr(REISSUE_PREFIX.size()));
    std::optional<std::string> email;
    {
      std::lock_guard lock(sessions_mutex_);
      if (auto it = sessions_.find(uid); it != sessions_.end()) email = it->second;
    }
    // Only uids that this very object gave a session are known.
    if (!email) return std::unexpected(AuthError::wrongLink);
    return session_for(uid, *email);
  }
  if (token.starts_with(CUSTOM_PREFIX)) {
    const std::string email(token.substr(CUSTOM_PREFIX.size()));
    // Normalising serves the check alone; the session keeps the address as the token spells it.
    if (!is_valid_email(normalise_email(email))) return std::unexpected(AuthError::wrongLink);
    return new_session(email);
  }
  return std::unexpected(AuthError::wrongLink);
}

std::expected<std::string, AuthError> FakeBackend::refresh(const StoredSession& session) const {
  if (offline_) return std::unexpected(AuthError::network);
  // Only the prefix is checked, so a refresh token from before a reissue still works.
  if (!session.refresh_token.starts_with(REFRESH_PREFIX)) return std::unexpected(AuthError::sessionEnded);
  return std::string(ID_TOKEN_PREFIX) + session.uid;
}

void FakeBackend::add_test_account(std::string email, std::string password) {
  std::lock_guard lock(accounts_mutex_);
  // Adding an existing address replaces its password.
  accounts_[std::move(email)] = std::move(password);
}

void FakeBackend::set_link_mode(LinkMode mode) {
  std::lock_guard lock(mode_mutex_);
  mode_ = mode;
}

std::vector<std::string> FakeBackend::reset_requests() const {
  std::lock_guard lock(resets_mutex_);
  return resets_;
}

// ---- FakeLinkBackend --------------------------------------------------------------------------

FakeLinkBackend::FakeLinkBackend(Duration code_lifetime, std::shared_ptr<Clock> clock)
    : code_lifetime_(code_lifetime), clock_(std::move(clock)) {}

std::expected<LinkStart, LinkError> FakeLinkBackend::start_link(LinkKind kind) const {
  if (offline_) return std::unexpected(LinkError::network);
  // Unpadded base64url: 16 bytes become 22 characters and 32 bytes become 43.
  LinkId id{base64url_encode(random_bytes<16>()), base64url_encode(random_bytes<32>())};
  const auto three = random_bytes<3>();
  // Joins three bytes into a 24-bit number and keeps its last six decimal digits: 0x0F, 0x42, 0x41
  // is 1,000,001, which leaves 1 and is shown as "000001".
  const std::uint32_t number = (std::uint32_t{three[0]} << 16 | std::uint32_t{three[1]} << 8 | three[2]) % 1'000'000;
  std::string code = fmt::format("{:06}", number);
  const Instant expiry = saturating_add(clock().now(), code_lifetime_);
  const std::int64_t wall = clock().unix_ms();
  // The wall-clock time is for the caller to show; expiry is decided by `expiry` alone. A wall
  // clock before 1970 counts as 0.
  const std::uint64_t expires_at_ms =
      (wall < 0 ? 0 : static_cast<std::uint64_t>(wall)) +
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(code_lifetime_).count());
  {
    std::lock_guard lock(requests_mutex_);
    // Copies the secret and code, since both are moved into the result below.
    requests_[id.request_id] = LinkEntry{id.secret, code, std::nullopt, expiry, kind};
  }
  return LinkStart{std::move(id), std::move(code), expires_at_ms};
}

std::expected<LinkPoll, LinkError> FakeLinkBackend::poll_link(const LinkId& id) const {
  if (offline_) return std::unexpected(LinkError::network);
  std::lock_guard lock(requests_mutex_);
  auto it = requests_.find(id.request_id);
  // An unknown request is an ordinary "expired" answer, not an error, so polling gives the same
  // result before and after the entry is erased.
  if (it == requests_.end()) return LinkExpired{};
  // Checked before the expiry, so a caller without the secret cannot cause the erase below.
  if (it->second.secret != id.secret) return std::unexpected(LinkError::refused);
  if (clock().now() >= it->second.expiry) {
    requests_.erase(it);
    return LinkExpired{};
  }
  // The entry stays after this answer; only take_link redeems it.
  if (it->second.approver) return LinkApproved{it->second.approver};
  return LinkPending{};
}

std::expected<std::string, LinkError> FakeLinkBackend::take_link(const LinkId& id) const {
  if (offline_) return std::unexpected(LinkError::network);
  std::lock_guard lock(requests_mutex_);
  auto it = requests_.find(id.request_id);
  if (it == requests_.end()) return std::unexpected(LinkError::codeExpired);
  if (it->second.secret != id.secret) return std::unexpected(LinkError::refused);
  if (clock().now() >= it->second.expiry) {
    requests_.erase(it);
    return std::unexpected(LinkError::codeExpired);
  }
  // A request still waiting for approval also answers codeUsed, and stays.
  if (!it->second.approver) return std::unexpected(LinkError::codeUsed);
  std::string token = std::string(CUSTOM_PREFIX) + *it->second.approver;
  // The token is given out once: a second take finds no entry and answers codeExpired.
  requests_.erase(it);
  return token;
}

std::expected<void, LinkError> FakeLinkBackend::cancel_link(const LinkId& id) const {
  if (offline_) return std::unexpected(LinkError::network);
  std::lock_guard lock(requests_mutex_);
  auto it = requests_.find(id.request_id);
  // Cancelling twice, or after the token was taken, succeeds.
  if (it == requests_.end()) return {};
  if (it->second.secret != id.secret) return std::unexpected(LinkError::refused);
  requests_.erase(it);
  return {};
}

std::expected<LinkKind, LinkError> FakeLinkBackend::approve_link(std::string_view id_token,
                                                                 const ApprovalInput& input) const {
  if (offline_) return std::unexpected(LinkError::network);
  auto uid = approver_uid(id_token);
  if (!uid) return std::unexpected(LinkError::unauthenticated);
  std::lock_guard lock(requests_mutex_);
  const Instant now = clock().now();
  LinkEntry* entry = nullptr;
  if (const auto* code = std::get_if<std::string>(&input)) {
    for (auto& [request_id, candidate] : requests_) {
      // Expired and already approved requests are skipped, so a typed code for one of them gives
      // wrongCode, where the link form below tells codeExpired and codeUsed apart.
      if (candidate.code == *code && now < candidate.expiry && !candidate.approver) {
        entry = &candidate;
        break;
      }
    }
    if (!entry) return std::unexpected(LinkError::wrongCode);
  } else {
    const auto& id = std::get<LinkId>(input);
    auto it = requests_.find(id.request_id);
    if (it == requests_.end() || it->second.secret != id.secret) return std::unexpected(LinkError::wrongCode);
    if (now >= it->second.expiry) return std::unexpected(LinkError::codeExpired);
    if (it->second.approver) return std::unexpected(LinkError::codeUsed);
    entry = &it->second;
  }
  entry->approver = fmt::format("{}@{}", *uid, FAKE_APPROVER_DOMAIN);
  return entry->kind;
}

std::expected<std::string, LinkError> FakeLinkBackend::sign_out_other_devices(std::string_view id_token,
                                                                              const std::array<std::uint8_t, 32>&) const {
  if (offline_) return std::unexpected(LinkError::network);
  auto uid = approver_uid(id_token);
  if (!uid) return std::unexpected(LinkError::unauthenticated);
  signed_out_others_ = true;
  // Signing in with this token keeps the caller's uid, provided the FakeBackend used has a session
  // for it.
  return std::string(REISSUE_PREFIX) + std::string(*uid);
}

bool FakeLinkBackend::test_approve(std::string_view email) const {
  std::lock_guard lock(requests_mutex_);
  const Instant now = clock().now();
  LinkEntry* newest = nullptr;
  for (auto& [request_id, entry] : requests_) {
    if (entry.approver || now >= entry.expiry) continue;
    // All requests live equally long, so the latest expiry marks the newest one; on a tie the
    // first in map order wins.
    if (!newest || entry.expiry > newest->expiry) newest = &entry;
  }
  if (!newest) return false;
  newest->approver = std::string(email);
  return true;
}

}  // namespace lumaro::account
