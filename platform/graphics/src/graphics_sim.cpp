// The simulated DXGI: factories, adapters, outputs and D3D11CreateDevice over the
// simulated computer.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "lumaro/platform/duplication.h"
#include "lumaro/platform/duplication_sim.h"
#include "sim_objects.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::sim;

namespace lumaro::platform::graphics {

namespace {

// Guards the callable held by factory_source(); both the reader and the writer of it take this
// lock.
std::mutex source_lock;
// The function-local static is built on first use, so a source can be installed even during static
// initialisation. The reference comes back without any locking, so the caller must hold
// source_lock for as long as it uses it.
sim::FactorySource& factory_source() {
  static sim::FactorySource source;
  return source;
}

}  // namespace

ComResult<DxgiFactory1> create_dxgi_factory1() {
  sim::FactorySource source;
  {
    // The source is copied under the lock but called after it is released. The mutex is not
    // recursive, so a source that itself called create_dxgi_factory1 or install_factory_source
    // would deadlock if the lock were still held.
    std::lock_guard lock(source_lock);
    source = factory_source();
  }
  if (source) return source();
  return platform::graphics::sim::create_sim_factory(platform::sim::SimComputer::current());
}

}  // namespace lumaro::platform::graphics

namespace lumaro::platform::graphics::sim {

// Replaces the previous source for later create_dxgi_factory1 calls. An empty source brings back
// the default, a factory over SimComputer::current().
void install_factory_source(FactorySource source) {
  std::lock_guard lock(source_lock);
  factory_source() = std::move(source);
}

namespace {

class SimFactory final : public DxgiFactory1 {
 public:
  SimFactory(std::shared_ptr<SimComputer> computer, std::size_t adapters)
      : computer_(std::move(computer)), adapters_(adapters) {}

  ComResult<DxgiAdapter1> enum_adapters1(std::uint32_t index) override {
    // A planned fault is taken before the index is checked, so it applies to an out-of-range index
    // too. A fault of S_OK means success with a null pointer, which lets callers be tested against
    // that case; other codes are returned as the error.
    if (auto fault = computer_->take_fault("EnumAdapters1")) {
      if (*fault == S_OK) return ComPtr<DxgiAdapter1>();
      return std::unexpected(*fault);
    }
    // With two adapters, indexes 0 and 1 succeed and 2 gives DXGI_ERROR_NOT_FOUND, the usual end
    // of a DXGI enumeration loop. The bound is the stored count, so a change in the computer's
    // adapters shows only in a new factory.
    if (index >= adapters_) return std::unexpected(DXGI_ERROR_NOT_FOUND);
    return std::make_shared<SimAdapter>(computer_, index);
  }

