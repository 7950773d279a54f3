// The graphics facility: what the capture and encoding code needs of DXGI and Direct3D 11,
// shaped after their calls and failure points. Factories list adapters, adapters list outputs
// (monitors), devices on an adapter make textures, buffers, views and shaders, and a device's
// immediate context copies, updates, clears and draws.
//
// References: every object is held by std::shared_ptr (a COM reference); dropping the last one
// releases it. Failures are HRESULTs (HResult); a call that can succeed without handing out an
// object gives a null pointer, which callers check as the system's callers do. Context calls
// report nothing, as on the system: an invalid call is dropped, and a removed device ignores
// them until it is made again.
//
// Threads: factories, adapters, outputs and device creation calls may be used from any thread;
// an immediate context is serialised by its device lock (D3dMultithread) when multithread
// protection is on. Compiled shaders run through CPU programs registered under the shader
// source's name and entry point (register_cpu_shader), which carry the shaders' per-pixel rules.
//
// Implementation: lm_graphics_sim (textures in memory, adapters and outputs of the simulated
// computer, every failure injectable); lm_graphics_linux lists an X server's monitors in its
// place (graphics_linux.h).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/live_count.h"
#include "lumaro/platform/win32.h"

namespace lumaro::platform::duplication {
class DxgiOutputDuplication;  // lumaro/platform/duplication.h
}  // namespace lumaro::platform::duplication

namespace lumaro::platform::graphics {

template <class T>
using ComPtr = std::shared_ptr<T>;
template <class T>
using ComResult = std::expected<ComPtr<T>, win32::HResult>;

// ---- DXGI -------------------------------------------------------------------------------

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr std::uint32_t DXGI_ADAPTER_FLAG_SOFTWARE = 2;

struct AdapterDesc1 {
  std::array<char16_t, 128> description{};  // NUL-terminated unless it fills the field
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t sub_sys_id = 0;
  std::uint32_t revision = 0;
  std::uint64_t dedicated_video_memory = 0;
  std::uint64_t dedicated_system_memory = 0;
  std::uint64_t shared_system_memory = 0;
  win32::Luid adapter_luid;
  std::uint32_t flags = 0;
};

inline constexpr std::uint32_t DXGI_MODE_ROTATION_IDENTITY = 1;

struct OutputDesc {
  std::array<char16_t, 32> device_name{};  // the GDI name; NUL-terminated unless it fills the field
  Rect desktop_coordinates;
  bool attached_to_desktop = false;
  std::uint32_t rotation = DXGI_MODE_ROTATION_IDENTITY;
  std::uint64_t monitor = 0;  // the monitor's handle
};

class D3dDevice;
class DxgiOutput1;
class DxgiOutput5;

class DxgiOutput {
 public:
  virtual ~DxgiOutput() = default;
  virtual std::expected<OutputDesc, win32::HResult> get_desc() = 0;
  // QueryInterface for the newer output interfaces; E_NOINTERFACE when the system lacks them.
  virtual ComResult<DxgiOutput1> query_output1() = 0;
  virtual ComResult<DxgiOutput5> query_output5() = 0;
};

class DxgiOutput1 : public DxgiOutput {
 public:
  // Desktop duplication of this output for `device` (which must live on the output's adapter).
  virtual ComResult<duplication::DxgiOutputDuplication> duplicate_output(const ComPtr<D3dDevice>& device) = 0;
};

class DxgiOutput5 : public DxgiOutput1 {
 public:
  // Duplication that delivers the image in one of `formats` (DXGI_FORMAT values).
  virtual ComResult<duplication::DxgiOutputDuplication> duplicate_output1(const ComPtr<D3dDevice>& device,
                                                                          std::uint32_t flags,
                                                                          std::span<const std::uint32_t> formats) = 0;
};

class DxgiAdapter1 {
 public:
  virtual ~DxgiAdapter1() = default;
  virtual std::expected<AdapterDesc1, win32::HResult> get_desc1() = 0;
  // Output `index`; DXGI_ERROR_NOT_FOUND past the last one.
  virtual ComResult<DxgiOutput> enum_outputs(std::uint32_t index) = 0;
};

class DxgiFactory1 {
 public:
  virtual ~DxgiFactory1() = default;
  // Adapter `index`; DXGI_ERROR_NOT_FOUND past the last one.
  virtual ComResult<DxgiAdapter1> enum_adapters1(std::uint32_t index) = 0;
};

// CreateDXGIFactory1: a factory that sees the adapters as they are now.
ComResult<DxgiFactory1> create_dxgi_factory1();

// ---- Direct3D 11 resources ----------------------------------------------------------------

namespace dxgi_format {
inline constexpr std::uint32_t UNKNOWN = 0;
inline constexpr std::uint32_t R16G16B16A16_FLOAT = 10;
inline constexpr std::uint32_t R10G10B10A2_UNORM = 24;
inline constexpr std::uint32_t R8G8B8A8_UNORM = 28;
inline constexpr std::uint32_t B8G8R8A8_UNORM = 87;
inline constexpr std::uint32_t B8G8R8X8_UNORM = 88;
inline constexpr std::uint32_t NV12 = 103;
}  // namespace dxgi_format

enum class D3dUsage : std::uint32_t { Default = 0, Immutable = 1, Dynamic = 2, Staging = 3 };

inline constexpr std::uint32_t D3D11_BIND_VERTEX_BUFFER = 0x1;
inline constexpr std::uint32_t D3D11_BIND_INDEX_BUFFER = 0x2;
inline constexpr std::uint32_t D3D11_BIND_CONSTANT_BUFFER = 0x4;
inline constexpr std::uint32_t D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr std::uint32_t D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr std::uint32_t D3D11_BIND_UNORDERED_ACCESS = 0x80;
inline constexpr std::uint32_t D3D11_CPU_ACCESS_WRITE = 0x10000;
inline constexpr std::uint32_t D3D11_CPU_ACCESS_READ = 0x20000;
inline constexpr std::uint32_t D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION = 16384;

struct Texture2DDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;
  std::uint32_t array_size = 1;
  std::uint32_t format = dxgi_format::B8G8R8A8_UNORM;
  std::uint32_t sample_count = 1;
  std::uint32_t sample_quality = 0;
  D3dUsage usage = D3dUsage::Default;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;
  bool operator==(const Texture2DDesc&) const = default;
};

