// The objects of the simulated graphics layer, shared by its source files.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "lumaro/platform/graphics.h"
#include "lumaro/platform/graphics_sim.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::platform::graphics::sim {

// What a device and everything made on it share: the computer, the adapter, and the device lock.
struct DeviceCore {
  // Shared ownership keeps the computer alive while any object of the device still exists, even
  // after the creator has let go of it.
  std::shared_ptr<platform::sim::SimComputer> computer;
  platform::sim::AdapterId adapter = 0;
  std::uint64_t epoch = 0;  // the adapter's removal epoch when the device was made
  std::uint32_t feature_level = 0;
  // Recursive, so a thread that already holds it may take it again when one locked call uses
  // another.
  std::recursive_mutex lock;
  // Atomic, so it can be read and set without holding the lock.
  std::atomic<bool> multithread_protected{false};

  // Compares the epoch stored at creation with the adapter's present one. A device made at epoch 0
  // counts as removed once the adapter is at 1 and does not recover; a device made after that
  // stores 1 and works.
  bool removed() const { return computer->removal_epoch(adapter) != epoch; }
  win32::HResult removed_reason() const;
  // Counts a context call the device dropped because it was invalid.
  void dropped(const char* why) const;
};

// Bytes per pixel of a format this layer supports (0: not supported).
std::uint32_t format_bytes(std::uint32_t format);
// Texel at `p` as r, g, b, a in 0..1.
Float4 decode_texel(std::uint32_t format, const std::uint8_t* p);
// Writes `c` (clamped, rounded to nearest even) at `p`.
void encode_texel(std::uint32_t format, const Float4& c, std::uint8_t* p);

// shared_from_this requires that a shared_ptr owns the object, so make textures with make_shared
// and not on the stack or as plain members.
class SimTexture final : public D3dTexture2D, public std::enable_shared_from_this<SimTexture> {
 public:
  SimTexture(std::shared_ptr<DeviceCore> core, const Texture2DDesc& desc, std::uint64_t reserved);
  ~SimTexture() override;

  ComResult<D3dTexture2D> query_texture2d() override;
  // Returns a copy, so a caller that changes it does not touch the texture.
  Texture2DDesc get_desc() const override { return desc_; }

  const std::shared_ptr<DeviceCore>& core() const { return core_; }
  // Distance in bytes between the starts of two rows. Code that walks the texels should step by
  // this, not by a width it worked out itself.
  std::uint32_t row_pitch() const { return row_pitch_; }
  // `y` is widened before the multiplication, since a 32-bit product can wrap: 65536 rows of 65536
  // bytes would give offset 0. There is no range check, so `y` must be below the height.
  std::uint8_t* row(std::uint32_t y) { return data_.data() + std::size_t{y} * row_pitch_; }
  const std::uint8_t* row(std::uint32_t y) const { return data_.data() + std::size_t{y} * row_pitch_; }
  // Gives write access to the vector itself. Resizing it would invalidate pointers obtained from
  // row().
  std::vector<std::uint8_t>& data() { return data_; }

 private:
  // Held by share, so a texture stays usable as an object after its SimDevice is gone. The same
  // pointer in two objects means that they belong to the same device.
  std::shared_ptr<DeviceCore> core_;
  Texture2DDesc desc_;
  std::uint32_t row_pitch_;
  std::uint64_t reserved_;
  std::vector<std::uint8_t> data_;
};

class SimBuffer final : public D3dBuffer {
 public:
  SimBuffer(std::shared_ptr<DeviceCore> core, const BufferDesc& desc, std::uint64_t reserved);
  ~SimBuffer() override;

  // Buffers and textures share the D3dResource base. This refusal is how a caller holding only the
  // base learns that a buffer is no texture.
  ComResult<D3dTexture2D> query_texture2d() override { return std::unexpected(win32::E_NOINTERFACE); }
  BufferDesc get_desc() const override { return desc_; }
  const std::shared_ptr<DeviceCore>& core() const { return core_; }
  std::vector<std::uint8_t>& data() { return data_; }

 private:
  std::shared_ptr<DeviceCore> core_;
  BufferDesc desc_;
  std::uint64_t reserved_;
  std::vector<std::uint8_t> data_;
};

