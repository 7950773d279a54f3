// What only the simulated graphics layer offers: factories over a given SimComputer, and a look
// into textures and devices for tests. The objects of lumaro/platform/graphics.h that this layer
// makes live on the computer they were made from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "lumaro/platform/graphics.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::graphics::sim {

// CreateDXGIFactory1 on `computer` (create_dxgi_factory1() uses SimComputer::current()).
ComResult<DxgiFactory1> create_sim_factory(std::shared_ptr<platform::sim::SimComputer> computer);

// What create_dxgi_factory1() hands out from now on, for a process whose desktop is not the
// simulated computer's (lm_graphics_linux's X server); null: SimComputer::current() again.
using FactorySource = std::function<ComResult<DxgiFactory1>()>;
void install_factory_source(FactorySource source);

// An adapter of another layer whose devices are simulated devices (textures in memory) on
// backing_adapter(), an adapter of a simulated computer: d3d11_create_device makes them there.
class BackedAdapter : public DxgiAdapter1 {
 public:
  virtual ComPtr<DxgiAdapter1> backing_adapter() const = 0;
};

// A copy of the texture's bytes (rows of width x bytes per pixel, no padding); empty for a
// texture of another layer.
std::vector<std::uint8_t> texture_bytes(const ComPtr<D3dTexture2D>& texture);
// The pixel at (x, y) of a 4-byte BGRA/RGBA texture as 0xAARRGGBB (0 outside).
std::uint32_t texture_pixel(const ComPtr<D3dTexture2D>& texture, std::uint32_t x, std::uint32_t y);
// Overwrites the texture's bytes (sizes must match); false otherwise.
bool write_texture_bytes(const ComPtr<D3dTexture2D>& texture, const std::vector<std::uint8_t>& bytes);

// The monitor behind a simulated output.
std::optional<platform::sim::MonitorId> output_monitor(const ComPtr<DxgiOutput>& output);
// The computer and adapter of a simulated device.
std::shared_ptr<platform::sim::SimComputer> device_computer(const ComPtr<D3dDevice>& device);
std::optional<platform::sim::AdapterId> device_adapter(const ComPtr<D3dDevice>& device);

// Whether pixel-shader resource `slot` / a render target is bound on a simulated context.
bool ps_resource_bound(const ComPtr<D3dDeviceContext>& context, std::uint32_t slot);
bool render_target_bound(const ComPtr<D3dDeviceContext>& context);

// The name under which invalid context calls that were dropped are counted
// (SimComputer::calls), and the name under which the last reason is recorded.
inline constexpr const char* DROPPED_CALL = "dropped context call";

}  // namespace lumaro::platform::graphics::sim
