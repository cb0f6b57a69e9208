/*
 * Decides whether a fault rule acts on a given request, and translates fault kinds, lie modes and
 * command codes between text and value. A request goes to ActiveFault::fire, which asks
 * FaultRule::matches whether it counts and then applies the rule's every and times limits to its
 * own counters. The kind and lie tables serve both directions, so String prints the same names
 * that the parsing functions accept.
 */
#include "sim/fault.h"

#include <boost/beast/core/string.hpp>
#include <cstdlib>

#include "base/strfmt.h"
#include "sim/protocol.h"

namespace tervano::sim {

namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};

constexpr KindName kKindNames[] = {
    {FaultKind::LateAnswer, "late-answer"},
    {FaultKind::NoAnswer, "no-answer"},
    {FaultKind::WrongSeq, "wrong-seq"},
    {FaultKind::ShortReport, "short-report"},
    {FaultKind::BadLength, "bad-length"},
    {FaultKind::Status, "status"},
    {FaultKind::StuckChunk, "stuck-chunk"},
    {FaultKind::NaN, "nan"},
    {FaultKind::Inf, "inf"},
    {FaultKind::NegInf, "-inf"},
    {FaultKind::OpenBusy, "open-busy"},
    {FaultKind::OpenDenied, "open-denied"},
    {FaultKind::Garbage, "garbage"},
    {FaultKind::LieLength, "lie-length"},
    {FaultKind::HangOnClose, "hang-on-close"},
};

struct LieName {
  LieHow how;
  const char* name;
};

constexpr LieName kLieNames[] = {
    {LieHow::More, "more"},     {LieHow::Max, "max"},     {LieHow::Up, "up"},
    {LieHow::Fields, "fields"}, {LieHow::Cycle, "cycle"},
};

struct CmdName {
  int code;
  const char* name;
};

constexpr CmdName kCmdNames[] = {
    {cmd::kDiscover, "Discover"},         {cmd::kDescription, "Description"},
    {cmd::kCapabilities, "Capabilities"}, {cmd::kReadCurrentData, "ReadCurrentData"},
    {cmd::kReadNewData, "ReadNewData"},   {cmd::kTrigger, "Trigger"},
};

}  // namespace

bool isValueFault(FaultKind k) {
  return k == FaultKind::NaN || k == FaultKind::Inf || k == FaultKind::NegInf;
}
bool isOpenFault(FaultKind k) { return k == FaultKind::OpenBusy || k == FaultKind::OpenDenied; }
bool isCloseFault(FaultKind k) { return k == FaultKind::HangOnClose; }

// The order of the tests matters. Open and close faults look only at their own pseudo codes. After
// them negative codes are refused, since otherwise a no-answer rule with cmd -1 would fall through
// to the last line and count opening the device as a request.
bool FaultRule::matches(int requestCmd) const {
  if (isOpenFault(kind)) return requestCmd == kOpenCall;
  if (isCloseFault(kind)) return requestCmd == kCloseCall;
  if (requestCmd < 0) return false;
  if (cmd >= 0) return requestCmd == cmd;
  if (isValueFault(kind)) return requestCmd == cmd::kReadCurrentData || requestCmd == cmd::kReadNewData;
  return true;
}

bool ActiveFault::fire(int requestCmd) {
  if (!rule_.matches(requestCmd)) return false;
  // With every=10 and times=2 the rule acts on the 10th and 20th matching request. On the 30th,
  // seen_ is 30 but acted_ is already 2, so the answer is false. Requests passed over raise seen_
  // but not acted_.
  ++seen_;
  if (rule_.every > 1 && seen_ % rule_.every != 0) return false;
  if (rule_.times > 0 && acted_ >= rule_.times) return false;
  ++acted_;
  return true;
}

std::string FaultRule::String() const {
  std::string s(faultKindName(kind));
  if (cmd >= 0) s += strprintf(" cmd=%d", cmd);
  if (every > 1) s += strprintf(" every=%u", every);
  if (times > 0) s += strprintf(" times=%u", times);
  if (kind == FaultKind::LateAnswer) s += strprintf(" delay=%lldms", static_cast<long long>(delay.count()));
  if (kind == FaultKind::Status) s += strprintf(" code=%u", status);
  // Stored from 0 but shown from 1, as scenarios write it: index 2 prints channel=3.
  if (isValueFault(kind) && channel >= 0) s += strprintf(" channel=%d", channel + 1);
  if (kind == FaultKind::LieLength && lie != LieHow::Cycle) s += " how=" + std::string(lieHowName(lie));
  return s;
}

std::string_view lieHowName(LieHow h) {
  for (const auto& ln : kLieNames)
    if (ln.how == h) return ln.name;
  return "?";
}

Result<LieHow> lieHowFromName(std::string_view name) {
  for (const auto& ln : kLieNames)
    if (name == ln.name) return ln.how;
  return Failure{strprintf("how=%s: expected more, max, up, fields or cycle", quote(name).c_str())};
}

std::string_view faultKindName(FaultKind k) {
  for (const auto& kn : kKindNames)
    if (kn.kind == k) return kn.name;
  return "?";
}

Result<FaultKind> faultKindFromName(std::string_view name) {
  for (const auto& kn : kKindNames)
    if (name == kn.name) return kn.kind;
  std::string all;
  // The list in the message is built from the table, so a new row appears here by itself.
  for (const auto& kn : kKindNames) all += std::string(all.empty() ? "" : ", ") + kn.name;
  return Failure{strprintf("unknown fault %s (%s)", quote(name).c_str(), all.c_str())};
}

Result<int> commandFromName(std::string_view name) {
  const std::string s(name);
  for (const auto& cn : kCmdNames)
    if (boost::beast::iequals(name, cn.name)) return cn.code;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  // The whole text must be the number: "12" gives 12, while "12x", an empty text and "32" fail.
  if (!s.empty() && end == s.c_str() + s.size() && v >= 0 && v <= 31) return static_cast<int>(v);
  return Failure{strprintf("unknown command %s", quote(name).c_str())};
}

}  // namespace tervano::sim
