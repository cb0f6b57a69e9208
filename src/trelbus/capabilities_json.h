// The JSON form of the capabilities record, as the device model logs it and the data-collection
// server receives it: lower-case keys with underscores, every member present, the hash in Base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json_writer.h"
#include "trelbus/records.h"

namespace tervano::trelbus {

// Writes the record as one object; a NaN or infinite current marks the writer failed.
void writeJSON(json::Writer& w, const CapabilitiesClass& c);
void writeJSON(json::Writer& w, const CapabilitiesClass2& c);

// The compact JSON text, or nullopt when a current is not a finite number.
std::optional<std::string> MarshalJSON(const CapabilitiesClass& c);

// Fills c from its JSON form. Member names match regardless of ASCII case, unknown members are
// ignored and null leaves a field as it was. With "class" 2 the "value" member is decoded as a
// CapabilitiesClass2 (channel names must be decimal 0..255); for any other class Value is left
// empty, because this program has no record for other classes. Returns the first error; c may
// then be partly filled.
Error UnmarshalJSON(std::string_view text, CapabilitiesClass& c);

}  // namespace tervano::trelbus
