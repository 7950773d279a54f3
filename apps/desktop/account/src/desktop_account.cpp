#include "lumaro/desktop/desktop_account.h"

#include "lumaro/account/firebase_backend.h"
#include "lumaro/account/not_configured_backend.h"
#include "lumaro/base/json.h"
#include "lumaro/platform/dpapi_file_store.h"
#include "lumaro/platform/web_request.h"
#include "lumaro/transport/keyring.h"

namespace lumaro::desktop::account {
namespace {

namespace acc = lumaro::account;

template <class E, class D>
std::optional<D> kind_of(const std::expected<void, E>& result) {
  if (result) return std::nullopt;
  return static_cast<D>(result.error());
}
static_assert(static_cast<int>(acc::AuthError::unknown) == static_cast<int>(SignInError::unknown));
static_assert(static_cast<int>(acc::LinkError::error) == static_cast<int>(LinkError::error));

// The page's commands over a started service.
class StartedAccount final : public desktop::AccountService {
 public:
  StartedAccount(std::unique_ptr<acc::AccountService> service, std::function<std::optional<bool>(std::string_view)> approve)
      : service_(std::move(service)), test_approve_(std::move(approve)) {}

  acc::AccountService& inner() { return *service_; }

  std::optional<std::string> view_json() override { return account_view(service_->snapshot()); }
  std::optional<SignInError> send_sign_in_link(std::string_view email, std::string_view title, std::string_view done,
                                               std::string_view refused) override {
    return kind_of<acc::AuthError, SignInError>(service_->send_sign_in_link(
        email, acc::CallbackPage{std::string(title), std::string(done), std::string(refused)}));
  }
  void cancel_link() override { service_->cancel_link(); }
  void sign_out() override { service_->sign_out(); }
  std::optional<SignInError> sign_in_with_password(std::string_view email, std::string_view password) override {
    return kind_of<acc::AuthError, SignInError>(service_->sign_in_with_password(email, password));
  }
  std::optional<SignInError> send_password_reset(std::string_view email) override {
    return kind_of<acc::AuthError, SignInError>(service_->send_password_reset(email));
  }
  std::optional<SignInError> start_link() override { return kind_of<acc::AuthError, SignInError>(service_->start_link()); }
  std::optional<SignInError> confirm_link() override {
    return kind_of<acc::AuthError, SignInError>(service_->confirm_link());
  }
  std::optional<LinkError> approve_code(std::string_view code) override {
    return kind_of<acc::LinkError, LinkError>(service_->approve_code(code));
  }
  std::optional<bool> test_approve(std::string_view email) override {
    return test_approve_ ? test_approve_(email) : std::nullopt;
  }
  std::optional<LinkError> sign_out_others() override {
    return kind_of<acc::LinkError, LinkError>(service_->sign_out_others());
  }

