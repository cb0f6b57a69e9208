// Standard Base64 (RFC 4648 alphabet, "=" padding): how the capabilities hash travels in JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervano {

std::string base64Encode(std::span<const uint8_t> bytes);
// The bytes, or nullopt for a text that is not padded Base64. Line breaks (CR, LF) anywhere are
// skipped, as MIME-wrapped Base64 carries them.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace tervano
