/*
 * Lists the monitors attached to the desktop by walking the DXGI adapters and their outputs, and
 * creates a Direct3D 11 device on a given adapter. Each listed monitor carries its adapter, so the
 * device can be created on the GPU that owns the output. Failures come back as text that names the
 * call.
 */
#include "lumaro/capture/graphics_device.h"

#include <algorithm>

#include "lumaro/base/utf16.h"

namespace lumaro::capture {

namespace {

using platform::win32::failed_text;
using platform::win32::HResult;
using platform::win32::hresult_text;

base::TextError error(std::string text) { return base::TextError{std::move(text)}; }

// Subtracts in 64 bits because the difference of two 32-bit values may not fit in 32: left -1920
// and right 1920 give 3840.
std::uint32_t abs_diff(std::int32_t a, std::int32_t b) {
  const std::int64_t d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
  return static_cast<std::uint32_t>(d < 0 ? -d : d);
}

}  // namespace

// Text ends at the first NUL, or at the end of the field if there is none, so a completely filled
// field is not read past its end.
std::string utf16_field_to_utf8(std::span<const char16_t> field) {
  const auto end = std::find(field.begin(), field.end(), u'\0');
  return base::utf16_to_utf8_lossy(
      std::u16string_view(field.data(), static_cast<std::size_t>(end - field.begin())));
}

std::expected<std::vector<MonitorOutput>, base::TextError> enum_adapters_outputs() {
  auto factory = platform::graphics::create_dxgi_factory1();
  if (!factory) return std::unexpected(error(failed_text("CreateDXGIFactory1", factory.error())));
  if (!*factory) return std::unexpected(error(failed_text("CreateDXGIFactory1", platform::win32::E_POINTER)));

  std::vector<MonitorOutput> list;
  for (std::uint32_t a = 0;; ++a) {
    auto adapter = (*factory)->enum_adapters1(a);
    // DXGI_ERROR_NOT_FOUND marks the end of the enumeration. Another error discards the monitors
    // found so far, so a caller never gets a partial list.
    if (!adapter && adapter.error() == platform::win32::DXGI_ERROR_NOT_FOUND) break;
    if (!adapter) return std::unexpected(error(failed_text("EnumAdapters1", adapter.error())));
    if (!*adapter) return std::unexpected(error(failed_text("EnumAdapters1", platform::win32::E_POINTER)));
    auto adapter_desc = (*adapter)->get_desc1();
    if (!adapter_desc) return std::unexpected(error(failed_text("IDXGIAdapter1::GetDesc1", adapter_desc.error())));

    for (std::uint32_t o = 0;; ++o) {
      auto output = (*adapter)->enum_outputs(o);
      if (!output && output.error() == platform::win32::DXGI_ERROR_NOT_FOUND) break;
      if (!output) return std::unexpected(error(failed_text("EnumOutputs", output.error())));
      if (!*output) return std::unexpected(error(failed_text("EnumOutputs", platform::win32::E_POINTER)));
      auto desc = (*output)->get_desc();
      if (!desc) return std::unexpected(error(failed_text("IDXGIOutput::GetDesc", desc.error())));
      if (!desc->attached_to_desktop) continue;

      const platform::graphics::Rect& r = desc->desktop_coordinates;
      MonitorOutput m;
      m.name = utf16_field_to_utf8(desc->device_name);
      m.adapter_description = utf16_field_to_utf8(adapter_desc->description);
      // Counts listed monitors across adapters, not outputs of one adapter: after two attached
      // outputs on the first adapter, the next adapter's first attached output gets 2. Detached
      // outputs use no index.
      m.index = list.size();
      m.width = abs_diff(r.right, r.left);
      m.height = abs_diff(r.bottom, r.top);
      m.left = r.left;
      m.top = r.top;
      // Copied rather than moved, since the loop still needs the adapter for its remaining
      // outputs.
      m.adapter = *adapter;
      m.output = std::move(*output);
      m.adapter_luid = adapter_desc->adapter_luid;
      list.push_back(std::move(m));
    }
  }
  return list;
}

std::expected<GraphicsDevice, base::TextError> create_d3d_device(
    const platform::graphics::ComPtr<platform::graphics::DxgiAdapter1>& adapter) {
  static constexpr std::uint32_t LEVELS[] = {platform::graphics::D3D_FEATURE_LEVEL_11_1,
                                             platform::graphics::D3D_FEATURE_LEVEL_11_0};
  // D3D11CreateDevice accepts an explicit adapter only together with the UNKNOWN driver type.
  auto created = platform::graphics::d3d11_create_device(
      adapter, platform::graphics::D3D_DRIVER_TYPE_UNKNOWN,
      platform::graphics::D3D11_CREATE_DEVICE_BGRA_SUPPORT | platform::graphics::D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
      LEVELS, platform::graphics::D3D11_SDK_VERSION);
  if (!created) return std::unexpected(error(failed_text("D3D11CreateDevice", created.error())));
  if (!created->device || !created->context) return std::unexpected(error("D3D11CreateDevice returned no device"));

  // Multithread protection makes context calls take the device lock, the same lock
  // PointerCompositor enters around its drawing. A device without it is refused.
  auto multithread = created->context->query_multithread();
  if (!multithread || !*multithread) {
    const HResult hr = multithread ? platform::win32::E_NOINTERFACE : multithread.error();
    return std::unexpected(error("the device has no ID3D11Multithread: " + hresult_text(hr)));
  }
  (*multithread)->set_multithread_protected(true);
  return GraphicsDevice{std::move(created->device), std::move(created->context)};
}

}  // namespace lumaro::capture
