/*
 * Builds the topic names and JSON payloads for readings and availability, and parses module status
 * topics back into serial numbers. Value topics grow from DeviceTopic through ValueTopic, and
 * ValueTopics then makes them unique within one module. Status topics all hang below one root,
 * which LocalAvailabilityRoot derives from the host name. Nothing is kept between calls, so a
 * topic depends only on the arguments and, for the local root, on the host name.
 */
#include "exports/mqtt/messages.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <set>

#include "base/ascii.h"
#include "base/strfmt.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "json/json_writer.h"

namespace tervano::mqtt {

namespace {

// What a broker refuses in a topic name and answers by closing the connection: the wildcards,
// NUL, the control characters of both ranges, non-characters and ill-formed UTF-8.
bool refusedInTopic(char32_t cp) {
  // The last test catches the final two code points of every plane: 0x1FFFE & 0xFFFE is 0xFFFE,
  // and so is 0x1FFFF & 0xFFFE.
  return cp == utf8::kInvalid || cp == '+' || cp == '#' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string DeviceTopic(uint32_t serial) { return strprintf("/kvo/%u", serial); }

// A "/" in the name passes through and adds a topic level. Different names can end up equal, as
// "a+" and "a#" both become "a_"; ValueTopics sorts that out.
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

std::vector<std::string> ValueTopics(const readings::DeviceRecord& module) {
  const auto& channels = module.channels;
  std::vector<std::string> topics;
  std::set<std::string> taken;
  std::vector<size_t> later;  // channels whose topic an earlier channel has
  for (size_t i = 0; i < channels.size(); ++i) {
    // Duplicates are pushed too, so that topics[i] stays the entry of channels[i]; the second pass
    // overwrites them.
    topics.push_back(ValueTopic(module.serial, channels[i].name));
    if (!taken.insert(topics.back()).second) later.push_back(i);
  }
  // Only once every first-comer has its topic: a channel named "T_ch2" keeps its own even when
  // channel 2 is a second "T".
  for (const size_t i : later) {
    // With channels "T", "T", "T_ch2", the second finds "T_ch2" taken and ends as "T_ch2_ch2".
    const std::string suffix = strprintf("_ch%zu", i + 1);
    std::string name = channels[i].name + suffix;
    while (!taken.insert(ValueTopic(module.serial, name)).second) name += suffix;
    topics[i] = ValueTopic(module.serial, name);
  }
  return topics;
}

std::string ValuePayload(const std::string& text, const std::string& unit,
                         std::chrono::system_clock::time_point t) {
  // Subscribers have always seen this layout: a blank after each colon and comma, and units
  // without the escapes that only matter inside a web page.
  json::Writer w({.spaced = true, .htmlSafe = false});
  w.beginObject();
  w.key("value");
  if (json::isNumber(text)) {
    // Written as it came, so the number keeps its digits and is not rounded through a double.
    w.raw(text);
  } else {
    w.null();
  }
  w.key("unit").string(unit);
  w.key("time").string(rfc1123z(t));
  w.endObject();
  return w.take().value_or("");
}

// A "/" is replaced as well, so the host name stays a single topic level.
std::string AvailabilityRoot(std::string_view hostName) {
  std::string host;
  for (char c : hostName) {
    const bool keep = ascii::isAlnum(c) || c == '-' || c == '_' || c == '.';
    host += keep ? c : '_';
  }
  return "tervano/" + (host.empty() ? std::string("localhost") : host);
}

std::string LocalAvailabilityRoot() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is left out of the size and stays zero, so a truncated name is still terminated.
  // A failed call gives "tervano/localhost".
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
  // In "<root>/status" one slash satisfies both tests above; without this check the length below
  // would wrap around.
  if (topic.size() < from + kTail.size()) return std::nullopt;
  const std::string_view digits = topic.substr(from, topic.size() - from - kTail.size());
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (!ascii::isDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::optional<std::string> TopicPrefixProblem(std::string_view prefix) {
  if (prefix.empty()) return "it is empty";
  // Tested before the trailing slash, which would otherwise claim this case with a less fitting
  // message.
  if (prefix.find_first_not_of('/') == std::string_view::npos) return "it is only slashes";
  if (prefix.ends_with('/')) return "it ends with \"/\", which leaves an empty topic level";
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
