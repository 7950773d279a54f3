// The simulated Direct3D 11 device: resources in memory and an immediate context that copies,
// updates, clears and rasterises triangles through the registered CPU shader programs.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "sim_objects.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::sim;

namespace lumaro::platform::graphics::sim {

namespace {

std::uint8_t unorm8(float f) {
  if (std::isnan(f)) return 0;
  f = std::clamp(f, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(std::nearbyint(f * 255.0f));
}

// The same conversion for a channel of any width: 0.5 becomes 512 of 1023, or 2 of 3. The result
// cannot exceed `max`, which lets encode_texel shift and OR the channels together without masking
// them.
std::uint32_t unorm_bits(float f, std::uint32_t max) {
  if (std::isnan(f)) return 0;
  f = std::clamp(f, 0.0f, 1.0f);
  return static_cast<std::uint32_t>(std::nearbyint(f * static_cast<float>(max)));
}

// Gives null for a null resource as well as for one of another type, so callers need only one
// test. The result shares ownership, which is how a view made from it keeps its texture alive.
template <class T>
std::shared_ptr<T> as(const ComPtr<D3dResource>& resource) {
  return std::dynamic_pointer_cast<T>(resource);
}

}  // namespace

// Meant to be asked once removed() is true. The fallback keeps a removed device from ever
// answering S_OK when the computer has no specific reason on record.
HResult DeviceCore::removed_reason() const {
  const HResult reason = computer->removal_reason(adapter);
  return reason == S_OK ? DXGI_ERROR_DEVICE_REMOVED : reason;
}

// Context calls return nothing, so this count and the recorded reason are the only trace an
// invalid call leaves. A call ignored because the device was removed returns before reaching this
// and is not counted here.
void DeviceCore::dropped(const char* why) const {
  computer->count_call(DROPPED_CALL);
  computer->record(DROPPED_CALL, why);
}

// Zero means the format is not supported, and create_texture_2d refuses such textures, so later
// code can divide rows into texels without checking again. The 4-byte buffers in encode_texel's
// callers rely on no format being larger than 4.
std::uint32_t format_bytes(std::uint32_t format) {
  switch (format) {
    case dxgi_format::B8G8R8A8_UNORM:
    case dxgi_format::B8G8R8X8_UNORM:
    case dxgi_format::R8G8B8A8_UNORM:
    case dxgi_format::R10G10B10A2_UNORM:
      return 4;
    default:
      return 0;
  }
}

// Channels come out in r, g, b, a order whatever their order in memory: the B8G8R8A8 bytes 0, 0,
// 255, 255 give red 1, green 0, blue 0, alpha 1. An unsupported format reads as all zeros.
Float4 decode_texel(std::uint32_t format, const std::uint8_t* p) {
  constexpr float k = 1.0f / 255.0f;
  switch (format) {
    case dxgi_format::B8G8R8A8_UNORM: return {p[2] * k, p[1] * k, p[0] * k, p[3] * k};
    // The fourth byte of this format carries no alpha, so it is ignored and the texel reads as
    // opaque.
    case dxgi_format::B8G8R8X8_UNORM: return {p[2] * k, p[1] * k, p[0] * k, 1.0f};
    case dxgi_format::R8G8B8A8_UNORM: return {p[0] * k, p[1] * k, p[2] * k, p[3] * k};
    case dxgi_format::R10G10B10A2_UNORM: {
      // Red sits in the lowest ten bits and alpha in the top two, so 0xC00003FF decodes to opaque
      // red. memcpy avoids an unaligned or aliased read of the bytes.
      std::uint32_t v = 0;
      std::memcpy(&v, p, 4);
      return {(v & 0x3FF) / 1023.0f, (v >> 10 & 0x3FF) / 1023.0f, (v >> 20 & 0x3FF) / 1023.0f, (v >> 30) / 3.0f};
    }
    default: return {};
  }
}

// The inverse of decode_texel, except that values are clamped to 0..1 and rounded first. `p` must
// have room for four bytes; an unsupported format leaves them untouched.
void encode_texel(std::uint32_t format, const Float4& c, std::uint8_t* p) {
  switch (format) {
    case dxgi_format::B8G8R8A8_UNORM:
      p[0] = unorm8(c.z);
      p[1] = unorm8(c.y);
      p[2] = unorm8(c.x);
      p[3] = unorm8(c.w);
      break;
    case dxgi_format::B8G8R8X8_UNORM:
      p[0] = unorm8(c.z);
      p[1] = unorm8(c.y);
      p[2] = unorm8(c.x);
      // Stored as opaque whatever alpha the shader or the clear colour gave, matching what
      // decode_texel reports for this format.
      p[3] = 255;
      break;
    case dxgi_format::R8G8B8A8_UNORM:
      p[0] = unorm8(c.x);
      p[1] = unorm8(c.y);
      p[2] = unorm8(c.z);
      p[3] = unorm8(c.w);
      break;
    case dxgi_format::R10G10B10A2_UNORM: {
      // The shifts bind tighter than the ORs, so each channel lands in its own field: opaque white
      // is 1023, 1023 << 10, 1023 << 20 and 3 << 30, together 0xFFFFFFFF.
      const std::uint32_t v = unorm_bits(c.x, 1023) | unorm_bits(c.y, 1023) << 10 | unorm_bits(c.z, 1023) << 20 |
                              unorm_bits(c.w, 3) << 30;
      std::memcpy(p, &v, 4);
      break;
    }
    default:
      break;
  }
}

// ---- Resources --------------------------------------------------------------------------

SimTexture::SimTexture(std::shared_ptr<DeviceCore> core, const Texture2DDesc& desc, std::uint64_t reserved)
    : core_(std::move(core)),
      desc_(desc),
      row_pitch_(desc.width * format_bytes(desc.format)),
      reserved_(reserved),
      data_(std::size_t{row_pitch_} * desc.height) {}

// Returns exactly the bytes create_texture_2d reserved. That happens when the last reference goes,
// and a view or a context slot that still holds the texture counts as one.
SimTexture::~SimTexture() { core_->computer->release_memory(core_->adapter, reserved_); }

// An injected S_OK is ignored here and the query succeeds normally, unlike in the create calls,
// where it stands for success without an object. shared_from_this needs the texture to be owned by
// a shared_ptr already, as make_shared in create_texture_2d ensures.
ComResult<D3dTexture2D> SimTexture::query_texture2d() {
  if (auto fault = core_->computer->take_fault("QueryInterface(ID3D11Texture2D)"); fault && *fault != S_OK) {
    return std::unexpected(*fault);
  }
  return std::static_pointer_cast<D3dTexture2D>(shared_from_this());
}

SimBuffer::SimBuffer(std::shared_ptr<DeviceCore> core, const BufferDesc& desc, std::uint64_t reserved)
    : core_(std::move(core)), desc_(desc), reserved_(reserved), data_(desc.byte_width) {}

SimBuffer::~SimBuffer() { core_->computer->release_memory(core_->adapter, reserved_); }

// ---- Device -----------------------------------------------------------------------------

ComResult<D3dTexture2D> SimDevice::create_texture_2d(const Texture2DDesc& desc, const SubresourceData* initial) {
  // Injected faults come before any other check, so a test can force a result even for a valid
  // description or a removed device. A fault of S_OK produces the awkward case of success with a
  // null pointer; the other create calls follow the same pattern.
  if (auto fault = core_->computer->take_fault("CreateTexture2D")) {
    if (*fault == S_OK) return ComPtr<D3dTexture2D>();
    return std::unexpected(*fault);
  }
  if (core_->removed()) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
  const std::uint32_t bpp = format_bytes(desc.format);
  // These limits also bound the arithmetic below and in map: the largest texture has rows of 16384
  // x 4 = 65536 bytes and 1 GiB in all, so row and depth pitches fit in 32 bits.
  const bool sized = desc.width >= 1 && desc.height >= 1 && desc.width <= D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION &&
                     desc.height <= D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION;
  if (!sized || bpp == 0 || desc.mip_levels != 1 || desc.array_size != 1 || desc.sample_count != 1 ||
      desc.sample_quality != 0) {
    return std::unexpected(E_INVALIDARG);
  }
  constexpr std::uint32_t TEXTURE_BINDS = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET |
                                          D3D11_BIND_UNORDERED_ACCESS;
  if ((desc.bind_flags & ~TEXTURE_BINDS) != 0) return std::unexpected(E_INVALIDARG);
  // Usage decides who may touch the pixels after creation, and the other flags must agree with it.
  // map relies on this: a Default or Immutable texture has no CPU access flags, so it can never be
  // mapped.
  switch (desc.usage) {
    case D3dUsage::Default:
      if (desc.cpu_access_flags != 0) return std::unexpected(E_INVALIDARG);
      break;
    case D3dUsage::Immutable:
      // Initial data is required because the copy and update calls refuse an immutable
      // destination, which leaves creation as the moment to fill it. For the same reason it may be
      // bound for reading only.
      if (desc.cpu_access_flags != 0 || !initial || (desc.bind_flags & ~D3D11_BIND_SHADER_RESOURCE) != 0) {
        return std::unexpected(E_INVALIDARG);
      }
      break;
    case D3dUsage::Dynamic:
      if (desc.cpu_access_flags != D3D11_CPU_ACCESS_WRITE || (desc.bind_flags & ~D3D11_BIND_SHADER_RESOURCE) != 0) {
        return std::unexpected(E_INVALIDARG);
      }
      break;
    case D3dUsage::Staging:
      // A staging texture is for the CPU alone: it may not be bound to the pipeline, and it must
      // allow reading, writing or both.
      if (desc.bind_flags != 0 || desc.cpu_access_flags == 0 ||
          (desc.cpu_access_flags & ~(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)) != 0) {
        return std::unexpected(E_INVALIDARG);
      }
      break;
    default:
      return std::unexpected(E_INVALIDARG);
  }
  const std::uint32_t row_bytes = desc.width * bpp;
  // The source pitch may be larger than a row but not smaller, or the copy below would read into
  // the next row and past the end of the last one.
  if (initial && (!initial->sys_mem || initial->sys_mem_pitch < row_bytes)) return std::unexpected(E_INVALIDARG);
  const std::uint64_t bytes = std::uint64_t{row_bytes} * desc.height;
  // Memory is reserved only after all the checks have passed, so the refusals above have nothing
  // to give back. Once the texture exists, its destructor releases the amount.
  if (!core_->computer->reserve_memory(core_->adapter, bytes)) return std::unexpected(E_OUTOFMEMORY);
  auto texture = std::make_shared<SimTexture>(core_, desc, bytes);
  if (initial) {
    const auto* src = static_cast<const std::uint8_t*>(initial->sys_mem);
    // Copied row by row because the source may be padded while the texture's rows are packed. With
    // a width of 3 and a pitch of 16, each row takes 12 bytes and the next one starts 16 bytes
    // further on in the source.
    for (std::uint32_t y = 0; y < desc.height; ++y) {
      std::memcpy(texture->row(y), src + std::size_t{y} * initial->sys_mem_pitch, row_bytes);
    }
  }
  return texture;
}

ComResult<D3dBuffer> SimDevice::create_buffer(const BufferDesc& desc, const SubresourceData* initial) {
  if (auto fault = core_->computer->take_fault("CreateBuffer")) {
    if (*fault == S_OK) return ComPtr<D3dBuffer>();
    return std::unexpected(*fault);
  }
  if (core_->removed()) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
  if (desc.byte_width == 0 || desc.byte_width > (128u << 20)) return std::unexpected(E_INVALIDARG);
  // A constant buffer can have no other binding, and its size must be a multiple of 16 up to 65536
  // bytes: 32 is accepted, 20 is refused.
  if ((desc.bind_flags & D3D11_BIND_CONSTANT_BUFFER) &&
      (desc.bind_flags != D3D11_BIND_CONSTANT_BUFFER || desc.byte_width % 16 != 0 || desc.byte_width > 65536)) {
    return std::unexpected(E_INVALIDARG);
  }
  if (desc.usage == D3dUsage::Immutable && !initial) return std::unexpected(E_INVALIDARG);
  if (desc.usage == D3dUsage::Default && desc.cpu_access_flags != 0) return std::unexpected(E_INVALIDARG);
  if (initial && !initial->sys_mem) return std::unexpected(E_INVALIDARG);
  if (!core_->computer->reserve_memory(core_->adapter, desc.byte_width)) return std::unexpected(E_OUTOFMEMORY);
  auto buffer = std::make_shared<SimBuffer>(core_, desc, desc.byte_width);
  // Copies the full byte_width, so the caller's memory must be at least that long; the pitches in
  // `initial` play no part for buffers.
  if (initial) std::memcpy(buffer->data().data(), initial->sys_mem, desc.byte_width);
  return buffer;
}

ComResult<D3dRenderTargetView> SimDevice::create_render_target_view(const ComPtr<D3dResource>& resource) {
  if (auto fault = core_->computer->take_fault("CreateRenderTargetView")) {
    if (*fault == S_OK) return ComPtr<D3dRenderTargetView>();
    return std::unexpected(*fault);
  }
  if (core_->removed()) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
  auto texture = as<SimTexture>(resource);
  // Comparing cores ties the view to the device that made the texture. A buffer fails the cast
  // above and is refused as an invalid argument too. The view takes over the reference, so the
  // texture lives at least as long as the view.
  if (!texture || texture->core() != core_ || !(texture->get_desc().bind_flags & D3D11_BIND_RENDER_TARGET)) {
    return std::unexpected(E_INVALIDARG);
  }
  return std::make_shared<SimRenderTargetView>(std::move(texture));
}

ComResult<D3dShaderResourceView> SimDevice::create_shader_resource_view(const ComPtr<D3dResource>& resource) {
  if (auto fault = core_->computer->take_fault("CreateShaderResourceView")) {
    if (*fault == S_OK) return ComPtr<D3dShaderResourceView>();
    return std::unexpected(*fault);
  }
  if (core_->removed()) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
  auto texture = as<SimTexture>(resource);
  if (!texture || texture->core() != core_ || !(texture->get_desc().bind_flags & D3D11_BIND_SHADER_RESOURCE)) {
    return std::unexpected(E_INVALIDARG);
  }
  return std::make_shared<SimShaderResourceView>(std::move(texture));
}

// The bytecode holds no code to run, only a stage and the names under which the CPU program was
// registered. The program is looked up here, so it must be registered before the shader is
// created; otherwise the result is E_INVALIDARG.
ComResult<D3dVertexShader> SimDevice::create_vertex_shader(std::span<const std::uint8_t> bytecode) {
  if (auto fault = core_->computer->take_fault("CreateVertexShader")) {
    if (*fault == S_OK) return ComPtr<D3dVertexShader>();
    return std::unexpected(*fault);
  }
  if (core_->removed()) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
  const auto code = decode_bytecode(bytecode);
  if (!code || code->pixel) return std::unexpected(E_INVALIDARG);
  auto program = find_vertex_program(code->source_name, code->entry_point);
  if (!program) return std::unexpected(E_INVALIDARG);
  return std::make_shared<SimVertexShader>(std::move(program));
}

ComResult<D3dPixelShader> SimDevice::create_pixel_shader(std::span<const std::uint8_t> bytecode) {
  if (auto fault = core_->computer->take_fault("CreatePixelShader")) {
    if (*fault == S_OK) return ComPtr<D3dPixelShader>();
    return std::unexpected(*fault);
  }
  if (core_->removed()) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
  const auto code = decode_bytecode(bytecode);
  // The stage flag keeps vertex bytecode from being turned into a pixel shader;
  // create_vertex_shader makes the opposite check.
  if (!code || !code->pixel) return std::unexpected(E_INVALIDARG);
  auto program = find_pixel_program(code->source_name, code->entry_point);
  if (!program) return std::unexpected(E_INVALIDARG);
  return std::make_shared<SimPixelShader>(std::move(program));
}

HResult SimDevice::get_device_removed_reason() { return core_->removed() ? core_->removed_reason() : S_OK; }

// Makes a new adapter object on each call, so two results for one device are different pointers to
// the same computer and adapter id.
ComResult<DxgiAdapter1> SimDevice::get_adapter() {
  return std::make_shared<SimAdapter>(core_->computer, core_->adapter);
}

// ---- Device lock ------------------------------------------------------------------------

namespace {

// A thin handle on the lock and flag in DeviceCore. It owns a reference to the core, so the lock
// outlives the device and context for as long as someone holds this object.
class SimMultithread final : public D3dMultithread {
 public:
  explicit SimMultithread(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}
  // The mutex is recursive, so a thread that has entered can go on making context calls, which
  // take the same lock. Each enter needs its own leave on the same thread before other threads can
  // proceed.
  void enter() override { core_->lock.lock(); }
  void leave() override { core_->lock.unlock(); }
  // Swaps the flag in one atomic step and returns the old value. The flag is only stored and
  // reported: the context methods below take the lock whatever its value.
  bool set_multithread_protected(bool on) override { return core_->multithread_protected.exchange(on); }
  bool get_multithread_protected() override { return core_->multithread_protected.load(); }

