// The fixed texts that both ends of the secure channel compile in. Each one enters a key
// derivation or a MAC, so the device app must use exactly the same bytes (ASCII, no
// terminator); changing any of them breaks every device in the field.
#pragma once

#include <string_view>

namespace lumaro::transport::labels {

// HKDF info labels of the four session keys, one per channel and direction.
// The device app: the same four texts, with send and receive swapped.
inline constexpr std::string_view CONTROL_DEVICE_TO_HOST = "lumaro v6 session key: control device>host";
// The device app: the same bytes.
inline constexpr std::string_view CONTROL_HOST_TO_DEVICE = "lumaro v6 session key: control host>device";
// The device app: the same bytes.
inline constexpr std::string_view VIDEO_DEVICE_TO_HOST = "lumaro v6 session key: video device>host";
// The device app: the same bytes.
inline constexpr std::string_view VIDEO_HOST_TO_DEVICE = "lumaro v6 session key: video host>device";

// SPAKE2 identities: the device is side A, the host side B. The device app: the same bytes.
inline constexpr std::string_view SPAKE2_DEVICE_ID = "lumaro v6 spake2 device";
// The device app: the same bytes.
inline constexpr std::string_view SPAKE2_HOST_ID = "lumaro v6 spake2 host";

// HKDF info of the pairing confirmation key. The device app: the same bytes.
inline constexpr std::string_view PAIRING_CONFIRMATION = "lumaro v6 pairing: confirmation key, mac";

static_assert(CONTROL_DEVICE_TO_HOST.size() == 42 && CONTROL_HOST_TO_DEVICE.size() == 42);
static_assert(VIDEO_DEVICE_TO_HOST.size() == 40 && VIDEO_HOST_TO_DEVICE.size() == 40);
static_assert(SPAKE2_DEVICE_ID.size() == 23 && SPAKE2_HOST_ID.size() == 21);
static_assert(PAIRING_CONFIRMATION.size() == 40);

}  // namespace lumaro::transport::labels
