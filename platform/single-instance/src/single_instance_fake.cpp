#include "lumaro/platform/single_instance_fake.h"

namespace lumaro::platform::single_instance {

struct FakeSingleInstance::Owner {
  SecondStartHandler on_second;
};

namespace {

class FakeGuard final : public InstanceGuard {
 public:
  explicit FakeGuard(std::function<void()> release) : release_(std::move(release)) {}
  ~FakeGuard() override { release_(); }

 private:
  std::function<void()> release_;
};

}  // namespace

std::expected<InstanceClaim, SingleInstanceError> FakeSingleInstance::claim(const SecondStart& this_start,
                                                                            SecondStartHandler on_second) {
  std::shared_ptr<Owner> owner;
  {
    std::lock_guard lock(mutex_);
    if (failure_) {
      SingleInstanceError error{std::move(*failure_)};
      failure_.reset();
      return std::unexpected(std::move(error));
    }
    if (!owner_) {
      owner_ = std::make_shared<Owner>(Owner{std::move(on_second)});
      return InstanceClaim{std::make_unique<FakeGuard>([this, mine = owner_] {
        std::lock_guard lock(mutex_);
        if (owner_ == mine) owner_.reset();
      })};
    }
    owner = owner_;
    handed_over_.push_back(this_start);
  }
  if (owner->on_second) owner->on_second(this_start);
  return InstanceClaim{};
}

void FakeSingleInstance::fail_next(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<SecondStart> FakeSingleInstance::handed_over() const {
  std::lock_guard lock(mutex_);
  return handed_over_;
}

}  // namespace lumaro::platform::single_instance