 private:
  std::shared_ptr<DeviceCore> core_;
};

// Runs with the device lock: the simulated context is always serialised so that a test that
// forgets multithread protection still cannot corrupt memory.
using ContextLock = std::lock_guard<std::recursive_mutex>;

}  // namespace

ComResult<D3dMultithread> SimContext::query_multithread() {
  if (auto fault = core_->computer->take_fault("QueryInterface(ID3D11Multithread)"); fault && *fault != S_OK) {
    return std::unexpected(*fault);
  }
  return std::make_shared<SimMultithread>(core_);
}

// ---- Context: copies and updates ----------------------------------------------------------

SimTexture* SimContext::texture_of(const ComPtr<D3dResource>& resource, const char* call) {
  // The pointer is borrowed from the caller's reference and must not be kept after the call. Null,
  // a buffer and a texture of another device all end up here as a dropped call and a null result.
  auto* texture = dynamic_cast<SimTexture*>(resource.get());
  if (!texture || texture->core() != core_) {
    core_->dropped(call);
    return nullptr;
  }
  return texture;
}

void SimContext::copy_resource(const ComPtr<D3dResource>& dst, const ComPtr<D3dResource>& src) {
  ContextLock lock(core_->lock);
  // Counted before the removal check, so the counter includes calls that a removed device then
  // ignores.
  core_->computer->count_call("CopyResource");
  if (core_->removed()) return;
  // Both resources are looked up before either result is tested, so a call with two bad arguments
  // records two drops.
  SimTexture* d = texture_of(dst, "CopyResource: not a texture of this device");
  SimTexture* s = texture_of(src, "CopyResource: not a texture of this device");
  if (!d || !s) return;
  const auto dd = d->get_desc();
  const auto sd = s->get_desc();
  if (d == s || dd.width != sd.width || dd.height != sd.height || dd.format != sd.format ||
      dd.usage == D3dUsage::Immutable) {
    core_->dropped("CopyResource: the resources differ");
    return;
  }
  // Equal size and format mean equal byte counts, so the packed storage can be assigned whole.
  d->data() = s->data();
}

void SimContext::copy_subresource_region(const ComPtr<D3dResource>& dst, std::uint32_t dst_subresource,
                                         std::uint32_t dst_x, std::uint32_t dst_y, std::uint32_t dst_z,
                                         const ComPtr<D3dResource>& src, std::uint32_t src_subresource,
                                         const Box* src_box) {
  ContextLock lock(core_->lock);
  core_->computer->count_call("CopySubresourceRegion");
  if (core_->removed()) return;
  SimTexture* d = texture_of(dst, "CopySubresourceRegion: not a texture of this device");
  SimTexture* s = texture_of(src, "CopySubresourceRegion: not a texture of this device");
  if (!d || !s) return;
  const auto dd = d->get_desc();
  const auto sd = s->get_desc();
  // With no box given, the whole source is copied.
  Box box{0, 0, 0, sd.width, sd.height, 1};
  if (src_box) box = *src_box;
  if (box.left >= box.right || box.top >= box.bottom || box.front >= box.back) return;  // an empty box copies nothing
  // The empty-box test above keeps these differences from wrapping. They are 64-bit so that dst_x
  // + w cannot wrap either: a dst_x of 0xFFFFFFFF with a width of 2 is seen as too far right
  // instead of as 1.
  const std::uint64_t w = box.right - box.left;
  const std::uint64_t h = box.bottom - box.top;
  // A region that does not fit is dropped whole, never clipped: 100 pixels placed at x = 1900 in a
  // texture 1920 wide reach 2000, and nothing is copied. Refusing a copy within one texture also
  // means the memcpy ranges cannot overlap.
  if (dst_subresource != 0 || src_subresource != 0 || dst_z != 0 || box.front != 0 || box.back != 1 ||
      dd.format != sd.format || dd.usage == D3dUsage::Immutable || box.right > sd.width || box.bottom > sd.height ||
      dst_x + w > dd.width || dst_y + h > dd.height || d == s) {
    core_->dropped("CopySubresourceRegion: the region lies outside a resource");
    return;
  }
  const std::uint32_t bpp = format_bytes(sd.format);
  for (std::uint64_t y = 0; y < h; ++y) {
    std::memcpy(d->row(static_cast<std::uint32_t>(dst_y + y)) + std::size_t{dst_x} * bpp,
                s->row(static_cast<std::uint32_t>(box.top + y)) + std::size_t{box.left} * bpp,
                static_cast<std::size_t>(w) * bpp);
  }
}

void SimContext::update_subresource(const ComPtr<D3dResource>& dst, std::uint32_t dst_subresource, const Box* dst_box,
                                    const void* src_data, std::uint32_t src_row_pitch, std::uint32_t) {
  ContextLock lock(core_->lock);
  core_->computer->count_call("UpdateSubresource");
  if (core_->removed()) return;
  if (!src_data || dst_subresource != 0) {
    core_->dropped("UpdateSubresource: no data or another subresource");
    return;
  }
  // Buffers are handled first, since texture_of would report them as an invalid resource.
  if (auto* buffer = dynamic_cast<SimBuffer*>(dst.get())) {
    if (buffer->core() != core_ || buffer->get_desc().usage == D3dUsage::Immutable) {
      core_->dropped("UpdateSubresource: the buffer cannot be updated");
      return;
    }
    const bool constant = buffer->get_desc().bind_flags & D3D11_BIND_CONSTANT_BUFFER;
    std::uint32_t left = 0;
    std::uint32_t right = buffer->get_desc().byte_width;
    if (dst_box) {
      // A constant buffer can only be updated whole, so any box is refused. For other buffers the
      // box counts in bytes, and only left and right are looked at.
      if (constant || dst_box->left >= dst_box->right || dst_box->right > right) {
        core_->dropped("UpdateSubresource: bad box for a buffer");
        return;
      }
      left = dst_box->left;
      right = dst_box->right;
    }
    // The source pointer belongs to the start of the box, not the start of the buffer: for a box
    // from 16 to 32, source bytes 0 to 15 go to buffer bytes 16 to 31.
    std::memcpy(buffer->data().data() + left, src_data, right - left);
    return;
  }
  SimTexture* d = texture_of(dst, "UpdateSubresource: not a resource of this device");
  if (!d) return;
  const auto desc = d->get_desc();
  // Immutable textures never change after creation, and dynamic ones are written through map
  // instead.
  if (desc.usage == D3dUsage::Immutable || desc.usage == D3dUsage::Dynamic) {
    core_->dropped("UpdateSubresource: the texture cannot be updated");
    return;
  }
  Box box{0, 0, 0, desc.width, desc.height, 1};
  if (dst_box) box = *dst_box;
  if (box.left >= box.right || box.top >= box.bottom) return;
  const std::uint32_t bpp = format_bytes(desc.format);
  // The bounds are tested before the pitch, so the multiplication only runs on a width that is
  // known to fit the texture and cannot overflow.
  if (box.right > desc.width || box.bottom > desc.height || box.front != 0 || box.back != 1 ||
      src_row_pitch < (box.right - box.left) * bpp) {
    core_->dropped("UpdateSubresource: the box lies outside the texture or the pitch is short");
    return;
  }
  const auto* src = static_cast<const std::uint8_t*>(src_data);
  const std::size_t row_bytes = std::size_t{box.right - box.left} * bpp;
  for (std::uint32_t y = box.top; y < box.bottom; ++y) {
    // Source rows count from the top of the box: with box.top at 10, texture row 10 takes source
    // row 0.
    std::memcpy(d->row(y) + std::size_t{box.left} * bpp, src + std::size_t{y - box.top} * src_row_pitch, row_bytes);
  }
}

void SimContext::clear_render_target_view(const ComPtr<D3dRenderTargetView>& view, const std::array<float, 4>& rgba) {
  ContextLock lock(core_->lock);
  core_->computer->count_call("ClearRenderTargetView");
  if (core_->removed()) return;
  auto* rtv = dynamic_cast<SimRenderTargetView*>(view.get());
  if (!rtv || rtv->texture()->core() != core_) {
    core_->dropped("ClearRenderTargetView: not a view of this device");
    return;
  }
  SimTexture& t = *rtv->texture();
  const auto desc = t.get_desc();
  const std::uint32_t bpp = format_bytes(desc.format);
  std::uint8_t texel[4] = {};
  // The colour is encoded once and then copied to each pixel. The whole texture is filled,
  // regardless of the viewports.
  encode_texel(desc.format, Float4{rgba[0], rgba[1], rgba[2], rgba[3]}, texel);
  for (std::uint32_t y = 0; y < desc.height; ++y) {
    std::uint8_t* row = t.row(y);
    for (std::uint32_t x = 0; x < desc.width; ++x) std::memcpy(row + std::size_t{x} * bpp, texel, bpp);
  }
}

// Hands out the texture's own storage, so writes take effect at once and WriteDiscard still shows
// the old bytes. The lock covers only the checks and is released on return; threads that share the
// context hold it through SimMultithread while they use the pointer.
std::expected<MappedSubresource, HResult> SimContext::map(const ComPtr<D3dResource>& resource,
                                                          std::uint32_t subresource, D3dMap type, std::uint32_t) {
  ContextLock lock(core_->lock);
  // Unlike the calls without a result, this one can tell the caller why the device is gone.
  if (core_->removed()) return std::unexpected(core_->removed_reason());
  auto* t = dynamic_cast<SimTexture*>(resource.get());
  if (!t || t->core() != core_ || subresource != 0) return std::unexpected(E_INVALIDARG);
  const auto desc = t->get_desc();
  const bool reads = type == D3dMap::Read || type == D3dMap::ReadWrite;
  const bool writes = type != D3dMap::Read;
  if ((reads && !(desc.cpu_access_flags & D3D11_CPU_ACCESS_READ)) ||
      (writes && !(desc.cpu_access_flags & D3D11_CPU_ACCESS_WRITE))) {
    return std::unexpected(E_INVALIDARG);
  }
  return MappedSubresource{t->data().data(), t->row_pitch(), t->row_pitch() * desc.height};
}

// Nothing to write back, because map gave out the real storage and not a copy.
void SimContext::unmap(const ComPtr<D3dResource>&, std::uint32_t) {}

// Needs no CPU access flag, so it also reads Default textures that map refuses. `read` runs with
// the device lock held: it may make context calls on its own thread, but other threads wait until
// it returns, and the pointer is only protected until then.
HResult SimContext::read_texture(const ComPtr<D3dResource>& texture,
                                 const std::function<void(const MappedSubresource&)>& read) {
  ContextLock lock(core_->lock);
  if (core_->removed()) return core_->removed_reason();
  auto* t = dynamic_cast<SimTexture*>(texture.get());
  if (!t || t->core() != core_) return E_INVALIDARG;
  read(MappedSubresource{t->data().data(), t->row_pitch(), t->row_pitch() * t->get_desc().height});
  return S_OK;
}

// ---- Context: pipeline state ------------------------------------------------------------

void SimContext::ia_set_input_layout(const ComPtr<D3dInputLayout>&) {}

// Like the other state setters, this works on a removed device too; draw is where removal and a
// missing piece of state are checked.
void SimContext::ia_set_primitive_topology(D3dPrimitiveTopology topology) {
  ContextLock lock(core_->lock);
  topology_ = topology;
}

void SimContext::vs_set_shader(const ComPtr<D3dVertexShader>& shader) {
  ContextLock lock(core_->lock);
  // Null, or a shader from another layer, leaves the stage empty, and the next draw is dropped as
  // incomplete.
  vs_ = std::dynamic_pointer_cast<SimVertexShader>(shader);
}

void SimContext::hs_set_shader(const ComPtr<D3dHullShader>&) {}
void SimContext::ds_set_shader(const ComPtr<D3dDomainShader>&) {}
void SimContext::gs_set_shader(const ComPtr<D3dGeometryShader>&) {}

void SimContext::ps_set_shader(const ComPtr<D3dPixelShader>& shader) {
  ContextLock lock(core_->lock);
  ps_ = std::dynamic_pointer_cast<SimPixelShader>(shader);
}

void SimContext::ps_set_constant_buffers(std::uint32_t start_slot, std::span<const ComPtr<D3dBuffer>> buffers) {
  ContextLock lock(core_->lock);
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    // Entries past the last slot are ignored while those before it still take effect. A null entry
    // empties its slot.
    if (start_slot + i >= CB_SLOTS) break;
    ps_cb_[start_slot + i] = std::dynamic_pointer_cast<SimBuffer>(buffers[i]);
  }
}

void SimContext::ps_set_shader_resources(std::uint32_t start_slot,
                                         std::span<const ComPtr<D3dShaderResourceView>> views) {
  ContextLock lock(core_->lock);
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (start_slot + i >= SRV_SLOTS) break;
    // Null entries and views from another layer both come out as null here and clear the slot.
    auto view = std::dynamic_pointer_cast<SimShaderResourceView>(views[i]);
    // A resource bound as render target cannot be read at the same time; the system binds none.
    if (view && rtv_ && view->texture() == rtv_->texture()) view = nullptr;
    ps_srv_[start_slot + i] = std::move(view);
  }
}

