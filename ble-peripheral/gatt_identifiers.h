// The identifiers the watch app is built against: service, characteristics and local name.
#pragma once

#include <string_view>

namespace cuevane::ble {

inline constexpr std::string_view serviceUUID = "5E2A03F1-6C4D-4B8F-9F4E-2E7A7C9A0001";
inline constexpr std::string_view commandCharacteristicUUID = "5E2A03F1-6C4D-4B8F-9F4E-2E7A7C9A0002";
inline constexpr std::string_view acknowledgementCharacteristicUUID = "5E2A03F1-6C4D-4B8F-9F4E-2E7A7C9A0003";
inline constexpr std::string_view advertisedLocalName = "Cuevane";

}  // namespace cuevane::ble
