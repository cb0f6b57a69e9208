// A misbehaviour a simulated device shows on demand: bad timing, bad framing, bad statuses,
// bad values, or a failing open. Set from tests (Simulator::addFault) and from scenarios.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tervano::sim {

enum class FaultKind {
  LateAnswer,   // the answer comes `delay` later (default 250 ms: past the host's 200 ms limit)
  NoAnswer,     // the request is swallowed
  WrongSeq,     // the answer carries the request's sequence number + 1
  ShortReport,  // the input report is the single byte 0x01
  BadLength,    // a 64-byte report whose length byte promises more than 61 payload bytes
  Status,       // the answer carries status `status`; a non-OK one drops the payload
  StuckChunk,   // chunk answers report remaining bytes but carry none
  NaN,          // measured values become NaN
  Inf,          // ... +infinity
  NegInf,       // ... -infinity
  OpenBusy,     // open fails as for an interface claimed by another program
  OpenDenied,   // open fails as for missing permission
  Garbage,      // the answer is random bytes, replayed from the serial; the request is not run
  LieLength,    // counts and lengths in the answer lie (see LieHow)
  HangOnClose,  // closing the device never returns, as with a wedged USB driver
};

// How a LieLength fault lies.
enum class LieHow {
  More,    // chunk answers claim 1000 more remaining bytes than exist; past the end they are empty
  Max,     // chunk answers claim 0xFFFF remaining; past the end they carry filler bytes
  Up,      // the remaining count grows with the offset instead of shrinking; filler past the end
  Fields,  // length fields inside answers lie (Discover, Description and Capabilities blocks,
           // the length byte of every other answer)
  Cycle,   // each time the fault acts, the next of More, Max, Up, Fields
};

struct FaultRule {
  FaultKind kind = FaultKind::LateAnswer;
  int cmd = -1;        // command code it applies to; -1: every command (ignored by open faults)
  unsigned every = 1;  // acts on every n-th matching request (every=10: the 10th, 20th, ...)
  unsigned times = 0;  // acts at most this often; 0: without limit
  std::chrono::milliseconds delay{250};  // LateAnswer
  uint8_t status = 5;                    // Status; 5 is "Not ready"
  int channel = -1;                      // value faults: value index from 0; -1: every channel
  LieHow lie = LieHow::Cycle;            // LieLength

  // Whether a request with this command counts for the rule. Value faults match ReadCurrentData
  // and ReadNewData when cmd is -1; open faults match every open (kOpenCall), close faults every
  // close (kCloseCall).
  bool matches(int requestCmd) const;

  std::string String() const;
};

// A rule in force on one device, with its counts.
class ActiveFault {
 public:
  explicit ActiveFault(FaultRule r) : rule_(r) {}
  const FaultRule& rule() const { return rule_; }
  // Counts a matching request and tells whether the rule acts on it.
  bool fire(int requestCmd);

 private:
  FaultRule rule_;
  unsigned seen_ = 0;
  unsigned acted_ = 0;
};

// The request codes with which opening and closing the device count for a rule.
inline constexpr int kOpenCall = -1;
inline constexpr int kCloseCall = -2;

bool isValueFault(FaultKind k);
bool isOpenFault(FaultKind k);
bool isCloseFault(FaultKind k);

// "late-answer", "no-answer", "wrong-seq", "short-report", "bad-length", "status",
// "stuck-chunk", "nan", "inf", "-inf", "open-busy", "open-denied", "garbage", "lie-length",
// "hang-on-close".
std::string_view faultKindName(FaultKind k);
Result<FaultKind> faultKindFromName(std::string_view name);

// "more", "max", "up", "fields", "cycle".
std::string_view lieHowName(LieHow h);
Result<LieHow> lieHowFromName(std::string_view name);

// Command code from its name as the device family names it ("Trigger", case ignored) or from a
// decimal number 0..31.
Result<int> commandFromName(std::string_view name);

}  // namespace tervano::sim
