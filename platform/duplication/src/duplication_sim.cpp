// The simulated desktop duplication: frames, pointer updates and errors of a simulated monitor.
#include <algorithm>
#include <cstring>
#include <limits>

#include "lumaro/platform/duplication_sim.h"

using namespace lumaro::platform::win32;
using namespace lumaro::platform::sim;
using namespace lumaro::platform::graphics;

namespace lumaro::platform::duplication::sim {

namespace {

// BGRA8 content in the 10-bit image format.
std::vector<std::uint8_t> ten_bit_picture(const Picture& picture) {
  std::vector<std::uint8_t> out(picture.bgra.size());
  for (std::size_t i = 0; i + 4 <= picture.bgra.size(); i += 4) {
    const auto ten = [](std::uint8_t v) { return (std::uint32_t{v} * 1023 + 127) / 255; };
    const std::uint32_t v = ten(picture.bgra[i + 2]) | ten(picture.bgra[i + 1]) << 10 | ten(picture.bgra[i]) << 20 |
                            (std::uint32_t{picture.bgra[i + 3]} * 3 + 127) / 255 << 30;
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}

class SimDuplication final : public DxgiOutputDuplication {
 public:
  SimDuplication(std::shared_ptr<SimComputer> computer, DuplicationTicket ticket, ComPtr<D3dDevice> device,
                 std::uint32_t image_format)
      : computer_(std::move(computer)), ticket_(ticket), device_(std::move(device)), format_(image_format) {}

  DuplicationDesc get_desc() override {
    DuplicationDesc desc;
    desc.mode_desc.width = ticket_.width;
    desc.mode_desc.height = ticket_.height;
    desc.mode_desc.refresh_numerator = ticket_.refresh_mhz;
    desc.mode_desc.refresh_denominator = 1000;
    desc.mode_desc.format = format_;
    return desc;
  }

  std::expected<AcquiredFrame, HResult> acquire_next_frame(std::uint32_t timeout_ms) override {
    if (auto fault = computer_->take_fault("AcquireNextFrame"); fault && *fault != S_OK) {
      return std::unexpected(*fault);
    }
    if (holding_) return std::unexpected(DXGI_ERROR_INVALID_CALL);
    if (device_->get_device_removed_reason() != S_OK) return std::unexpected(DXGI_ERROR_DEVICE_REMOVED);
    const std::int64_t start = computer_->now_ns();
    const std::int64_t wait = static_cast<std::int64_t>(timeout_ms) * 1'000'000;
    const std::int64_t deadline = start > std::numeric_limits<std::int64_t>::max() - wait
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : start + wait;
    std::optional<MonitorUpdate> update;
    for (;;) {
      auto r = computer_->take_update(ticket_);
      if (r.code != S_OK) return std::unexpected(r.code);
      if (r.timed_out) {
        computer_->wait_until_ns(deadline);
        return std::unexpected(DXGI_ERROR_WAIT_TIMEOUT);
      }
      if (r.update) {
        update = std::move(r.update);
        break;
      }
      if (computer_->now_ns() >= deadline) return std::unexpected(DXGI_ERROR_WAIT_TIMEOUT);
      std::int64_t wake = deadline;
      if (auto next = computer_->next_animation_ns(ticket_)) wake = std::min(wake, *next);
      computer_->wait_until_ns(wake);  // then one more look before the time-out is answered
    }

    AcquiredFrame frame;
    if (update->image && update->picture) {
      if (auto hr = upload(*update->picture); hr != S_OK) return std::unexpected(hr);
      frame.info.last_present_time = update->present_qpc;
      frame.info.accumulated_frames = 1;
    }
    if (update->pointer) {
      frame.info.last_mouse_update_time = update->mouse_qpc;
      position_ = {update->pointer_x, update->pointer_y, update->pointer_visible};
    }
    frame.info.pointer_position = position_;
    if (update->shape) {
      frame.info.pointer_shape_buffer_size = static_cast<std::uint32_t>(
          std::min<std::size_t>(update->shape->bytes.size(), std::numeric_limits<std::uint32_t>::max()));
      shape_ = std::move(update->shape);
    }
    frame.desktop_resource = desktop_;
    holding_ = true;
    return frame;
  }

  std::expected<PointerShapeRead, HResult> get_frame_pointer_shape(std::span<std::uint8_t> buffer) override {
    if (auto fault = computer_->take_fault("GetFramePointerShape"); fault && *fault != S_OK) {
      return std::unexpected(*fault);
    }
    if (!holding_ || !shape_) return std::unexpected(DXGI_ERROR_INVALID_CALL);
    const std::size_t size = shape_->bytes.size();
    if (buffer.size() < size) return std::unexpected(DXGI_ERROR_MORE_DATA);
    std::copy(shape_->bytes.begin(), shape_->bytes.end(), buffer.begin());
    PointerShapeRead read;
    read.required_size = static_cast<std::uint32_t>(size);
    read.info = {shape_->type, shape_->width, shape_->height, shape_->pitch, shape_->hot_x, shape_->hot_y};
    return read;
  }

  HResult release_frame() override {
    if (auto fault = computer_->take_fault("ReleaseFrame"); fault && *fault != S_OK) return *fault;
    if (!holding_) return DXGI_ERROR_INVALID_CALL;
    holding_ = false;
    shape_.reset();
    if (!computer_->duplication_valid(ticket_)) return DXGI_ERROR_ACCESS_LOST;
    return S_OK;
  }

 private:
  // Puts the picture into the duplication's desktop image (made on first use).
  HResult upload(const Picture& picture) {
    if (!desktop_) {
      Texture2DDesc desc;
      desc.width = ticket_.width;
      desc.height = ticket_.height;
      desc.format = format_;
      desc.bind_flags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
      auto texture = device_->create_texture_2d(desc, nullptr);
      if (!texture) return texture.error();
      if (!*texture) return E_OUTOFMEMORY;
      desktop_ = std::move(*texture);
    }
    if (picture.width != ticket_.width || picture.height != ticket_.height) return DXGI_ERROR_ACCESS_LOST;
    // A BGRA image takes the picture's bytes as they are.
    std::vector<std::uint8_t> converted;
    if (format_ == dxgi_format::R10G10B10A2_UNORM) converted = ten_bit_picture(picture);
    const std::uint8_t* bytes = converted.empty() ? picture.bgra.data() : converted.data();
    device_->get_immediate_context()->update_subresource(desktop_, 0, nullptr, bytes, picture.width * 4, 0);
    return S_OK;
  }

  std::shared_ptr<SimComputer> computer_;
  DuplicationTicket ticket_;
  ComPtr<D3dDevice> device_;
  std::uint32_t format_;
  ComPtr<D3dTexture2D> desktop_;
  bool holding_ = false;
  DuplicationPointerPosition position_;
  std::optional<PointerShapeData> shape_;
};

class SimPerformanceCounter final : public PerformanceCounter {
 public:
  explicit SimPerformanceCounter(std::shared_ptr<SimComputer> computer) : computer_(std::move(computer)) {}
  std::int64_t counter() override { return computer_->qpc_now(); }
  std::optional<std::int64_t> frequency() override {
    if (auto fault = computer_->take_fault("QueryPerformanceFrequency"); fault && *fault != S_OK) return std::nullopt;
    return QPC_FREQUENCY;
  }

 private:
  std::shared_ptr<SimComputer> computer_;
};

}  // namespace

ComPtr<DxgiOutputDuplication> make_sim_duplication(std::shared_ptr<SimComputer> computer, DuplicationTicket ticket,
                                                   ComPtr<D3dDevice> device, std::uint32_t image_format) {
  return std::make_shared<SimDuplication>(std::move(computer), ticket, std::move(device), image_format);
}

std::shared_ptr<PerformanceCounter> sim_performance_counter(std::shared_ptr<SimComputer> computer) {
  return std::make_shared<SimPerformanceCounter>(std::move(computer));
}

}  // namespace lumaro::platform::duplication::sim