void SimContext::rs_set_state(const ComPtr<D3dRasterizerState>&) {}

void SimContext::rs_set_viewports(std::span<const Viewport> viewports) {
  ContextLock lock(core_->lock);
  // All viewports are kept but draw uses only the first. An empty span removes them, after which
  // draws are dropped.
  viewports_.assign(viewports.begin(), viewports.end());
}

// Blend state and factor are ignored because draw simply overwrites pixels; only the sample mask
// is kept.
void SimContext::om_set_blend_state(const ComPtr<D3dBlendState>&, const std::array<float, 4>&,
                                    std::uint32_t sample_mask) {
  ContextLock lock(core_->lock);
  sample_mask_ = sample_mask;
}

void SimContext::om_set_depth_stencil_state(const ComPtr<D3dDepthStencilState>&, std::uint32_t) {}

void SimContext::om_set_render_targets(std::span<const ComPtr<D3dRenderTargetView>> views,
                                       const ComPtr<D3dDepthStencilView>&) {
  ContextLock lock(core_->lock);
  // Only the first target is used. An empty span or a null first entry unbinds the current one.
  rtv_ = views.empty() ? nullptr : std::dynamic_pointer_cast<SimRenderTargetView>(views[0]);
  if (rtv_) {
    // Binding for writing unbinds the same resource from reading.
    for (auto& srv : ps_srv_) {
      // Together with the check in ps_set_shader_resources this keeps one texture from being both
      // read and written by a draw. The slot stays empty when the target changes later, so the
      // caller has to bind the resource again.
      if (srv && srv->texture() == rtv_->texture()) srv = nullptr;
    }
  }
}

