#include "exports/mqtt/messages.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <ctime>

#include "base/strfmt.h"
#include "base/time_text.h"
#include "base/utf8.h"

namespace tervano::mqtt {

namespace {

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

void appendJsonStringBody(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const auto [cp, size] = utf8::decode(s);
    if (cp == utf8::kInvalid) {
      out += "\\ufffd";
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20) {
      out += strprintf("\\u%04x", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
}

// What a broker refuses in a topic name and answers by closing the connection: the wildcards,
// NUL, the control characters of both ranges, non-characters and ill-formed UTF-8.
bool refusedInTopic(char32_t cp) {
  return cp == utf8::kInvalid || cp == '+' || cp == '#' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string DeviceTopic(uint32_t serial) { return strprintf("/kvo/%u", serial); }

std::string ValueTopic(uint32_t serial, const std::string& name) {
  std::string topic = DeviceTopic(serial) + "/";
  std::string_view s = name;
  while (!s.empty()) {
    const auto [cp, size] = utf8::decode(s);
    if (refusedInTopic(cp)) {
      topic += '_';
    } else {
      topic.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return topic;
}

std::string ValuePayload(const std::string& text, const std::string& unit,
                         std::chrono::system_clock::time_point t) {
  std::string out = "{\"value\": ";
  out += isJsonNumber(text) ? text : std::string("null");
  out += ", \"unit\": \"";
  appendJsonStringBody(out, unit);
  out += "\", \"time\": \"";
  out += rfc1123z(t);
  out += "\"}";
  return out;
}

std::string AvailabilityRoot(std::string_view hostName) {
  std::string host;
  for (char c : hostName) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    host += keep ? c : '_';
  }
  return "tervano/" + (host.empty() ? std::string("localhost") : host);
}

std::string LocalAvailabilityRoot() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return AvailabilityRoot(name);
}

std::string ProgramStatusTopic(const std::string& root) { return root + "/status"; }

std::string ModuleStatusTopic(const std::string& root, uint32_t serial) {
  return strprintf("%s/%u/status", root.c_str(), serial);
}

std::string ModuleStatusFilter(const std::string& root) { return root + "/+/status"; }

std::optional<uint32_t> SerialOfModuleStatus(const std::string& root, std::string_view topic) {
  constexpr std::string_view kTail = "/status";
  if (!topic.starts_with(root) || !topic.substr(root.size()).starts_with('/') || !topic.ends_with(kTail)) {
    return std::nullopt;
  }
  const size_t from = root.size() + 1;
  if (topic.size() < from + kTail.size()) return std::nullopt;
  const std::string_view digits = topic.substr(from, topic.size() - from - kTail.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::optional<std::string> TopicPrefixProblem(std::string_view prefix) {
  if (prefix.empty()) return "it is empty";
  for (char c : prefix) {
    if (c == '+' || c == '#') return "it holds a wildcard (+ or #)";
    if (c == '\0') return "it holds a NUL byte";
  }
  std::string_view s = prefix;
  while (!s.empty()) {
    const auto d = utf8::decode(s);
    if (d.cp == utf8::kInvalid) return "it is not UTF-8";
    s.remove_prefix(d.size);
  }
  return std::nullopt;
}

}  // namespace tervano::mqtt