// Shares the texture rather than copying it: what is drawn or cleared through the view changes the
// texture's own bytes, and the texture lives at least as long as the view. There is no field for a
// format or subresource, so the view stands for the whole texture.
class SimRenderTargetView final : public D3dRenderTargetView {
 public:
  explicit SimRenderTargetView(std::shared_ptr<SimTexture> texture) : texture_(std::move(texture)) {}
  ComPtr<D3dResource> get_resource() const override { return texture_; }
  const std::shared_ptr<SimTexture>& texture() const { return texture_; }

 private:
  std::shared_ptr<SimTexture> texture_;
};

// The reading counterpart of SimRenderTargetView. Both kinds of view can refer to one texture at
// the same time, and then they refer to the same bytes.
class SimShaderResourceView final : public D3dShaderResourceView {
 public:
  explicit SimShaderResourceView(std::shared_ptr<SimTexture> texture) : texture_(std::move(texture)) {}
  ComPtr<D3dResource> get_resource() const override { return texture_; }
  const std::shared_ptr<SimTexture>& texture() const { return texture_; }

 private:
  std::shared_ptr<SimTexture> texture_;
};

// Holds the program itself, not its registry key, so registering another program under the same
// names does not alter a shader that already exists.
class SimVertexShader final : public D3dVertexShader {
 public:
  explicit SimVertexShader(CpuVertexProgram program) : program(std::move(program)) {}
  CpuVertexProgram program;
};

// A type of its own, separate from SimVertexShader, so the signatures of vs_set_shader and
// ps_set_shader keep the stages apart.
class SimPixelShader final : public D3dPixelShader {
 public:
  explicit SimPixelShader(CpuPixelProgram program) : program(std::move(program)) {}
  CpuPixelProgram program;
};

// Calls that set state leave it in the fields below, and draw works from what is bound at that
// moment. There are no fields for the input layout, the hull, domain and geometry shaders, or the
// rasterizer, blend and depth states, so the context keeps no such objects for later draws.
class SimContext final : public D3dDeviceContext {
 public:
  explicit SimContext(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}

  ComResult<D3dMultithread> query_multithread() override;
  void copy_resource(const ComPtr<D3dResource>& dst, const ComPtr<D3dResource>& src) override;
  // A null `src_box` means the whole source. A region that does not fit either texture is dropped
  // as a whole and counted, not clipped: 8x8 texels placed at (3,3) of a 4x4 texture change
  // nothing.
  void copy_subresource_region(const ComPtr<D3dResource>& dst, std::uint32_t dst_subresource, std::uint32_t dst_x,
                               std::uint32_t dst_y, std::uint32_t dst_z, const ComPtr<D3dResource>& src,
                               std::uint32_t src_subresource, const Box* src_box) override;
  // `src_data` points at the first texel of the box, not of the texture, and `src_row_pitch` is
  // the step between rows in that memory. A null `dst_box` means the whole subresource.
  void update_subresource(const ComPtr<D3dResource>& dst, std::uint32_t dst_subresource, const Box* dst_box,
                          const void* src_data, std::uint32_t src_row_pitch, std::uint32_t src_depth_pitch) override;
  void clear_render_target_view(const ComPtr<D3dRenderTargetView>& view, const std::array<float, 4>& rgba) override;
  // Fails for a texture that was not created with the matching CPU access. After success the
  // pointer may be used until unmap, which must follow for the same resource and subresource.
  std::expected<MappedSubresource, win32::HResult> map(const ComPtr<D3dResource>& resource, std::uint32_t subresource,
                                                       D3dMap type, std::uint32_t flags) override;
  void unmap(const ComPtr<D3dResource>& resource, std::uint32_t subresource) override;
  // The mapped data reaches the caller by reference inside the callback, so whatever is needed
  // later has to be copied there.
  win32::HResult read_texture(const ComPtr<D3dResource>& texture,
                              const std::function<void(const MappedSubresource&)>& read) override;
  void ia_set_input_layout(const ComPtr<D3dInputLayout>& layout) override;
  void ia_set_primitive_topology(D3dPrimitiveTopology topology) override;
  void vs_set_shader(const ComPtr<D3dVertexShader>& shader) override;
  void hs_set_shader(const ComPtr<D3dHullShader>& shader) override;
  void ds_set_shader(const ComPtr<D3dDomainShader>& shader) override;
  void gs_set_shader(const ComPtr<D3dGeometryShader>& shader) override;
  void ps_set_shader(const ComPtr<D3dPixelShader>& shader) override;
  void ps_set_constant_buffers(std::uint32_t start_slot, std::span<const ComPtr<D3dBuffer>> buffers) override;
  void ps_set_shader_resources(std::uint32_t start_slot, std::span<const ComPtr<D3dShaderResourceView>> views) override;
  void rs_set_state(const ComPtr<D3dRasterizerState>& state) override;
  void rs_set_viewports(std::span<const Viewport> viewports) override;
  void om_set_blend_state(const ComPtr<D3dBlendState>& state, const std::array<float, 4>& factor,
                          std::uint32_t sample_mask) override;
  void om_set_depth_stencil_state(const ComPtr<D3dDepthStencilState>& state, std::uint32_t stencil_ref) override;
  void om_set_render_targets(std::span<const ComPtr<D3dRenderTargetView>> views,
                             const ComPtr<D3dDepthStencilView>& depth) override;
  void draw(std::uint32_t vertex_count, std::uint32_t start_vertex) override;
  void flush() override;

