// SyntheticInjector: the Windows host's device injector. It owns one synthetic touch device with
// 10 contacts and one synthetic pen device (destroyed in that order when it is dropped), made on
// the desktop's pointer-input facility, and turns the input relay's touch frames and pen records
// into pointer records for it. Nothing is retried here: a failed call is returned as its text
// ("touch injection failed: ...", "pen injection failed: ..."), which the relay counts.
//
// create_synthetic_injector makes the devices and wraps them in a HandoverInjector on the host's
// InputHandover; synthetic_injector_factory is the relay's injector factory around it. A null
// facility is the simulated computer's (sim_pointer_input). Used from the owning relay's thread
// only.
#pragma once

#include <expected>
#include <memory>

#include "lumaro/base/error.h"
#include "lumaro/host_core/input_injector.h"
#include "lumaro/host_core/input_relay.h"
#include "lumaro/input/input_handover.h"
#include "lumaro/platform/pointer_input.h"

namespace lumaro::input {

inline constexpr std::uint32_t SYNTHETIC_TOUCH_CONTACTS = 10;

class SyntheticInjector final : public host_core::InputInjector {
 public:
  // "cannot create the synthetic touch device: {}" / "cannot create the synthetic pen device: {}"
  // with the platform's error; a failed pen device leaves no touch device behind.
  static std::expected<std::unique_ptr<SyntheticInjector>, base::TextError> create(
      std::shared_ptr<platform::pointer_input::PointerInputApi> devices = nullptr);

  ~SyntheticInjector() override;
  SyntheticInjector(const SyntheticInjector&) = delete;
  SyntheticInjector& operator=(const SyntheticInjector&) = delete;

  std::size_t max_touch_contacts() const override { return SYNTHETIC_TOUCH_CONTACTS; }
  // One record per contact, in order, in one call; the time is not used (the system stamps the
  // input). An empty frame is not injected.
  host_core::InjectResult inject_touch(std::uint64_t time_us,
                                       std::span<const host_core::ContactRecord> contacts) override;
  host_core::InjectResult inject_pen(const host_core::PenRecord& pen) override;

  platform::pointer_input::SyntheticPointerDevice touch_device() const { return touch_; }
  platform::pointer_input::SyntheticPointerDevice pen_device() const { return pen_; }

 private:
  SyntheticInjector(std::shared_ptr<platform::pointer_input::PointerInputApi> devices,
                    platform::pointer_input::SyntheticPointerDevice touch,
                    platform::pointer_input::SyntheticPointerDevice pen)
      : devices_(std::move(devices)), touch_(touch), pen_(pen) {}

  std::shared_ptr<platform::pointer_input::PointerInputApi> devices_;
  platform::pointer_input::SyntheticPointerDevice touch_;
  platform::pointer_input::SyntheticPointerDevice pen_;
};

// The pointer record of one contact (PT_TOUCH) and of one pen record (PT_PEN).
platform::pointer_input::PointerTypeInfo touch_pointer_info(const host_core::ContactRecord& contact);
platform::pointer_input::PointerTypeInfo pen_pointer_info(const host_core::PenRecord& pen);

// The devices of one session behind the host's handover.
std::expected<std::unique_ptr<host_core::InputInjector>, base::TextError> create_synthetic_injector(
    std::shared_ptr<InputHandover> handover, std::shared_ptr<platform::pointer_input::PointerInputApi> devices = nullptr);

// Calls create_synthetic_injector each time the relay needs a device injector.
host_core::InjectorFactory synthetic_injector_factory(
    std::shared_ptr<InputHandover> handover, std::shared_ptr<platform::pointer_input::PointerInputApi> devices = nullptr);

}  // namespace lumaro::input
