// The pointer shader: its source for the system's compiler, and the same rules as CPU programs
// for graphics layers that run shaders on the processor.
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "lumaro/capture/pointer_compositor.h"
#include "pointer_shader.h"

namespace lumaro::capture {

namespace {

// ps_main and the CPU program of the same name below have to give the same pixels, so a change to
// one belongs in both. The CPU side reads the constants by byte offset: 0 and 4 for shape_origin,
// 8 and 12 for patch_origin, 16 for composition. The padding fills the buffer to 32 bytes, as
// Direct3D wants a multiple of 16.
constexpr std::string_view SOURCE = R"hlsl(// Draws the mouse pointer over the saved area under it, one triangle over the viewport.
cbuffer PointerConstants : register(b0)
{
    int2 shape_origin;   // top-left of the pointer image on the target
    int2 patch_origin;   // top-left of the saved area on the target
    uint composition;    // 0: straight alpha blend, 1: AND mask in alpha, XOR colour
    uint3 padding;
};

Texture2D<float4> background : register(t0);  // the saved area
Texture2D<float4> shape : register(t1);       // the pointer image

float4 vs_main(uint id : SV_VertexID) : SV_Position
{
    float2 corner = float2((id * 2) & 2, id & 2);
    return float4(corner.x * 2.0 - 1.0, 1.0 - corner.y * 2.0, 0.0, 1.0);
}

float4 ps_main(float4 position : SV_Position) : SV_Target
{
    int2 pixel = int2(position.xy);
    float4 screen = background.Load(int3(pixel - patch_origin, 0));
    float4 pointer = shape.Load(int3(pixel - shape_origin, 0));
    if (composition == 0)
    {
        return float4(screen.rgb + (pointer.rgb - screen.rgb) * pointer.a, screen.a);
    }
    uint3 kept = pointer.a > 0.5 ? (uint3)round(saturate(screen.rgb) * 255.0) : uint3(0, 0, 0);
    uint3 xored = (uint3)round(pointer.rgb * 255.0);
    return float4(float3(kept ^ xored) / 255.0, screen.a);
}
)hlsl";

// memcpy reads the value at whatever alignment the span has. A field past the end of a short
// buffer reads as 0, so a missing composition selects the alpha blend.
std::int32_t read_i32(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (bytes.size() < at + 4) return 0;
  std::int32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Subtracts in 64 bits because the difference may not fit in 32: pixel 5 with origin INT32_MIN
// gives 2147483653, which becomes INT32_MIN instead of wrapping round.
std::int32_t offset(std::int32_t pixel, std::int32_t origin) {
  const std::int64_t v = std::int64_t{pixel} - origin;
  // Outside the 32-bit range is outside every texture.
  return v < INT32_MIN || v > INT32_MAX ? INT32_MIN : static_cast<std::int32_t>(v);
}

// Rounds instead of cutting off, since n / 255 times 255 can come out just below n as a float.
std::uint32_t to_byte(float v) { return static_cast<std::uint32_t>(std::nearbyint(v * 255.0f)); }

// Ids 0, 1 and 2 give (-1, 1), (3, 1) and (-1, -3): one triangle that covers the whole clip square
// without a vertex buffer.
platform::graphics::Float4 vs_main(std::uint32_t id) {
  const float cx = static_cast<float>((id * 2) & 2);
  const float cy = static_cast<float>(id & 2);
  return {cx * 2.0f - 1.0f, 1.0f - cy * 2.0f, 0.0f, 1.0f};
}

platform::graphics::Float4 ps_main(const platform::graphics::Float4& position,
                                   const platform::graphics::ShaderInputs& inputs) {
  const auto constants = inputs.constants(0);
  const std::int32_t shape_x = read_i32(constants, 0);
  const std::int32_t shape_y = read_i32(constants, 4);
  const std::int32_t patch_x = read_i32(constants, 8);
  const std::int32_t patch_y = read_i32(constants, 12);
  const auto composition = static_cast<std::uint32_t>(read_i32(constants, 16));
  const auto px = static_cast<std::int32_t>(position.x);
  const auto py = static_cast<std::int32_t>(position.y);
  // Slots 0 and 1 are registers t0 and t1 of the source; each texture is addressed from its own
  // origin.
  const platform::graphics::Float4 screen = inputs.load(0, offset(px, patch_x), offset(py, patch_y));
  const platform::graphics::Float4 pointer = inputs.load(1, offset(px, shape_x), offset(py, shape_y));
  if (composition == 0) {
    return {screen.x + (pointer.x - screen.x) * pointer.w, screen.y + (pointer.y - screen.y) * pointer.w,
            screen.z + (pointer.z - screen.z) * pointer.w, screen.w};
  }
  const bool keep = pointer.w > 0.5f;
  // Works on bytes because XOR needs whole numbers: a kept 0xF0 under a pointer value of 0xFF
  // becomes 0x0F, and a pointer value of 0 leaves the kept byte as it is.
  auto channel = [&](float s, float p) {
    const std::uint32_t kept = keep ? to_byte(std::clamp(s, 0.0f, 1.0f)) : 0;
    return static_cast<float>(kept ^ to_byte(p)) / 255.0f;
  };
  return {channel(screen.x, pointer.x), channel(screen.y, pointer.y), channel(screen.z, pointer.z), screen.w};
}

}  // namespace

std::string_view pointer_shader_source() { return SOURCE; }

void register_pointer_programs() {
  // Callers that arrive during the first call wait until both programs are registered.
  static std::once_flag once;
  std::call_once(once, [] {
    platform::graphics::register_cpu_shader(POINTER_SHADER_NAME, "vs_main",
                                            platform::graphics::CpuVertexProgram(vs_main));
    platform::graphics::register_cpu_shader(POINTER_SHADER_NAME, "ps_main",
                                            platform::graphics::CpuPixelProgram(ps_main));
  });
}

}  // namespace lumaro::capture