  const std::shared_ptr<DeviceCore>& core() const { return core_; }
  // What is bound (for tests): pixel-shader resources, render target.
  bool ps_resource_bound(std::uint32_t slot);
  bool render_target_bound();

  // Valid pixel-shader constant buffer slots are 0 to 13. The start slot plus the number of
  // buffers must not pass this, as it is the size of ps_cb_.
  static constexpr std::uint32_t CB_SLOTS = 14;
  // The same limit for ps_srv_: slots 0 to 15.
  static constexpr std::uint32_t SRV_SLOTS = 16;

 private:
  // A texture of this device, or null (the call is dropped).
  SimTexture* texture_of(const ComPtr<D3dResource>& resource, const char* call);

  std::shared_ptr<DeviceCore> core_;
  // Undefined until ia_set_primitive_topology is called, so a new context has no usable topology
  // to draw with.
  D3dPrimitiveTopology topology_ = D3dPrimitiveTopology::Undefined;
  std::shared_ptr<SimVertexShader> vs_;
  std::shared_ptr<SimPixelShader> ps_;
  // The bound objects are held by share: a caller may release its own pointer after binding, and
  // the object lives on until the slot gets something else.
  std::array<std::shared_ptr<SimBuffer>, CB_SLOTS> ps_cb_{};
  std::array<std::shared_ptr<SimShaderResourceView>, SRV_SLOTS> ps_srv_{};
  std::vector<Viewport> viewports_;
  std::shared_ptr<SimRenderTargetView> rtv_;
  // All bits set, so every sample is written until om_set_blend_state gives another mask.
  std::uint32_t sample_mask_ = 0xFFFFFFFF;
};

// The device owns its context, and the context holds the core but not the device. That keeps
// ownership free of a cycle, so both can be released; a back pointer from context to device would
// break this.
class SimDevice final : public D3dDevice, public std::enable_shared_from_this<SimDevice> {
 public:
  // The context is built from the member core_, since the parameter has been moved from by then.
  // This needs core_ to be declared before context_, because members are initialized in the order
  // of declaration.
  explicit SimDevice(std::shared_ptr<DeviceCore> core)
      : core_(std::move(core)), context_(std::make_shared<SimContext>(core_)) {}

