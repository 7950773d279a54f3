/*
 * Runs a thread that takes each frame of one swap chain and hands it straight back, discarding the
 * picture. start builds a Direct3D device on the given adapter, then the stop event and the
 * thread; if a step fails it deletes the swap chain itself and returns null. Once the thread runs,
 * routine deletes the swap chain after drain ends, for whatever reason. The destructor sets the
 * stop event and joins before releasing the device the thread uses.
 */
#include "lumaro/idd/swap_chain_worker.h"

#include <chrono>
#include <utility>

namespace lumaro::idd {

namespace cx = platform::iddcx;
using platform::win32::HResult;

namespace {

// Upper bound on one wait for a new frame; after it drain asks for a buffer again even if no event
// was set.
constexpr auto kFrameWait = std::chrono::milliseconds(16);

// EnumAdapterByLuid over the factory's adapters.
platform::graphics::ComResult<platform::graphics::DxgiAdapter1> adapter_by_luid(
    platform::graphics::DxgiFactory1& factory, platform::win32::Luid luid) {
  for (std::uint32_t i = 0;; ++i) {
    auto adapter = factory.enum_adapters1(i);
    if (!adapter) return std::unexpected(adapter.error());
    // Success with a null adapter marks the end of the list, so the loop ends here when no LUID
    // matched.
    if (!*adapter) return std::unexpected(platform::win32::DXGI_ERROR_NOT_FOUND);
    auto desc = (*adapter)->get_desc1();
    if (desc && desc->adapter_luid == luid) return adapter;
  }
}

}  // namespace

SwapChainWorker::SwapChainWorker(cx::ClassExtension& cx, cx::SwapChainObject swap_chain,
                                 std::shared_ptr<cx::Event> new_frame, TraceFn trace)
    : cx_(cx), swap_chain_(swap_chain), new_frame_(std::move(new_frame)), trace_(std::move(trace)) {}

std::unique_ptr<SwapChainWorker> SwapChainWorker::start(cx::ClassExtension& cx, cx::SwapChainObject swap_chain,
                                                        std::shared_ptr<cx::Event> new_frame,
                                                        platform::win32::Luid render_adapter, TraceFn trace) {
  std::unique_ptr<SwapChainWorker> worker(new SwapChainWorker(cx, swap_chain, std::move(new_frame), std::move(trace)));
  worker->luid_ = render_adapter;

  auto factory = platform::graphics::create_dxgi_factory1();
  if (factory && *factory) {
    worker->factory_ = *factory;
    auto adapter = adapter_by_luid(*worker->factory_, render_adapter);
    if (adapter) {
      worker->adapter_ = *adapter;
      // The span has length zero, which leaves the choice of feature levels to Direct3D; the
      // element exists because an array cannot be empty.
      static constexpr std::uint32_t kNoLevels[1] = {0};
      auto created = platform::graphics::d3d11_create_device(
          worker->adapter_, platform::graphics::D3D_DRIVER_TYPE_UNKNOWN,
          platform::graphics::D3D11_CREATE_DEVICE_BGRA_SUPPORT, std::span<const std::uint32_t>(kNoLevels, 0),
          platform::graphics::D3D11_SDK_VERSION);
      if (created && created->device && created->context) {
        worker->device_ = created->device;
        worker->context_ = created->context;
      }
    }
  }
  // A failure of the factory, the adapter search or the device creation ends up here, since each
  // leaves device_ null.
  if (!worker->device_) {
    worker->swap_chain_ = nullptr;  // the bundle is released with the half-made worker
    worker.reset();
    cx.delete_swap_chain(swap_chain);
    return nullptr;
  }

  // The event must exist before the thread starts, because drain uses stop_ without a null check.
  auto stop = cx.create_event(false);
  if (stop) {
    worker->stop_ = *stop;
    auto thread = cx.create_thread([raw = worker.get()] { raw->routine(); });
    if (thread) worker->thread_ = std::move(*thread);
  }
  if (!worker->thread_.joinable()) {
    worker->swap_chain_ = nullptr;
    worker.reset();
    cx.delete_swap_chain(swap_chain);
    return nullptr;
  }
  return worker;
}

SwapChainWorker::~SwapChainWorker() {
  // stop_ is null if start gave up before creating the event.
  if (stop_) stop_->set();
  if (thread_.joinable()) thread_.join();
  stop_.reset();
  context_.reset();
  device_.reset();
  adapter_.reset();
  factory_.reset();
}

void SwapChainWorker::routine() {
  auto task = cx_.mmcss_join(u"Distribution");
  drain();
  cx_.delete_swap_chain(swap_chain_);
  swap_chain_ = nullptr;
  if (task) cx_.mmcss_revert(*task);
}

void SwapChainWorker::drain() {
  // The Direct3D device stands for its IDXGIDevice; the reference is dropped on every end.
  platform::graphics::ComPtr<platform::graphics::D3dDevice> dxgi_device = device_;
  if (!dxgi_device) return;
  if (platform::win32::failed(cx_.swap_chain_set_device(swap_chain_, dxgi_device))) return;
  if (stop_->wait(std::chrono::nanoseconds(0))) return;
  for (;;) {
    cx::AcquiredBuffer buffer{};
    const HResult hr = cx_.swap_chain_release_and_acquire_buffer(swap_chain_, buffer);
    if (hr == platform::win32::E_PENDING) {
      cx::Event* events[] = {stop_.get(), new_frame_.get()};
      auto woke = cx::Event::wait_any(events, kFrameWait);
      // Index 0 is the stop event; a new frame or a time-out falls through to the next acquire.
      if (woke && *woke == 0) return;
    } else if (platform::win32::failed(hr)) {
      trace_(cx::TraceEvent{"SwapChainEnded", {{"Result", hr}}, 5});
      return;
    } else {
      // The surface reference goes before the frame is reported finished, so none is held at the
      // next acquire.
      buffer.surface.reset();
      if (platform::win32::failed(cx_.swap_chain_finished_processing_frame(swap_chain_))) return;
    }
    // While frames keep coming the loop never reaches wait_any, so stop is polled here too.
    if (stop_->wait(std::chrono::nanoseconds(0))) return;
  }
}

}  // namespace lumaro::idd
