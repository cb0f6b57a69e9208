// Rule: one alarm as the user writes it after --alarm, and its parser. The grammar, exactly:
//
//   RULE     = [SERIAL "/"] CHANNEL (">" | "<") LIMIT *("," SETTING)
//   SERIAL   = decimal digits, 0 to 4294967295: only the module with this serial number
//   CHANNEL  = NUMBER | NAME | QUOTED
//   NUMBER   = decimal digits, 1 to 255: the channel's number, counted from 1
//   NAME     = the bytes up to the first ">" or "<", blanks around them dropped; it must not start
//              with a double quote and must not consist of digits alone (that is a NUMBER)
//   QUOTED   = a name in double quotes, taken exactly: it may hold ">", "<", ",", "/", blanks,
//              digits only; escapes \" \\ \n \t \r \0 and \xHH (any byte, two hex digits)
//   LIMIT    = a decimal number: sign, digits, fraction and exponent as in 1.5e3; no NaN or inf
//   SETTING  = "hysteresis=" NUMBER (0 or more) | "for=" DURATION | "repeat=" DURATION
//   DURATION = one or more of  digits "h" | digits "m" | digits "s" | digits "ms",  in that order,
//              each unit at most once: 30s, 5m, 1h, 1h30m, 2m30s, 250ms
//
// Blanks (space, tab) around the operator, the limit, each setting's name and value are dropped.
// Without SERIAL the rule applies to every module with such a channel; a NAME applies to every
// channel of that name. Each setting at most once; `repeat` is at least kMinRepeat.
// Values are compared at the modules' precision (single precision): "> 30" fires for 30.000002,
// and a hysteresis of 0.1 clears "> 30" below the single-precision value nearest to 29.9.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tervano::alarms {

enum class Comparison : std::uint8_t { Above, Below };

// A repeat more often than this would tell the user with nearly every reading, which is the
// flood that alarms with hysteresis and hold time exist to prevent.
inline constexpr std::chrono::milliseconds kMinRepeat{1000};

struct Rule {
  std::string text;                     // exactly as given, for log lines, the command and the page
  std::optional<std::uint32_t> serial;  // none: every module
  std::uint8_t channelNumber = 0;       // 0: the channel is named by channelName
  std::string channelName;              // bytes, as modules name their channels
  Comparison op = Comparison::Above;
  float limit = 0;       // the condition: above (op Above) or below the limit
  float hysteresis = 0;  // 0 or more
  float clearLevel = 0;  // an active alarm clears beyond this: below it (Above), above it (Below)
  std::chrono::milliseconds hold{0};    // the condition must hold this long before it fires
  std::chrono::milliseconds repeat{0};  // while active, tell again this often; 0: never

  // ">" or "<".
  const char* opText() const { return op == Comparison::Above ? ">" : "<"; }
  // Whether a valid value meets the condition, and whether it clears an active alarm.
  bool Meets(float value) const { return op == Comparison::Above ? value > limit : value < limit; }
  bool Clears(float value) const { return op == Comparison::Above ? value < clearLevel : value > clearLevel; }
};

// The rule, or what is wrong with it (without the rule's text: the caller names the rule).
Result<Rule> ParseRule(std::string_view text);

// What is wrong with the rule, or nullopt: the check of the command line.
std::optional<std::string> RuleProblem(std::string_view text);

// Eight lower-case hex digits derived from the rule's text (32-bit FNV-1a): the same rule gets the
// same identifier in every run, whatever other rules are given, so that peers that keep state per
// rule (the MQTT topics, home automation's entities) find it again.
std::string RuleId(std::string_view text);

}  // namespace tervano::alarms
