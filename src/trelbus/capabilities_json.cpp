#include "trelbus/capabilities_json.h"

#include <boost/beast/core/string.hpp>

#include "base/base64.h"
#include "base/strfmt.h"
#include "json/json_reader.h"

namespace tervano::trelbus {

namespace {

using boost::beast::iequals;
using json::Value;

Failure typeError(const Value& v, const char* field, const char* type) {
  return Failure{strprintf("json: cannot unmarshal %s into field %s of type %s", v.kindName(), field, type)};
}

// Each decoder leaves its target unchanged for null, as a field that was not sent.
Error decodeUint(const Value& v, const char* field, uint64_t max, auto& out) {
  if (v.isNull()) return std::nullopt;
  const auto n = json::toUnsigned(v, max);
  if (!n) {
    if (v.kind == Value::Kind::Number)
      return Failure{strprintf("json: cannot unmarshal number %s into field %s of type uint%d",
                               v.text.c_str(), field, max == 0xFF ? 8 : 16)};
    return typeError(v, field, max == 0xFF ? "uint8" : "uint16");
  }
  out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
  return std::nullopt;
}

Error decodeFloat(const Value& v, const char* field, float& out) {
  if (v.isNull()) return std::nullopt;
  const auto f = json::toFloat32(v);
  if (!f) {
    if (v.kind == Value::Kind::Number)
      return Failure{
          strprintf("json: cannot unmarshal number %s into field %s of type float32", v.text.c_str(), field)};
    return typeError(v, field, "float32");
  }
  out = *f;
  return std::nullopt;
}

Error decodeString(const Value& v, const char* field, std::string& out) {
  if (v.isNull()) return std::nullopt;
  if (v.kind != Value::Kind::String) return typeError(v, field, "string");
  out = v.text;
  return std::nullopt;
}

bool isObjectOrNull(const Value& v) { return v.kind == Value::Kind::Object || v.isNull(); }

Error decodeDisp(const Value& v, DispAccuracy& d) {
  if (!isObjectOrNull(v)) return typeError(v, "disp_accuracy", "object");
  for (const auto& [name, m] : v.members) {
    Error err;
    if (iequals(name, "digits")) {
      err = decodeUint(m, "digits", 0xFF, d.Digits);
    } else if (iequals(name, "mode")) {
      err = decodeUint(m, "mode", 0xFF, d.Mode);
    } else if (iequals(name, "fmt")) {
      err = decodeString(m, "fmt", d.Fmt);
    }
    if (err) return err;
  }
  return std::nullopt;
}

Error decodeChannel(const Value& v, CapabilitiesClass2Channel& ch) {
  if (!isObjectOrNull(v)) return typeError(v, "channels", "object");
  for (const auto& [name, m] : v.members) {
    Error err;
    if (iequals(name, "short")) {
      err = decodeString(m, "short", ch.Short);
    } else if (iequals(name, "name")) {
      err = decodeString(m, "name", ch.Name);
    } else if (iequals(name, "unit")) {
      err = decodeString(m, "unit", ch.Unit);
    } else if (iequals(name, "disp_accuracy")) {
      err = decodeDisp(m, ch.Disp);
    }
    if (err) return err;
  }
  return std::nullopt;
}

Error decodeChannels(const Value& v, std::map<uint8_t, CapabilitiesClass2Channel>& out) {
  if (v.isNull()) {
    out.clear();
    return std::nullopt;
  }
  if (v.kind != Value::Kind::Object) return typeError(v, "channels", "object");
  for (const auto& [key, m] : v.members) {
    Value k;
    k.kind = Value::Kind::Number;
    k.text = key;
    const auto idx = json::toUnsigned(k, 0xFF);
    if (!idx)
      return Failure{strprintf("json: cannot unmarshal channel name %s into type uint8", quote(key).c_str())};
    // A repeated index replaces the earlier entry whole.
    CapabilitiesClass2Channel ch;
    if (auto err = decodeChannel(m, ch)) return err;
    out[static_cast<uint8_t>(*idx)] = std::move(ch);
  }
  return std::nullopt;
}

Error decodeClass2(const Value& v, CapabilitiesClass2& c) {
  if (!isObjectOrNull(v)) return typeError(v, "value", "CapabilitiesClass2");
  for (const auto& [name, m] : v.members) {
    Error err;
    if (iequals(name, "version")) {
      err = decodeUint(m, "version", 0xFF, c.Version);
    } else if (iequals(name, "extension")) {
      err = decodeUint(m, "extension", 0xFF, c.Extension);
    } else if (iequals(name, "number_of_channels")) {
      err = decodeUint(m, "number_of_channels", 0xFF, c.NumberOfChannels);
    } else if (iequals(name, "lead_time")) {
      err = decodeUint(m, "lead_time", 0xFFFF, c.LeadTime);
    } else if (iequals(name, "conversion_time")) {
      err = decodeUint(m, "conversion_time", 0xFFFF, c.ConversionTime);
    } else if (iequals(name, "pause_time")) {
      err = decodeUint(m, "pause_time", 0xFFFF, c.PauseTime);
    } else if (iequals(name, "idle_current")) {
      err = decodeFloat(m, "idle_current", c.IdleCurrent);
    } else if (iequals(name, "cycle_current_warm")) {
      err = decodeFloat(m, "cycle_current_warm", c.CycleCurrentWarm);
    } else if (iequals(name, "cycle_current_cold")) {
      err = decodeFloat(m, "cycle_current_cold", c.CycleCurrentCold);
    } else if (iequals(name, "name")) {
      err = decodeString(m, "name", c.Name);
    } else if (iequals(name, "channels")) {
      err = decodeChannels(m, c.Channels);
    }
    if (err) return err;
  }
  return std::nullopt;
}

Error decodeHash(const Value& v, std::optional<Bytes>& out) {
  switch (v.kind) {
    case Value::Kind::Null:
      out.reset();
      return std::nullopt;
    case Value::Kind::String: {
      auto b = base64Decode(v.text);
      if (!b) return Failure{"illegal base64 data in field hash"};
      out = std::move(*b);
      return std::nullopt;
    }
    case Value::Kind::Array: {
      Bytes b;
      for (const auto& item : v.items) {
        uint8_t x = 0;
        if (item.isNull()) return typeError(item, "hash", "uint8");
        if (auto err = decodeUint(item, "hash", 0xFF, x)) return err;
        b.push_back(x);
      }
      out = std::move(b);
      return std::nullopt;
    }
    default:
      return typeError(v, "hash", "[]byte");
  }
}

}  // namespace

void writeJSON(json::Writer& w, const CapabilitiesClass2& c) {
  w.beginObject();
  w.key("version").number(c.Version);
  w.key("extension").number(c.Extension);
  w.key("number_of_channels").number(c.NumberOfChannels);
  w.key("lead_time").number(c.LeadTime);
  w.key("conversion_time").number(c.ConversionTime);
  w.key("pause_time").number(c.PauseTime);
  w.key("idle_current").float32(c.IdleCurrent);
  w.key("cycle_current_warm").float32(c.CycleCurrentWarm);
  w.key("cycle_current_cold").float32(c.CycleCurrentCold);
  w.key("name").string(c.Name);
  w.key("channels").beginObject();
  for (uint8_t idx : json::sortedKeys(c.Channels)) {
    const auto& ch = c.Channels.at(idx);
    w.key(std::to_string(idx)).beginObject();
    w.key("short").string(ch.Short);
    w.key("name").string(ch.Name);
    w.key("unit").string(ch.Unit);
    w.key("disp_accuracy").beginObject();
    w.key("digits").number(ch.Disp.Digits);
    w.key("mode").number(ch.Disp.Mode);
    w.key("fmt").string(ch.Disp.Fmt);
    w.endObject();
    w.endObject();
  }
  w.endObject();
  w.endObject();
}

void writeJSON(json::Writer& w, const CapabilitiesClass& c) {
  w.beginObject();
  w.key("hash");
  if (c.Hash) {
    w.string(base64Encode(*c.Hash));
  } else {
    w.null();
  }
  w.key("class").number(c.Class);
  w.key("value");
  if (c.Value) {
    writeJSON(w, *c.Value);
  } else {
    w.null();
  }
  w.key("ext_class").number(c.ExtClass);
  w.key("ext_value").null();
  w.endObject();
}

std::optional<std::string> MarshalJSON(const CapabilitiesClass& c) {
  return json::encode([&](json::Writer& w) { writeJSON(w, c); });
}

Error UnmarshalJSON(std::string_view text, CapabilitiesClass& c) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  if (doc->isNull()) return std::nullopt;
  if (doc->kind != Value::Kind::Object)
    return Failure{strprintf("json: cannot unmarshal %s into CapabilitiesClass", doc->kindName())};

  const Value* value = nullptr;  // "value" stays generic until the class is known
  for (const auto& [name, m] : doc->members) {
    Error err;
    if (iequals(name, "hash")) {
      err = decodeHash(m, c.Hash);
    } else if (iequals(name, "class")) {
      err = decodeUint(m, "class", 0xFF, c.Class);
    } else if (iequals(name, "value")) {
      value = &m;
    } else if (iequals(name, "ext_class")) {
      err = decodeUint(m, "ext_class", 0xFF, c.ExtClass);
    }
    // "ext_value" has no record in this program; whatever it holds is accepted and dropped.
    if (err) return err;
  }

  c.Value.reset();
  if (c.Class != 2) return std::nullopt;
  CapabilitiesClass2 c2;
  if (value) {
    if (auto err = decodeClass2(*value, c2)) return err;
  }
  c.Value = std::move(c2);
  return std::nullopt;
}

}  // namespace tervano::trelbus