 private:
  std::shared_ptr<SimComputer> computer_;
  std::size_t adapters_;  // the factory's view of the adapters, taken when it was made
};

// Clears the whole field first so no old units remain after a shorter text. With N = 4, "ab" gives
// a, b, 0, 0, while "abcde" is cut to a, b, c, d with no closing zero.
template <std::size_t N>
void copy_units(std::array<char16_t, N>& field, std::u16string_view text) {
  field.fill(0);
  std::copy_n(text.begin(), std::min(N, text.size()), field.begin());
}

}  // namespace

ComResult<DxgiFactory1> create_sim_factory(std::shared_ptr<SimComputer> computer) {
  // Must come first, since the fault lookup below dereferences the computer.
  if (!computer) return std::unexpected(E_POINTER);
  if (auto fault = computer->take_fault("CreateDXGIFactory1")) {
    if (*fault == S_OK) return ComPtr<DxgiFactory1>();
    return std::unexpected(*fault);
  }
  const std::size_t adapters = computer->adapter_count();
  return std::make_shared<SimFactory>(std::move(computer), adapters);
}

std::expected<AdapterDesc1, HResult> SimAdapter::get_desc1() {
  // There is no pointer to null out here, so a fault of S_OK is used up and the call carries on as
  // normal.
  if (auto fault = computer_->take_fault("IDXGIAdapter1::GetDesc1"); fault && *fault != S_OK) {
    return std::unexpected(*fault);
  }
  // Looked up afresh on each call, because the adapter may have gone since it was enumerated.
  const auto spec = computer_->adapter(id_);
  if (!spec) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
  AdapterDesc1 desc;
  copy_units(desc.description, spec->description);
  desc.vendor_id = spec->vendor_id;
  desc.device_id = spec->device_id;
  desc.dedicated_video_memory = spec->memory_bytes;
  desc.adapter_luid = spec->luid;
  return desc;
}

ComResult<DxgiOutput> SimAdapter::enum_outputs(std::uint32_t index) {
  if (auto fault = computer_->take_fault("EnumOutputs")) {
    if (*fault == S_OK) return ComPtr<DxgiOutput>();
    return std::unexpected(*fault);
  }
  // The index counts within this adapter's monitors only; monitors[index] turns it into the
  // computer-wide monitor id that SimOutput keeps.
  const auto monitors = computer_->monitors_of(id_);
  if (index >= monitors.size()) return std::unexpected(DXGI_ERROR_NOT_FOUND);
  auto spec = computer_->monitor(monitors[index]);
  // The monitor can vanish between the two lookups, which is reported like an index past the end.
  if (!spec) return std::unexpected(DXGI_ERROR_NOT_FOUND);
  return std::make_shared<SimOutput>(computer_, id_, monitors[index], std::move(*spec));
}

std::expected<OutputDesc, HResult> SimOutput::get_desc() {
  if (auto fault = computer_->take_fault("IDXGIOutput::GetDesc"); fault && *fault != S_OK) {
    return std::unexpected(*fault);
  }
  OutputDesc desc;
  // A monitor that is still present refreshes last_spec_. Once it is gone, the name and rectangle
  // below come from the last spec seen, and only the attached flag changes.
  if (auto spec = computer_->monitor(monitor_)) {
    last_spec_ = std::move(*spec);
    desc.attached_to_desktop = last_spec_.attached;
  } else {
    desc.attached_to_desktop = false;  // unplugged since it was listed
  }
  copy_units(desc.device_name, last_spec_.device_name);
  desc.desktop_coordinates = {last_spec_.rect.left, last_spec_.rect.top, last_spec_.rect.right, last_spec_.rect.bottom};
  // Builds a made-up monitor handle from the id: monitor 2 becomes 0x10002, and id 0 still gives a
  // non-zero value.
  desc.monitor = 0x10000 + monitor_;
  return desc;
}

ComResult<DxgiOutput1> SimOutput::query_output1() {
  if (auto fault = computer_->take_fault("QueryInterface(IDXGIOutput1)"); fault && *fault != S_OK) {
    return std::unexpected(*fault);
  }
  // The same object is handed out under the wider interface, sharing ownership. shared_from_this
  // needs the output to be owned by a shared_ptr already, as enum_outputs arranges.
  return std::static_pointer_cast<DxgiOutput1>(shared_from_this());
}

ComResult<DxgiOutput5> SimOutput::query_output5() {
  if (auto fault = computer_->take_fault("QueryInterface(IDXGIOutput5)"); fault && *fault != S_OK) {
    return std::unexpected(*fault);
  }
  const auto spec = computer_->adapter(adapter_);
  // Support is a property of the adapter, not the monitor; an adapter that has gone also answers
  // E_NOINTERFACE.
  if (!spec || !spec->output5) return std::unexpected(E_NOINTERFACE);
  return std::static_pointer_cast<DxgiOutput5>(shared_from_this());
}

// Common tail of both duplicate calls. Without a format, the image takes the one in the ticket.
ComResult<duplication::DxgiOutputDuplication> SimOutput::duplicate(const ComPtr<D3dDevice>& device,
                                                                   std::optional<std::uint32_t> format) {
  auto* sim_device = dynamic_cast<SimDevice*>(device.get());
  // The device must belong to the same computer and adapter as this output. A null or foreign
  // device fails the cast and gets the same E_INVALIDARG.
  if (!sim_device || sim_device->core()->computer != computer_ || sim_device->core()->adapter != adapter_) {
    return std::unexpected(E_INVALIDARG);
  }
  if (sim_device->core()->removed()) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
  // Begun only after the device checks, so a rejected device never starts a duplication on the
  // computer.
  auto begun = computer_->begin_duplication(monitor_);
  if (begun.code != S_OK) return std::unexpected(begun.code);
  const std::uint32_t image_format = format ? *format : begun.ticket.format;
  return duplication::sim::make_sim_duplication(computer_, begun.ticket, device, image_format);
}

ComResult<duplication::DxgiOutputDuplication> SimOutput::duplicate_output(const ComPtr<D3dDevice>& device) {
  if (auto fault = computer_->take_fault("DuplicateOutput")) {
    if (*fault == S_OK) return ComPtr<duplication::DxgiOutputDuplication>();
    return std::unexpected(*fault);
  }
  return duplicate(device, std::nullopt);
}

ComResult<duplication::DxgiOutputDuplication> SimOutput::duplicate_output1(const ComPtr<D3dDevice>& device,
                                                                           std::uint32_t flags,
                                                                           std::span<const std::uint32_t> formats) {
  if (auto fault = computer_->take_fault("DuplicateOutput1")) {
    if (*fault == S_OK) return ComPtr<duplication::DxgiOutputDuplication>();
    return std::unexpected(*fault);
  }
  if (flags != 0 || formats.empty()) return std::unexpected(E_INVALIDARG);
  for (std::uint32_t f : formats) {
    if (f != dxgi_format::B8G8R8A8_UNORM && f != dxgi_format::R10G10B10A2_UNORM) return std::unexpected(E_INVALIDARG);
  }
  const auto spec = computer_->monitor(monitor_);
  std::uint32_t chosen = formats.front();
  // The monitor's own format wins if the caller listed it, wherever it stands; otherwise the first
  // listed is used. A 10-bit monitor with only B8G8R8A8_UNORM offered is thus duplicated as
  // B8G8R8A8_UNORM.
  if (spec && std::find(formats.begin(), formats.end(), spec->format) != formats.end()) chosen = spec->format;
  return duplicate(device, chosen);
}

}  // namespace lumaro::platform::graphics::sim