bool SimContext::ps_resource_bound(std::uint32_t slot) {
  ContextLock lock(core_->lock);
  return slot < SRV_SLOTS && ps_srv_[slot] != nullptr;
}

bool SimContext::render_target_bound() {
  ContextLock lock(core_->lock);
  return rtv_ != nullptr;
}

// Only counted: copies and draws finish inside their own calls, so there is no queued work to
// send.
void SimContext::flush() { core_->computer->count_call("Flush"); }

// ---- Context: drawing -------------------------------------------------------------------

namespace {

// Refers to the context's slot arrays without copying them, so it may only be used while draw
// holds the lock.
class BoundInputs final : public ShaderInputs {
 public:
  BoundInputs(const std::array<std::shared_ptr<SimShaderResourceView>, SimContext::SRV_SLOTS>& srv,
              const std::array<std::shared_ptr<SimBuffer>, SimContext::CB_SLOTS>& cb)
      : srv_(srv), cb_(cb) {}

  Float4 load(std::uint32_t slot, std::int32_t x, std::int32_t y) const override {
    if (slot >= srv_.size() || !srv_[slot]) return {};
    const SimTexture& t = *srv_[slot]->texture();
    const auto desc = t.get_desc();
    // The sign is tested before the conversion to unsigned, which would turn -1 into 4294967295.
    // Outside the texture all four channels are zero, alpha included.
    if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= desc.width || static_cast<std::uint32_t>(y) >= desc.height) {
      return {};
    }
    return decode_texel(desc.format, t.row(static_cast<std::uint32_t>(y)) +
                                         std::size_t{static_cast<std::uint32_t>(x)} * format_bytes(desc.format));
  }

