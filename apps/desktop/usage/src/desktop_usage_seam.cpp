#include <mutex>

#include "lumaro/desktop/desktop_usage.h"
#include "lumaro/host_app/ui_records.h"

namespace lumaro::desktop {
namespace {

namespace ua = usage_analytics;

class SeamUsage final : public desktop::UsageService {
 public:
  SeamUsage(SharedUsage service, std::shared_ptr<const web_request::HttpClient> client)
      : service_(std::move(service)), client_(std::move(client)) {}

  void start() override {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    if (!client_) {
      service_->log("usage: not configured in this build: nothing is sent");
      return;
    }
    thread_ = start_usage_thread(service_, client_);
  }
  void on_state(const host_app::AppState& state) override { usage_on_state(*service_, host_app::to_json_value(state)); }
  void set_sharing(bool on) override { set_usage_sharing(*service_, on); }
  void record_update_installed(std::string_view from_version) override {
    record_usage_event(*service_, ua::UpdateInstalled{std::string(from_version)});
  }

 private:
  SharedUsage service_;
  std::shared_ptr<const web_request::HttpClient> client_;
  std::mutex mutex_;
  bool started_ = false;
  std::optional<std::jthread> thread_;  // declared last: stopped and joined first
};

}  // namespace

std::shared_ptr<desktop::UsageService> desktop_usage(const UsageInputs& inputs) {
  const UsageHooks& hooks = inputs.hooks;
  ua::UsageSources sources{
      [facts = hooks.app_facts] {
        UsageAppFacts f = facts ? facts() : UsageAppFacts{};
        return ua::UsageAppInfo{ua::UsageSource::computer, f.app_version, ua::UsageOs::windows, f.os_version,
                                ua::BuildChannel::test};
      },
      hooks.clock_ms,
      [random = hooks.random]() -> std::optional<ua::UsageRandom> {
        if (!random) return std::nullopt;
        return random();
      },
      hooks.today,
      hooks.log,
  };
  auto config = inputs.demo || inputs.test_folder ? std::nullopt : ua::embedded_usage_config();
  auto service = load_usage(inputs.data_folder, inputs.machine_folder, std::move(config), inputs.share_usage_data,
                            std::move(sources));
  return std::make_shared<SeamUsage>(std::move(service), inputs.https_client);
}

}  // namespace lumaro::desktop