struct BufferDesc {
  std::uint32_t byte_width = 0;
  D3dUsage usage = D3dUsage::Default;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;
  std::uint32_t structure_byte_stride = 0;
};

struct SubresourceData {
  const void* sys_mem = nullptr;
  std::uint32_t sys_mem_pitch = 0;
  std::uint32_t sys_mem_slice_pitch = 0;
};

struct Box {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t front = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint32_t back = 1;
};

class D3dTexture2D;

// Any resource (IDXGIResource / ID3D11Resource).
class D3dResource {
 public:
  virtual ~D3dResource() = default;
  // QueryInterface for ID3D11Texture2D.
  virtual ComResult<D3dTexture2D> query_texture2d() = 0;
};

class D3dTexture2D : public D3dResource {
 public:
  virtual Texture2DDesc get_desc() const = 0;

 private:
  base::LiveCount<D3dTexture2D> live_;
};

class D3dBuffer : public D3dResource {
 public:
  virtual BufferDesc get_desc() const = 0;
};

class D3dRenderTargetView {
 public:
  virtual ~D3dRenderTargetView() = default;
  virtual ComPtr<D3dResource> get_resource() const = 0;
};

class D3dShaderResourceView {
 public:
  virtual ~D3dShaderResourceView() = default;
  virtual ComPtr<D3dResource> get_resource() const = 0;
};

class D3dVertexShader {
 public:
  virtual ~D3dVertexShader() = default;
};

class D3dPixelShader {
 public:
  virtual ~D3dPixelShader() = default;
};

// Pipeline objects this code base never creates; the calls that take them accept none.
class D3dInputLayout;
class D3dHullShader;
class D3dDomainShader;
class D3dGeometryShader;
class D3dRasterizerState;
class D3dBlendState;
class D3dDepthStencilState;
class D3dDepthStencilView;

enum class D3dPrimitiveTopology : std::uint32_t { Undefined = 0, PointList = 1, LineList = 2, TriangleList = 4 };

struct Viewport {
  float top_left_x = 0;
  float top_left_y = 0;
  float width = 0;
  float height = 0;
  float min_depth = 0;
  float max_depth = 1;
};

enum class D3dMap : std::uint32_t { Read = 1, Write = 2, ReadWrite = 3, WriteDiscard = 4 };

struct MappedSubresource {
  void* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::uint32_t depth_pitch = 0;
};

