// The program's JSON reader: parses a complete JSON text into a tree that decoders walk. Strict
// RFC 8259 syntax (no comments, no trailing commas, nothing after the value); strings come out as
// UTF-8 with every invalid byte replaced by U+FFFD; numbers keep their literal text so that each
// decoder can apply its own range rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tervano::json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  // Defined where Value is complete: clang cannot instantiate the member pair while the implicit
  // constructor is being defined inside the class.
  Value();

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // Number: the literal as written; String: the decoded text
  std::vector<Value> items;
  // In document order; a repeated name appears twice and decoders let the later one win.
  std::vector<std::pair<std::string, Value>> members;

  bool isNull() const { return kind == Kind::Null; }
  // "null", "bool", "number", "string", "array" or "object", for error texts.
  const char* kindName() const;
};

// The tree of a whole JSON text, or the syntax error with its byte offset.
Result<Value> parse(std::string_view text);

// Literal-to-number conversions with the usual decoding rules: an unsigned integer must be written
// in plain decimal digits without fraction or exponent and fit; a float32 must be finite once
// rounded to single precision.
std::optional<uint64_t> toUnsigned(const Value& v, uint64_t max);
std::optional<float> toFloat32(const Value& v);

}  // namespace tervano::json