  ComResult<D3dTexture2D> create_texture_2d(const Texture2DDesc& desc, const SubresourceData* initial) override;
  ComResult<D3dBuffer> create_buffer(const BufferDesc& desc, const SubresourceData* initial) override;
  ComResult<D3dRenderTargetView> create_render_target_view(const ComPtr<D3dResource>& resource) override;
  ComResult<D3dShaderResourceView> create_shader_resource_view(const ComPtr<D3dResource>& resource) override;
  // Takes bytecode in the form of encode_bytecode. Arbitrary bytes and code of the other stage
  // must be refused here, because the shader object no longer records where its program came from.
  ComResult<D3dVertexShader> create_vertex_shader(std::span<const std::uint8_t> bytecode) override;
  ComResult<D3dPixelShader> create_pixel_shader(std::span<const std::uint8_t> bytecode) override;
  // Returns the same context on every call, so all callers share one set of bindings.
  ComPtr<D3dDeviceContext> get_immediate_context() override { return context_; }
  win32::HResult get_device_removed_reason() override;
  ComResult<DxgiAdapter1> get_adapter() override;

  const std::shared_ptr<DeviceCore>& core() const { return core_; }

 private:
  std::shared_ptr<DeviceCore> core_;
  std::shared_ptr<SimContext> context_;
};

// Keeps just the computer and an id, with no stored description or outputs. Two SimAdapter objects
// with the same computer and id therefore stand for the same adapter.
class SimAdapter final : public DxgiAdapter1 {
 public:
  SimAdapter(std::shared_ptr<platform::sim::SimComputer> computer, platform::sim::AdapterId id)
      : computer_(std::move(computer)), id_(id) {}
  std::expected<AdapterDesc1, win32::HResult> get_desc1() override;
  ComResult<DxgiOutput> enum_outputs(std::uint32_t index) override;

  const std::shared_ptr<platform::sim::SimComputer>& computer() const { return computer_; }
  platform::sim::AdapterId id() const { return id_; }

 private:
  std::shared_ptr<platform::sim::SimComputer> computer_;
  platform::sim::AdapterId id_;
};

class SimOutput final : public DxgiOutput5, public std::enable_shared_from_this<SimOutput> {
 public:
  SimOutput(std::shared_ptr<platform::sim::SimComputer> computer, platform::sim::AdapterId adapter,
            platform::sim::MonitorId monitor, platform::sim::MonitorSpec spec)
      : computer_(std::move(computer)), adapter_(adapter), monitor_(monitor), last_spec_(std::move(spec)) {}

  std::expected<OutputDesc, win32::HResult> get_desc() override;
  ComResult<DxgiOutput1> query_output1() override;
  ComResult<DxgiOutput5> query_output5() override;
  ComResult<duplication::DxgiOutputDuplication> duplicate_output(const ComPtr<D3dDevice>& device) override;
  ComResult<duplication::DxgiOutputDuplication> duplicate_output1(const ComPtr<D3dDevice>& device, std::uint32_t flags,
                                                                  std::span<const std::uint32_t> formats) override;

  platform::sim::MonitorId monitor() const { return monitor_; }

 private:
  // `format` may be absent, since duplicate_output, unlike duplicate_output1, gets no list of
  // formats to choose from.
  ComResult<duplication::DxgiOutputDuplication> duplicate(const ComPtr<D3dDevice>& device,
                                                          std::optional<std::uint32_t> format);

  std::shared_ptr<platform::sim::SimComputer> computer_;
  platform::sim::AdapterId adapter_;
  platform::sim::MonitorId monitor_;
  // Filled by the constructor, so the output has a description of its monitor from the start.
  platform::sim::MonitorSpec last_spec_;
};

// Looks up a registered CPU program (null when none).
CpuVertexProgram find_vertex_program(std::string_view source_name, std::string_view entry_point);
CpuPixelProgram find_pixel_program(std::string_view source_name, std::string_view entry_point);

// The bytecode this layer's compiler produces, and its reading.
struct SimBytecode {
  // False stands for a vertex shader; there is no third stage.
  bool pixel = false;
  // Together with `entry_point` this is the key under which the CPU program was registered.
  // Neither may contain a zero byte.
  std::string source_name;
  std::string entry_point;
};
std::vector<std::uint8_t> encode_bytecode(const SimBytecode& code);
// Returns nothing unless the input is exactly one complete record, so foreign, shortened or
// lengthened bytes are all refused.
std::optional<SimBytecode> decode_bytecode(std::span<const std::uint8_t> bytes);

}  // namespace lumaro::platform::graphics::sim
