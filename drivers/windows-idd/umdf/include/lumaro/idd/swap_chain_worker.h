// SwapChainWorker: drains one monitor's swap chain on its own thread, releasing every surface at
// once and reporting the frame finished, until it is stopped or the swap chain fails.
//
// Owns the swap chain (its thread deletes it on the way out), the device bundle (factory,
// adapter, Direct3D device and immediate context on the render adapter), the stop event and the
// thread. start() gives nothing when the bundle, the event or the thread cannot be made; the swap
// chain is then deleted. Destruction stops the thread (signal, wait without a time-out) and
// releases the bundle. The thread takes none of the driver's locks.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "lumaro/platform/graphics.h"
#include "lumaro/platform/iddcx.h"

namespace lumaro::idd {

class SwapChainWorker {
 public:
  using TraceFn = std::function<void(const platform::iddcx::TraceEvent&)>;

  static std::unique_ptr<SwapChainWorker> start(platform::iddcx::ClassExtension& cx,
                                                platform::iddcx::SwapChainObject swap_chain,
                                                std::shared_ptr<platform::iddcx::Event> new_frame,
                                                platform::win32::Luid render_adapter, TraceFn trace);
  ~SwapChainWorker();
  SwapChainWorker(const SwapChainWorker&) = delete;
  SwapChainWorker& operator=(const SwapChainWorker&) = delete;

 private:
  SwapChainWorker(platform::iddcx::ClassExtension& cx, platform::iddcx::SwapChainObject swap_chain,
                  std::shared_ptr<platform::iddcx::Event> new_frame, TraceFn trace);
  void routine();
  void drain();

  platform::iddcx::ClassExtension& cx_;
  platform::iddcx::SwapChainObject swap_chain_;
  std::shared_ptr<platform::iddcx::Event> new_frame_;
  TraceFn trace_;
  platform::win32::Luid luid_;
  platform::graphics::ComPtr<platform::graphics::DxgiFactory1> factory_;
  platform::graphics::ComPtr<platform::graphics::DxgiAdapter1> adapter_;
  platform::graphics::ComPtr<platform::graphics::D3dDevice> device_;
  platform::graphics::ComPtr<platform::graphics::D3dDeviceContext> context_;
  std::shared_ptr<platform::iddcx::Event> stop_;
  std::thread thread_;
};

}  // namespace lumaro::idd
