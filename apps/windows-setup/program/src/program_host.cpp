#include "lumaro/windows_setup/program_host.h"

#include "lumaro/windows_setup/simulated_pc.h"

namespace lumaro::windows_setup {
namespace {

constexpr std::string_view no_layer = "this build has no Windows-shaped system layer";

// Stands in until the Windows-shaped layer is linked: its tables are a clean simulated
// computer (questions only, every change refused), it is never elevated and has no folder.
class StandInHost final : public SetupHost {
 public:
  SetupSystem& system() override { return pc_; }
  SetupTrust& trust() override { return trust_; }
  SetupResult<std::string> executable_path() override { return setup_failure(std::string(no_layer)); }
  bool is_elevated() override { return false; }
  SetupResult<std::string> full_path(std::string_view) override { return setup_failure(std::string(no_layer)); }
  SetupResult<std::uint64_t> create_mutex(std::string_view) override { return setup_failure(std::string(no_layer)); }
  MutexWait wait_mutex(std::uint64_t, std::uint32_t) override { return MutexWait::Failed; }
  void release_mutex(std::uint64_t) override {}
  void close_handle(std::uint64_t) override {}

 private:
  SimulatedPc pc_;
  SimulatedTrust trust_;
};

}  // namespace

std::unique_ptr<SetupHost> make_program_host() { return std::make_unique<StandInHost>(); }

UsageRoutine program_usage_routine() {
  return [](const UsageCommand&) -> SetupResult<void> { return {}; };
}

}  // namespace lumaro::windows_setup
