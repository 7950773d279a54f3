#include "lumaro/usb_host/accessory.h"

#include <fmt/format.h>

#include <utility>

namespace lumaro::usb_host {

namespace {

constexpr std::array<std::string_view, ACCESSORY_STRING_COUNT> STRING_NAMES = {
    "Manufacturer", "Model", "Description", "Version", "Uri", "Serial"};

AccessoryError transfer_error(std::string_view step, std::string detail) {
  AccessoryError error;
  error.kind = AccessoryError::Kind::Transfer;
  error.step = std::string(step);
  error.detail = std::move(detail);
  return error;
}

}  // namespace

AccessoryIdentity AccessoryIdentity::make(std::uint64_t host_value) {
  return AccessoryIdentity{
      .manufacturer = "Vandrell",
      .model = "LumaroApp",
      .description = "KIVO: use this device as a display for your computer",
      .version = "1",
      .uri = "",
      .serial = fmt::format("{:016x}", host_value),
  };
}

const std::string& AccessoryIdentity::text_of(std::size_t id) const {
  switch (id) {
    case 0: return manufacturer;
    case 1: return model;
    case 2: return description;
    case 3: return version;
    case 4: return uri;
    default: return serial;
  }
}

std::string& AccessoryIdentity::text_of(std::size_t id) {
  return const_cast<std::string&>(std::as_const(*this).text_of(id));
}

std::string_view accessory_string_name(std::size_t id) {
  return id < STRING_NAMES.size() ? STRING_NAMES[id] : std::string_view("Unknown");
}

std::string AccessoryError::text() const {
  switch (kind) {
    case Kind::NotSupported:
      return "the device does not support Android Open Accessory";
    case Kind::BadProtocolAnswer:
      return fmt::format("the device answered the protocol request with {} bytes instead of 2", received);
    case Kind::BadString:
      return fmt::format("accessory string {} cannot be sent", accessory_string_name(string_id));
    case Kind::Transfer:
      return fmt::format("{} failed: {}", step, detail);
  }
  return "the accessory switch failed";
}

std::expected<std::vector<AccessoryStep>, AccessoryError> accessory_strings(const AccessoryIdentity& identity) {
  std::vector<AccessoryStep> plan;
  plan.reserve(ACCESSORY_STRING_COUNT + 2);
  plan.push_back(AccessoryStep{AccessoryStep::Kind::GetProtocol, 0, {}});
  for (std::size_t id = 0; id < ACCESSORY_STRING_COUNT; ++id) {
    const std::string& text = identity.text_of(id);
    if (text.size() > MAX_ACCESSORY_STRING_LEN || text.find('\0') != std::string::npos) {
      AccessoryError error;
  error.kind = AccessoryError::Kind::BadString;
      error.string_id = id;
      return std::unexpected(std::move(error));
    }
    AccessoryStep step{AccessoryStep::Kind::SendString, static_cast<std::uint16_t>(id), {}};
    step.data.assign(text.begin(), text.end());
    step.data.push_back(0);
    plan.push_back(std::move(step));
  }
  plan.push_back(AccessoryStep{AccessoryStep::Kind::Start, 0, {}});
  return plan;
}

std::expected<std::uint16_t, AccessoryError> switch_to_accessory(AccessoryControl& control,
                                                                 const AccessoryIdentity& identity) {
  auto plan = accessory_strings(identity);
  if (!plan) return std::unexpected(plan.error());

  std::uint16_t version = 0;
  for (const AccessoryStep& step : *plan) {
    switch (step.kind) {
      case AccessoryStep::Kind::GetProtocol: {
        auto answer = control.read(AOA_GET_PROTOCOL, 0, 0, 2);
        if (!answer) return std::unexpected(transfer_error("get protocol", std::move(answer.error())));
        if (answer->size() != 2) {
          AccessoryError error;
  error.kind = AccessoryError::Kind::BadProtocolAnswer;
          error.received = answer->size();
          return std::unexpected(std::move(error));
        }
        version = base::load_le<std::uint16_t>(base::ByteView(*answer).first<2>());
        if (version == 0) {
          AccessoryError error;
          error.kind = AccessoryError::Kind::NotSupported;
          return std::unexpected(std::move(error));
        }
        break;
      }
      case AccessoryStep::Kind::SendString: {
        auto sent = control.write(AOA_SEND_STRING, 0, step.string_id, step.data);
        if (!sent) return std::unexpected(transfer_error("send string", std::move(sent.error())));
        break;
      }
      case AccessoryStep::Kind::Start: {
        auto sent = control.write(AOA_START, 0, 0, {});
        if (!sent) return std::unexpected(transfer_error("start", std::move(sent.error())));
        break;
      }
    }
  }
  return version;
}

}  // namespace lumaro::usb_host