namespace lumaro::platform::graphics {

std::expected<CreatedDevice, HResult> d3d11_create_device(const ComPtr<DxgiAdapter1>& adapter, std::uint32_t driver_type,
                                                          std::uint32_t flags,
                                                          std::span<const std::uint32_t> feature_levels,
                                                          std::uint32_t sdk_version) {
  // Unwraps a backed adapter and starts again, before anything is recorded, so the call is logged
  // once, on the computer of the innermost adapter.
  if (auto* backed = dynamic_cast<sim::BackedAdapter*>(adapter.get())) {
    return d3d11_create_device(backed->backing_adapter(), driver_type, flags, feature_levels, sdk_version);
  }
  auto* sim_adapter = dynamic_cast<sim::SimAdapter*>(adapter.get());
  if (!sim_adapter) return std::unexpected(E_INVALIDARG);
  const auto& computer = sim_adapter->computer();
  std::string levels;
  for (std::uint32_t level : feature_levels) levels += fmt::format("{}0x{:X}", levels.empty() ? "" : ",", level);
  // Recorded ahead of the fault and argument checks, so failed attempts appear in the log too.
  computer->record("D3D11CreateDevice", fmt::format("driver_type={} flags=0x{:X} levels={} sdk={}", driver_type, flags,
                                                    levels, sdk_version));
  if (auto fault = computer->take_fault("D3D11CreateDevice")) {
    if (*fault == S_OK) return CreatedDevice{};
    return std::unexpected(*fault);
  }
  constexpr std::uint32_t KNOWN_FLAGS = D3D11_CREATE_DEVICE_SINGLETHREADED | D3D11_CREATE_DEVICE_DEBUG |
                                        D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT;
  // As in real D3D11, an explicit adapter requires the UNKNOWN driver type. The mask rejects a
  // call with any flag bit outside the four known ones.
  if (driver_type != D3D_DRIVER_TYPE_UNKNOWN || (flags & ~KNOWN_FLAGS) != 0 || sdk_version != D3D11_SDK_VERSION) {
    return std::unexpected(E_INVALIDARG);
  }
  // Debug is a known flag but still fails, with the code Windows gives when the debug layer is not
  // installed.
  if (flags & D3D11_CREATE_DEVICE_DEBUG) return std::unexpected(win32::DXGI_ERROR_SDK_COMPONENT_MISSING);
  const auto spec = computer->adapter(sim_adapter->id());
  if (!spec) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
  static constexpr std::uint32_t DEFAULT_LEVELS[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                     D3D_FEATURE_LEVEL_10_0};
  std::span<const std::uint32_t> wanted = feature_levels.empty() ? std::span<const std::uint32_t>(DEFAULT_LEVELS)
                                                                 : feature_levels;
  std::uint32_t chosen = 0;
  for (std::uint32_t level : wanted) {
    // Takes the first level the adapter can reach, in the caller's order, not the highest. For a
    // maximum of 0xB000, the list 0xB100, 0xB000, 0xA100 gives 0xB000. Zero is left to mean that
    // none fitted.
    if (level <= spec->max_feature_level) {
      chosen = level;
      break;
    }
  }
  if (chosen == 0) return std::unexpected(E_INVALIDARG);
  auto core = std::make_shared<sim::DeviceCore>();
  core->computer = computer;
  core->adapter = sim_adapter->id();
  core->epoch = computer->removal_epoch(sim_adapter->id());
  core->feature_level = chosen;
  auto device = std::make_shared<sim::SimDevice>(core);
  CreatedDevice created;
  // The context must be fetched before the next line moves the device pointer away and leaves it
  // null.
  created.context = device->get_immediate_context();
  created.device = std::move(device);
  created.feature_level = chosen;
  return created;
}

}  // namespace lumaro::platform::graphics