  std::span<const std::uint8_t> constants(std::uint32_t slot) const override {
    // An empty slot gives an empty span, so a pixel program has to check the size before it reads
    // constants.
    if (slot >= cb_.size() || !cb_[slot]) return {};
    return cb_[slot]->data();
  }

 private:
  const std::array<std::shared_ptr<SimShaderResourceView>, SimContext::SRV_SLOTS>& srv_;
  const std::array<std::shared_ptr<SimBuffer>, SimContext::CB_SLOTS>& cb_;
};

struct ScreenVertex {
  double x;
  double y;
  double z;
  double inv_w;
};

// Twice the signed area of the triangle a, b, p, positive when p lies on the inner side of a
// clockwise triangle with y pointing down. For a = (0, 0), b = (4, 0), p = (0, 4) it is 4 x 4 - 0
// = 16, twice the area of 8.
double edge(const ScreenVertex& a, const ScreenVertex& b, double px, double py) {
  return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

// The top-left fill rule for a clockwise triangle on a y-down screen.
bool top_left(const ScreenVertex& a, const ScreenVertex& b) { return (a.y == b.y && b.x > a.x) || b.y < a.y; }

}  // namespace

void SimContext::draw(std::uint32_t vertex_count, std::uint32_t start_vertex) {
  ContextLock lock(core_->lock);
  core_->computer->count_call("Draw");
  if (core_->removed()) return;
  // Missing state counts as a dropped call, while a masked sample or an empty viewport further
  // down is a valid draw that paints nothing and returns quietly.
  if (!vs_ || !ps_ || !rtv_ || viewports_.empty() || topology_ != D3dPrimitiveTopology::TriangleList) {
    core_->dropped("Draw: the pipeline is incomplete");
    return;
  }
  // Textures here have a single sample, so only the lowest mask bit matters.
  if ((sample_mask_ & 1) == 0) return;
  SimTexture& target = *rtv_->texture();
  const auto desc = target.get_desc();
  const std::uint32_t bpp = format_bytes(desc.format);
  const Viewport vp = viewports_.front();
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(vp.width > 0) || !(vp.height > 0)) return;
  BoundInputs inputs(ps_srv_, ps_cb_);

  // Pixels whose centres lie inside both the viewport and the target.
  const double vx0 = std::max(0.0, std::ceil(static_cast<double>(vp.top_left_x) - 0.5));
  // Pixel n has its centre at n + 0.5, so a viewport starting at y = 0.5 still includes row 0,
  // while one starting at 0.6 begins with row 1.
  const double vy0 = std::max(0.0, std::ceil(static_cast<double>(vp.top_left_y) - 0.5));
  // The end is exclusive: a viewport from 0 with width 10 gives ceil(9.5) = 10, so columns 0 to 9
  // are drawn.
  const double vx1 = std::min<double>(desc.width, std::ceil(static_cast<double>(vp.top_left_x) + vp.width - 0.5));
  const double vy1 = std::min<double>(desc.height, std::ceil(static_cast<double>(vp.top_left_y) + vp.height - 0.5));
  if (vx0 >= vx1 || vy0 >= vy1) return;

  // Leftover vertices that do not make a full triangle are ignored: 7 vertices draw 2 triangles.
  for (std::uint32_t t = 0; t + 3 <= vertex_count; t += 3) {
    ScreenVertex v[3];
    bool behind = false;
    for (std::uint32_t k = 0; k < 3; ++k) {
      const Float4 clip = vs_->program(start_vertex + t + k);
      // There is no clipping against the near side: one vertex with w at or below zero, or NaN,
      // discards the whole triangle. `v` is then only partly filled, so the check after this loop
      // must come before any use of it.
      if (!(clip.w > 0)) {
        behind = true;
        break;
      }
      const double nx = clip.x / clip.w;
      const double ny = clip.y / clip.w;
      // Maps -1..1 to the viewport and flips y, since clip space points up and rows go down. In a
      // 100 x 50 viewport at the origin, (-1, 1) lands at (0, 0) and (1, -1) at (100, 50).
      v[k] = {vp.top_left_x + (nx + 1.0) * 0.5 * vp.width, vp.top_left_y + (1.0 - ny) * 0.5 * vp.height,
              clip.z / clip.w, 1.0 / clip.w};
    }
    if (behind) continue;
    const double area = edge(v[0], v[1], v[2].x, v[2].y);
    if (!(area > 0)) continue;  // back-facing (counter-clockwise) or degenerate: culled
    // Limits the loops to the triangle's bounding box within the visible range. That range already
    // lies inside the target, which is why the pixel write below needs no bounds check.
    const double bx0 = std::max(vx0, std::floor(std::min({v[0].x, v[1].x, v[2].x})));
    const double by0 = std::max(vy0, std::floor(std::min({v[0].y, v[1].y, v[2].y})));
    const double bx1 = std::min(vx1, std::ceil(std::max({v[0].x, v[1].x, v[2].x})));
    const double by1 = std::min(vy1, std::ceil(std::max({v[0].y, v[1].y, v[2].y})));
    for (double py = by0; py < by1; py += 1.0) {
      const double cy = py + 0.5;
      const auto row = static_cast<std::uint32_t>(py);
      for (double px = bx0; px < bx1; px += 1.0) {
        const double cx = px + 0.5;
        const double e0 = edge(v[1], v[2], cx, cy);
        const double e1 = edge(v[2], v[0], cx, cy);
        const double e2 = edge(v[0], v[1], cx, cy);
        // A centre strictly inside counts, and one exactly on an edge counts only if that edge is
        // a top or left one. Two triangles that share an edge run along it in opposite directions,
        // so only one of them claims the pixel and the seam is drawn once.
        const bool inside = (e0 > 0 || (e0 == 0 && top_left(v[1], v[2]))) &&
                            (e1 > 0 || (e1 == 0 && top_left(v[2], v[0]))) &&
                            (e2 > 0 || (e2 == 0 && top_left(v[0], v[1])));
        if (!inside) continue;
        // Each edge value belongs to the vertex opposite it, and the three add up to `area`, so
        // dividing gives weights that sum to 1. The depth is only passed to the pixel program;
        // nothing is tested against it.
        const double z = (e0 * v[0].z + e1 * v[1].z + e2 * v[2].z) / area;
        const Float4 position{static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(z), 1.0f};
        const Float4 color = ps_->program(position, inputs);
        // The result replaces the old pixel without blending, so where triangles overlap the later
        // one wins.
        encode_texel(desc.format, color, target.row(row) + static_cast<std::size_t>(px) * bpp);
      }
    }
  }
}