// ID3D11Multithread: the device lock.
class D3dMultithread {
 public:
  virtual ~D3dMultithread() = default;
  virtual void enter() = 0;
  virtual void leave() = 0;
  // Returns the previous setting.
  virtual bool set_multithread_protected(bool on) = 0;
  virtual bool get_multithread_protected() = 0;
};

class D3dDeviceContext {
 public:
  virtual ~D3dDeviceContext() = default;
  // QueryInterface for ID3D11Multithread.
  virtual ComResult<D3dMultithread> query_multithread() = 0;

  virtual void copy_resource(const ComPtr<D3dResource>& dst, const ComPtr<D3dResource>& src) = 0;
  virtual void copy_subresource_region(const ComPtr<D3dResource>& dst, std::uint32_t dst_subresource,
                                       std::uint32_t dst_x, std::uint32_t dst_y, std::uint32_t dst_z,
                                       const ComPtr<D3dResource>& src, std::uint32_t src_subresource,
                                       const Box* src_box) = 0;
  virtual void update_subresource(const ComPtr<D3dResource>& dst, std::uint32_t dst_subresource,
                                  const Box* dst_box, const void* src_data, std::uint32_t src_row_pitch,
                                  std::uint32_t src_depth_pitch) = 0;
  virtual void clear_render_target_view(const ComPtr<D3dRenderTargetView>& view, const std::array<float, 4>& rgba) = 0;
  virtual std::expected<MappedSubresource, win32::HResult> map(const ComPtr<D3dResource>& resource,
                                                               std::uint32_t subresource, D3dMap type,
                                                               std::uint32_t flags) = 0;
  virtual void unmap(const ComPtr<D3dResource>& resource, std::uint32_t subresource) = 0;
  // The device's own read of a texture's pixels, as a shader or the video processor reads them:
  // `read` gets the pixels in place (no copy) while the context is held. E_NOTIMPL when this
  // layer's textures cannot be read so; E_INVALIDARG for a texture of another device.
  virtual win32::HResult read_texture(const ComPtr<D3dResource>& texture,
                                      const std::function<void(const MappedSubresource&)>& read) {
    (void)texture;
    (void)read;
    return win32::E_NOTIMPL;
  }

  virtual void ia_set_input_layout(const ComPtr<D3dInputLayout>& layout) = 0;
  virtual void ia_set_primitive_topology(D3dPrimitiveTopology topology) = 0;
  virtual void vs_set_shader(const ComPtr<D3dVertexShader>& shader) = 0;
  virtual void hs_set_shader(const ComPtr<D3dHullShader>& shader) = 0;
  virtual void ds_set_shader(const ComPtr<D3dDomainShader>& shader) = 0;
  virtual void gs_set_shader(const ComPtr<D3dGeometryShader>& shader) = 0;
  virtual void ps_set_shader(const ComPtr<D3dPixelShader>& shader) = 0;
  virtual void ps_set_constant_buffers(std::uint32_t start_slot, std::span<const ComPtr<D3dBuffer>> buffers) = 0;
  virtual void ps_set_shader_resources(std::uint32_t start_slot,
                                       std::span<const ComPtr<D3dShaderResourceView>> views) = 0;
  virtual void rs_set_state(const ComPtr<D3dRasterizerState>& state) = 0;
  virtual void rs_set_viewports(std::span<const Viewport> viewports) = 0;
  virtual void om_set_blend_state(const ComPtr<D3dBlendState>& state, const std::array<float, 4>& factor,
                                  std::uint32_t sample_mask) = 0;
  virtual void om_set_depth_stencil_state(const ComPtr<D3dDepthStencilState>& state, std::uint32_t stencil_ref) = 0;
  virtual void om_set_render_targets(std::span<const ComPtr<D3dRenderTargetView>> views,
                                     const ComPtr<D3dDepthStencilView>& depth) = 0;
  virtual void draw(std::uint32_t vertex_count, std::uint32_t start_vertex) = 0;
  virtual void flush() = 0;
};

class DxgiAdapter1;