 private:
  std::unique_ptr<acc::AccountService> service_;
  std::function<std::optional<bool>(std::string_view)> test_approve_;
};

struct Backends {
  std::shared_ptr<const acc::AuthBackend> auth;
  std::shared_ptr<const acc::LinkBackend> links;
};

// Each backend object gets its own copy of the configuration and its own client.
Backends firebase_backends(const FirebaseConfig& config) {
  const bool emulator = config.emulator.has_value();
  auto backend = [&] {
    return std::make_shared<acc::FirebaseBackend>(config, std::make_unique<platform::web_request::DesktopHttpClient>(emulator));
  };
  return {backend(), backend()};
}

}  // namespace

DesktopAccount::DesktopAccount(std::optional<FirebaseConfig> firebase, std::shared_ptr<acc::Clock> clock)
    : firebase_(std::move(firebase)),
      clock_(std::move(clock))
#ifdef LUMARO_FAKE_ACCOUNT
      ,
      fake_links_(std::make_shared<acc::FakeLinkBackend>(FAKE_CODE_LIFETIME, clock_))
#endif
{
}

std::shared_ptr<desktop::AccountService> DesktopAccount::service() {
  std::lock_guard lock(mutex_);
  return service_;
}

#ifdef LUMARO_FAKE_ACCOUNT
std::shared_ptr<acc::FakeBackend> DesktopAccount::fake_auth() {
  std::lock_guard lock(mutex_);
  return fake_auth_;
}
#endif

void DesktopAccount::start(const AccountStartContext& context) {
  if (service()) return;
  acc::AccountSetup setup;
  if (context.keyring) setup.host_key = context.keyring->public_key().bytes();
  std::function<std::optional<bool>(std::string_view)> test_approve;
  if (firebase_) {
    auto backends = firebase_backends(*firebase_);
    setup.auth = std::move(backends.auth);
    setup.links = std::move(backends.links);
  } else {
#ifdef LUMARO_FAKE_ACCOUNT
    auto fake = std::make_shared<acc::FakeBackend>(FAKE_LINK_DELAY, clock_);
    {
      std::lock_guard lock(mutex_);
      if (!fake_auth_) fake_auth_ = fake;
    }
    setup.auth = fake;
    setup.links = fake_links_;
    test_approve = [links = fake_links_](std::string_view email) -> std::optional<bool> { return links->test_approve(email); };
#else
    auto backends = acc::not_configured_backends();
    setup.auth = std::move(backends.auth);
    setup.links = std::move(backends.links);
#endif
  }
  setup.store = account_store(context.store_path.parent_path());
  setup.log = context.log;
  setup.link_wait = LINK_WAIT;
  setup.poll_interval = POLL_INTERVAL;
  setup.clock = clock_;

  auto service = acc::AccountService::start(std::move(setup));
  // The "lm-account" emitter; a failed emit is dropped, the next publish sends a whole view.
  service->subscribe([shared = std::weak_ptr(service->shared()), emit = context.emit_account] {
    if (auto live = shared.lock(); live && emit) emit(account_view(live->snapshot()));
  });
  auto started = std::make_shared<StartedAccount>(std::move(service), std::move(test_approve));
  {
    std::lock_guard lock(mutex_);
    if (service_) return;  // a start in the meantime won; ours stops as it goes
    service_ = started;
  }
  if (context.emit_account) context.emit_account(account_view(started->inner().snapshot()));
}

std::optional<FirebaseConfig> configured_firebase(std::optional<FirebaseConfig> build_config,
                                                  std::optional<acc::EmulatorPorts> emulator) {
  if (build_config) build_config->emulator = emulator;
  return build_config;
}

std::optional<FirebaseConfig> firebase_config_of(std::string_view api_key, std::string_view project_id,
                                                 std::string_view region, std::string_view continue_url) {
  if (api_key.empty() || project_id.empty() || region.empty() || continue_url.empty()) return std::nullopt;
  return FirebaseConfig{std::string(api_key), std::string(project_id), std::string(region), std::string(continue_url),
                        std::nullopt};
}

std::optional<FirebaseConfig> build_firebase_config() {
  return firebase_config_of(LUMARO_FIREBASE_API_KEY, LUMARO_FIREBASE_PROJECT_ID, LUMARO_FIREBASE_REGION,
                            LUMARO_FIREBASE_CONTINUE_URL);
}

std::shared_ptr<DesktopAccount> account_config() {
  return std::make_shared<DesktopAccount>(configured_firebase(build_firebase_config(), acc::emulator_ports_from_env()));
}

std::shared_ptr<desktop::DesktopAccount> desktop_account(const AccountInputs&) { return account_config(); }

std::shared_ptr<acc::AccountStore> account_store(const std::filesystem::path& data_folder) {
  return std::make_shared<platform::protected_data::DpapiFileStore>(data_folder / "account.bin",
                                                                     platform::protected_data::ACCOUNT_ENTROPY_LABEL);
}

std::string account_view(const acc::AccountSnapshot& snapshot) {
  auto word = [](const std::optional<std::string_view>& w) {
    return w ? base::JsonValue(*w) : base::JsonValue(nullptr);
  };
  base::JsonValue link;
  if (snapshot.link) {
    link = base::JsonValue::object(
        {{"code", snapshot.link->code}, {"qr", snapshot.link->qr}, {"expiresAtMs", snapshot.link->expires_at_ms}});
  }
  std::string text;
  text.reserve(128);
  base::append_json(text, base::JsonValue::object({{"backend", snapshot.backend},
                                                   {"status", snapshot.status},
                                                   {"email", base::JsonValue::text_or_null(snapshot.email)},
                                                   {"error", word(snapshot.error)},
                                                   {"notice", word(snapshot.notice)},
                                                   {"link", std::move(link)}}));
  return text;
}

}  // namespace lumaro::desktop::account
