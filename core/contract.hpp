// Versions of the contracts this build speaks.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmar_core::contract {

// Major version of the usage-event wire contract.
inline constexpr std::string_view wire_contract_version = "1";
// Major version of the neutral chat contract; today equal to the wire contract's.
inline constexpr std::string_view chat_contract_version = "1";
static_assert(wire_contract_version == chat_contract_version);
// Additive growth counter within chat contract major version 1.
inline constexpr std::uint32_t chat_contract_minor = 10;

}  // namespace velmar_core::contract
