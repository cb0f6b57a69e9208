// The program's one JSON writer. Compact by default (indented by two blanks on request); the caller
// writes record members in field order and map keys through sortedKeys(); numbers, times and texts
// follow one set of rules everywhere:
//  - a float is the shortest text that reads back as the same float, plain for 0 and for
//    1e-6 <= |v| < 1e21, exponent otherwise ("1e-7", "1e+21"); NaN or infinity fails the document;
//  - a time is rfc3339(): RFC 3339 in its local zone, fraction up to 9 digits without trailing zeros;
//  - texts escape \" \\ \n \r \t, \u00XX for other controls, <>& as \u003c \u003e \u0026,
//    U+2028/U+2029, and invalid UTF-8 as \ufffd.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"

namespace tervano::json {

class Writer {
 public:
  struct Style {
    int indent = 0;        // 0: on one line; otherwise that many blanks per nesting level
    bool spaced = false;   // on one line, a blank after each colon and comma ("{"a": 1, "b": 2}")
    bool htmlSafe = true;  // <>& and U+2028/U+2029 escaped in texts (every document but MQTT payloads)
  };
  // indent 0: compact; otherwise that many blanks per nesting level, one member per line.
  explicit Writer(int indent = 0);
  explicit Writer(Style style);

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& number(uint64_t v);
  Writer& number(int64_t v);
  Writer& number(uint32_t v) { return number(static_cast<uint64_t>(v)); }
  Writer& number(int32_t v) { return number(static_cast<int64_t>(v)); }
  Writer& number(uint16_t v) { return number(static_cast<uint64_t>(v)); }
  Writer& number(uint8_t v) { return number(static_cast<uint64_t>(v)); }
  Writer& float32(float v);  // NaN or infinity marks the document failed
  Writer& time(WallTime t);
  Writer& boolean(bool v);
  Writer& null();
  // A complete JSON text produced elsewhere (a MarshalJSON result), inserted without its whitespace
  // and with <>& and U+2028/U+2029 escaped as in string(); a text that is not valid JSON fails the
  // document.
  Writer& raw(std::string_view json);
  void fail() { failed_ = true; }

  bool failed() const { return failed_; }
  // The document, or nullopt when any part of it could not be written.
  std::optional<std::string> take();

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  Style style_;
  bool afterKey_ = false;
  bool failed_ = false;
};

// Something that writes itself as one JSON value.
using Encoder = std::function<void(Writer&)>;
// Runs the encoder on a fresh compact writer; nullopt when it failed.
std::optional<std::string> encode(const Encoder& e, int indent = 0);

// Shortest text of a float ("21", "0.1", "1e-07" is NOT produced: "1e-7"); "" for NaN/Inf.
std::string float32Text(float v);
// The escaped string body, without the surrounding quotes; without the HTML-safe escapes of <>&
// and U+2028/U+2029 when `htmlSafe` is false.
std::string escape(std::string_view s, bool htmlSafe = true);
// Whether `text` is exactly one JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumber(std::string_view text);

// Keys of a map with numeric keys, ordered as their decimal texts ("1" < "10" < "2").
template <class Map>
std::vector<typename Map::key_type> sortedKeys(const Map& m) {
  std::vector<typename Map::key_type> keys;
  for (const auto& kv : m) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return std::to_string(a) < std::to_string(b); });
  return keys;
}

}  // namespace tervano::json
