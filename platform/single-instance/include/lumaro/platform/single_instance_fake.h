// An in-process single-instance guard for tests: the first claim of a FakeSingleInstance owns
// it until its guard is dropped; later claims call the owner's handler at once, on the calling
// thread, and are handed over. `fail_next` makes the next claim fail with the text given.
// Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "lumaro/platform/single_instance.h"

namespace lumaro::platform::single_instance {

class FakeSingleInstance final : public SingleInstance {
 public:
  std::expected<InstanceClaim, SingleInstanceError> claim(const SecondStart& this_start,
                                                          SecondStartHandler on_second) override;
  void fail_next(std::string text);
  // Every start handed over so far, in order.
  std::vector<SecondStart> handed_over() const;

 private:
  struct Owner;
  mutable std::mutex mutex_;
  std::shared_ptr<Owner> owner_;
  std::optional<std::string> failure_;
  std::vector<SecondStart> handed_over_;
};

}  // namespace lumaro::platform::single_instance
