// The desktop app's account machinery: DesktopAccount (the app's handle, made at set-up in every
// mode), the account start that the engine runs once with the host keyring, the account view
// sent to the page as "lm-account", and the store of account.bin.
//
// Backends: the identity service when the build holds its configuration (the build settings
// LUMARO_FIREBASE_API_KEY, _PROJECT_ID, _REGION and _CONTINUE_URL, empty unless a build supplies
// them: the product holds none), the fake backend in a development build (never in a release build: the target is not built
// there), otherwise the backend that answers "notConfigured". The service's slot is filled at
// most once; before that the page's commands find no service and answer "notConfigured", null
// or false.
//
// Threads: service() and start() from any thread; the "lm-account" emitter runs on the thread
// that published, under the service's publish lock, so events leave in publish order.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/account/account_service.h"
#include "lumaro/account/account_store.h"
#include "lumaro/account/firebase_config.h"
#include "lumaro/desktop/app_seams.h"

#ifdef LUMARO_FAKE_ACCOUNT
#include "lumaro/account/fake_backend.h"
#endif

namespace lumaro::desktop::account {

using lumaro::account::FirebaseConfig;

// Durations of the desktop app's service.
inline constexpr std::chrono::seconds LINK_WAIT{1800};
inline constexpr std::chrono::seconds POLL_INTERVAL{3};
inline constexpr std::chrono::seconds FAKE_LINK_DELAY{3};
inline constexpr std::chrono::seconds FAKE_CODE_LIFETIME{600};

// Whether this build has the fake backend (development builds only).
#ifdef LUMARO_FAKE_ACCOUNT
inline constexpr bool FAKE_BACKEND_BUILT = true;
#else
inline constexpr bool FAKE_BACKEND_BUILT = false;
#endif

class DesktopAccount final : public desktop::DesktopAccount {
 public:
  // The service's clock; none: the system's (tests give a fake).
  explicit DesktopAccount(std::optional<FirebaseConfig> firebase, std::shared_ptr<lumaro::account::Clock> clock = nullptr);

  std::shared_ptr<desktop::AccountService> service() override;
  // start_account: once; a second start finds the slot filled and does nothing.
  void start(const AccountStartContext& context) override;

  const std::optional<FirebaseConfig>& firebase() const { return firebase_; }
#ifdef LUMARO_FAKE_ACCOUNT
  // The development handle of the fake device-link backend (account_test_approve).
  const std::shared_ptr<lumaro::account::FakeLinkBackend>& fake_links() const { return fake_links_; }
  // The fake's sign-in backend once started (tests and development add test accounts to it).
  std::shared_ptr<lumaro::account::FakeBackend> fake_auth();
#endif

 private:
  const std::optional<FirebaseConfig> firebase_;
  const std::shared_ptr<lumaro::account::Clock> clock_;
#ifdef LUMARO_FAKE_ACCOUNT
  const std::shared_ptr<lumaro::account::FakeLinkBackend> fake_links_;
  std::shared_ptr<lumaro::account::FakeBackend> fake_auth_;
#endif
  std::mutex mutex_;
  std::shared_ptr<desktop::AccountService> service_;  // the one-time slot
};

// A configuration of the identity service from its four values; none unless every one is given.
std::optional<FirebaseConfig> firebase_config_of(std::string_view api_key, std::string_view project_id,
                                                 std::string_view region, std::string_view continue_url);
// The configuration this build holds (its LUMARO_FIREBASE_* settings): none in the product.
std::optional<FirebaseConfig> build_firebase_config();

// The build's identity-service configuration with KIVO_FIREBASE_EMULATOR applied: none without a
// build configuration, whatever the variable says.
std::optional<FirebaseConfig> configured_firebase(std::optional<FirebaseConfig> build_config,
                                                  std::optional<lumaro::account::EmulatorPorts> emulator);

// The app's DesktopAccount: the build's configuration with KIVO_FIREBASE_EMULATOR applied; in a development build it holds the
// fake device-link backend. The AppSeams factory.
std::shared_ptr<DesktopAccount> account_config();
std::shared_ptr<desktop::DesktopAccount> desktop_account(const AccountInputs& inputs);

// The store of account.bin in `data_folder`, sealed for this user with the account's label.
std::shared_ptr<lumaro::account::AccountStore> account_store(const std::filesystem::path& data_folder);

// The AccountView JSON text: {"backend","status","email","error","notice","link"} with
// "link" {"code","qr","expiresAtMs"} only in linkShown.
std::string account_view(const lumaro::account::AccountSnapshot& snapshot);

}  // namespace lumaro::desktop::account
