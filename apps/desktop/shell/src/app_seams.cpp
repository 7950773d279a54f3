#include "lumaro/desktop/app_seams.h"

#include <atomic>

namespace lumaro::desktop {
namespace {

void write(const base::LineSink& log, std::string_view line) {
  if (log) log(line);
}

class UnconfiguredUsage final : public UsageService {
 public:
  UnconfiguredUsage(bool share, base::LineSink log) : share_(share), log_(std::move(log)) {}
  void start() override { write(log_, "usage: not configured in this build: nothing is sent"); }
  void on_state(const host_app::AppState&) override {}
  void set_sharing(bool on) override {
    if (share_.exchange(on) == on) return;
    write(log_, on ? "usage: sharing anonymous usage data turned on" : "usage: sharing anonymous usage data turned off");
  }
  void record_update_installed(std::string_view) override {}

 private:
  std::atomic<bool> share_;
  base::LineSink log_;
};

class UnconfiguredCrashReporting final : public CrashReporting {
 public:
  explicit UnconfiguredCrashReporting(base::LineSink log) : log_(std::move(log)) {}
  void start(bool) override { write(log_, "crash reporting: off (not configured in this build)"); }
  void configure(bool) override {}
  void on_state(const base::JsonValue&) override {}

 private:
  base::LineSink log_;
};

class UnconfiguredAccount final : public DesktopAccount {
 public:
  std::shared_ptr<AccountService> service() override { return nullptr; }
  void start(const AccountStartContext&) override {}
};

}  // namespace

std::shared_ptr<UsageService> unconfigured_usage(const UsageInputs& inputs) {
  return std::make_shared<UnconfiguredUsage>(inputs.share_usage_data, inputs.hooks.log);
}

std::shared_ptr<CrashReporting> unconfigured_crash_reporting(const CrashInputs& inputs) {
  return std::make_shared<UnconfiguredCrashReporting>(inputs.hooks.log);
}

std::shared_ptr<DesktopAccount> unconfigured_account(const AccountInputs&) {
  return std::make_shared<UnconfiguredAccount>();
}

AppSeams unconfigured_app_seams() {
  AppSeams seams;
  seams.make_https_client = [] { return std::shared_ptr<web_request::HttpClient>(); };
  seams.make_usage = unconfigured_usage;
  seams.make_crash = unconfigured_crash_reporting;
  seams.make_account = unconfigured_account;
  return seams;
}

}  // namespace lumaro::desktop