// ---- Test access ------------------------------------------------------------------------

std::vector<std::uint8_t> texture_bytes(const ComPtr<D3dTexture2D>& texture) {
  auto* t = dynamic_cast<SimTexture*>(texture.get());
  if (!t) return {};
  // Takes the device lock so that the copy cannot catch another thread's context call halfway
  // through.
  ContextLock lock(t->core()->lock);
  return t->data();
}

std::uint32_t texture_pixel(const ComPtr<D3dTexture2D>& texture, std::uint32_t x, std::uint32_t y) {
  auto* t = dynamic_cast<SimTexture*>(texture.get());
  if (!t) return 0;
  ContextLock lock(t->core()->lock);
  const auto desc = t->get_desc();
  if (x >= desc.width || y >= desc.height || format_bytes(desc.format) != 4) return 0;
  const std::uint8_t* p = t->row(y) + std::size_t{x} * 4;
  // Both byte orders give the same 0xAARRGGBB value: R8G8B8A8 bytes 11 22 33 FF and B8G8R8A8 bytes
  // 33 22 11 FF (hex) each return 0xFF112233.
  if (desc.format == dxgi_format::R8G8B8A8_UNORM) {
    return std::uint32_t{p[2]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[3]} << 24;
  }
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool write_texture_bytes(const ComPtr<D3dTexture2D>& texture, const std::vector<std::uint8_t>& bytes) {
  auto* t = dynamic_cast<SimTexture*>(texture.get());
  if (!t) return false;
  ContextLock lock(t->core()->lock);
  // The size has to stay the same because rows are addressed by the pitch and height fixed at
  // creation. Usage flags and device removal are not looked at, so this can also change an
  // immutable texture.
  if (bytes.size() != t->data().size()) return false;
  t->data() = bytes;
  return true;
}

std::optional<MonitorId> output_monitor(const ComPtr<DxgiOutput>& output) {
  auto* o = dynamic_cast<SimOutput*>(output.get());
  if (!o) return std::nullopt;
  return o->monitor();
}

std::shared_ptr<SimComputer> device_computer(const ComPtr<D3dDevice>& device) {
  auto* d = dynamic_cast<SimDevice*>(device.get());
  // The returned pointer shares ownership, so the computer stays alive even if the device goes
  // first. Null for a null device or one of another layer.
  return d ? d->core()->computer : nullptr;
}

std::optional<AdapterId> device_adapter(const ComPtr<D3dDevice>& device) {
  auto* d = dynamic_cast<SimDevice*>(device.get());
  if (!d) return std::nullopt;
  return d->core()->adapter;
}

bool ps_resource_bound(const ComPtr<D3dDeviceContext>& context, std::uint32_t slot) {
  auto* c = dynamic_cast<SimContext*>(context.get());
  // A null context, or one of another layer, reports false, the same answer as for an empty slot.
  return c && c->ps_resource_bound(slot);
}

bool render_target_bound(const ComPtr<D3dDeviceContext>& context) {
  auto* c = dynamic_cast<SimContext*>(context.get());
  return c && c->render_target_bound();
}

}  // namespace lumaro::platform::graphics::sim