class D3dDevice {
 public:
  virtual ~D3dDevice() = default;
  virtual ComResult<D3dTexture2D> create_texture_2d(const Texture2DDesc& desc, const SubresourceData* initial) = 0;
  virtual ComResult<D3dBuffer> create_buffer(const BufferDesc& desc, const SubresourceData* initial) = 0;
  // With no description: a view of the whole resource in its own format.
  virtual ComResult<D3dRenderTargetView> create_render_target_view(const ComPtr<D3dResource>& resource) = 0;
  virtual ComResult<D3dShaderResourceView> create_shader_resource_view(const ComPtr<D3dResource>& resource) = 0;
  virtual ComResult<D3dVertexShader> create_vertex_shader(std::span<const std::uint8_t> bytecode) = 0;
  virtual ComResult<D3dPixelShader> create_pixel_shader(std::span<const std::uint8_t> bytecode) = 0;
  virtual ComPtr<D3dDeviceContext> get_immediate_context() = 0;
  // S_OK while the device works; the reason once it was removed.
  virtual win32::HResult get_device_removed_reason() = 0;
  // The adapter the device lives on (IDXGIDevice::GetAdapter).
  virtual ComResult<DxgiAdapter1> get_adapter() = 0;
};

inline constexpr std::uint32_t D3D_DRIVER_TYPE_UNKNOWN = 0;
inline constexpr std::uint32_t D3D_DRIVER_TYPE_HARDWARE = 1;
inline constexpr std::uint32_t D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1;
inline constexpr std::uint32_t D3D11_CREATE_DEVICE_DEBUG = 0x2;
inline constexpr std::uint32_t D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr std::uint32_t D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;
inline constexpr std::uint32_t D3D_FEATURE_LEVEL_10_0 = 0xa000;
inline constexpr std::uint32_t D3D_FEATURE_LEVEL_10_1 = 0xa100;
inline constexpr std::uint32_t D3D_FEATURE_LEVEL_11_0 = 0xb000;
inline constexpr std::uint32_t D3D_FEATURE_LEVEL_11_1 = 0xb100;
inline constexpr std::uint32_t D3D11_SDK_VERSION = 7;

struct CreatedDevice {
  ComPtr<D3dDevice> device;          // may be null on success, as the system may leave it
  ComPtr<D3dDeviceContext> context;  // likewise
  std::uint32_t feature_level = 0;
};

// D3D11CreateDevice on `adapter`, asking for the device and its immediate context.
std::expected<CreatedDevice, win32::HResult> d3d11_create_device(const ComPtr<DxgiAdapter1>& adapter,
                                                                 std::uint32_t driver_type, std::uint32_t flags,
                                                                 std::span<const std::uint32_t> feature_levels,
                                                                 std::uint32_t sdk_version);

// ---- Shaders ------------------------------------------------------------------------------

inline constexpr std::uint32_t D3DCOMPILE_ENABLE_STRICTNESS = 0x800;
inline constexpr std::uint32_t D3DCOMPILE_OPTIMIZATION_LEVEL3 = 0x8000;

struct CompileOutput {
  win32::HResult hr = win32::S_OK;
  std::optional<std::vector<std::uint8_t>> bytecode;  // none when the compiler gave no code
  std::optional<std::vector<std::uint8_t>> errors;    // the compiler's message blob, if any
};

// D3DCompile of `source` (named `source_name` in messages) with no macros and no include handler.
CompileOutput d3d_compile(std::string_view source, std::string_view source_name, std::string_view entry_point,
                          std::string_view target, std::uint32_t flags1, std::uint32_t flags2);

struct Float4 {
  float x = 0;
  float y = 0;
  float z = 0;
  float w = 0;
  bool operator==(const Float4&) const = default;
};

// What a pixel program may read: textures bound as shader resources (Texture2D.Load with integer
// coordinates: channels in r, g, b, a order; zero outside the texture or for an empty slot) and
// the bytes of bound constant buffers.
class ShaderInputs {
 public:
  virtual ~ShaderInputs() = default;
  virtual Float4 load(std::uint32_t slot, std::int32_t x, std::int32_t y) const = 0;
  virtual std::span<const std::uint8_t> constants(std::uint32_t slot) const = 0;
};

// The CPU programs a compiled shader runs: a vertex program gives the clip-space position of a
// vertex number; a pixel program gives the colour of the pixel at `position` (SV_Position: the
// pixel's centre in render-target coordinates).
using CpuVertexProgram = std::function<Float4(std::uint32_t vertex_id)>;
using CpuPixelProgram = std::function<Float4(const Float4& position, const ShaderInputs& inputs)>;

// Registers the CPU program of `entry_point` in the shader source named `source_name`; compiling
// that entry point yields code that runs it. Registering again replaces the program.
void register_cpu_shader(std::string_view source_name, std::string_view entry_point, CpuVertexProgram program);
void register_cpu_shader(std::string_view source_name, std::string_view entry_point, CpuPixelProgram program);

}  // namespace lumaro::platform::graphics
