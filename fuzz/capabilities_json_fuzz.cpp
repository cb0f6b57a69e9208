// The capabilities record read from its JSON form. Whatever decodes must encode again, and the
// encoded text must decode to the same record (so the two directions agree on every field).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "check.h"
#include "trelbus/capabilities_json.h"

using namespace tervano::trelbus;
using tervano::base64Decode;
using tervano::base64Encode;

namespace {

bool sameRecord(const CapabilitiesClass& a, const CapabilitiesClass& b) {
  return a.Hash == b.Hash && a.Class == b.Class && a.Value == b.Value && a.ExtClass == b.ExtClass;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The hash travels in Base64: any bytes must come back unchanged.
  const Bytes raw(data, data + size);
  const auto decoded = base64Decode(base64Encode(raw));
  FUZZ_CHECK(decoded && *decoded == raw, "Base64 of %zu bytes does not read back", size);
  (void)base64Decode(text);

  CapabilitiesClass c;
  if (UnmarshalJSON(text, c)) return 0;
  FUZZ_CHECK(!c.Value || c.Class == 2, "value decoded for class %d", c.Class);
  const auto out = MarshalJSON(c);
  // Decoded currents are finite, so the record always has a JSON form.
  FUZZ_CHECK(out.has_value(), "decoded record has no JSON form");
  CapabilitiesClass back;
  const auto err = UnmarshalJSON(*out, back);
  FUZZ_CHECK(!err, "own JSON refused (%s): %s", err->msg.c_str(), out->c_str());
  FUZZ_CHECK(sameRecord(c, back), "record changed through its JSON form: %s", out->c_str());
  const auto again = MarshalJSON(back);
  FUZZ_CHECK(again == out, "JSON form not stable:\n  %s\n  %s", out->c_str(), again ? again->c_str() : "(none)");
  return 0;
}
