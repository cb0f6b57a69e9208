/*
 * Turns the text of one alarm rule into a checked Rule, or into a message about the first thing
 * found wrong. ParseRule works from left to right on a view that shrinks as parts are taken off:
 * serial, channel, operator, limit, then the settings between commas. The clear level comes last
 * because it needs both the limit and the hysteresis. RuleProblem runs the same parse and keeps
 * only the message, so the two cannot disagree, while RuleId hashes the raw text without parsing
 * it.
 */
#include "exports/alarms/rule.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "base/strfmt.h"

namespace tervano::alarms {

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kDurationForm = "digits with a unit: 30s, 5m, 1h, 1h30m, 250ms";
// Nine digits per part keep the sum of all parts in milliseconds far inside 64 bits.
constexpr std::size_t kMaxDurationDigits = 9;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool allDigits(std::string_view s) {
  // Without this an empty text would count as a number, and decimal() would turn it into 0.
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits into an unsigned value no larger than `max`; nullopt beyond it.
std::optional<std::uint64_t> decimal(std::string_view digits, std::uint64_t max) {
  // The check after each digit also prevents overflow: n is at most `max` before it is multiplied,
  // and the callers' limits are no larger than 32 bits.
  std::uint64_t n = 0;
  for (const char c : digits) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > max) return std::nullopt;
  }
  return n;
}

// The quoted name at the start of `s` (which begins with the quote); `s` is left after the
// closing quote.
Result<std::string> quotedName(std::string_view& s) {
  std::string name;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // The view moves only on success: from "a b">3 with its quotes, five bytes go and >3 is left
      // for the operator.
      s.remove_prefix(i + 1);
      return name;
    }
    if (c != '\\') {
      name += c;
      continue;
    }
    // A backslash as the last byte leaves the loop, so it is reported as a name that is not
    // closed.
    if (++i == s.size()) break;
    switch (s[i]) {
      case '"':
      case '\\':
        name += s[i];
        break;
      case 'n':
        name += '\n';
        break;
      case 't':
        name += '\t';
        break;
      case 'r':
        name += '\r';
        break;
      case '0':
        name += '\0';
        break;
      case 'x': {
        // A digit beyond the end counts as -1, so a cut-off escape fails like a wrong digit. \x41
        // gives 4 * 16 + 1 = 65, the letter A.
        const int hi = i + 1 < s.size() ? ascii::hexValue(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? ascii::hexValue(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return Failure{"\\x in the channel name needs two hex digits"};
        name += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return Failure{
            strprintf("unknown escape \\%s in the channel name (known: \\\" \\\\ \\n \\t \\r \\0 \\xHH)",
                      std::string(1, s[i]).c_str())};
    }
  }
  return Failure{"the quoted channel name is not closed"};
}

// A decimal number that fills `text` and is finite.
std::optional<double> number(std::string_view text) {
  // from_chars takes a minus but no plus, so one plus is dropped here.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // from_chars would read the words inf and nan as numbers. With a minus before them they pass
  // this line and are caught by isfinite below.
  if (text.empty() || text[0] == '+' || text[0] == 'i' || text[0] == 'I' || text[0] == 'n' || text[0] == 'N')
    return std::nullopt;
  double v = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // from_chars stops at the first byte it cannot use, so comparing `end` is what rejects 30C
  // instead of reading it as 30.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A limit such as 1e39 is finite as a double but infinite as a float, and no finite reading could
// be above it.
bool fitsFloat(double v) { return std::isfinite(static_cast<float>(v)); }

Result<std::chrono::milliseconds> duration(std::string_view name, std::string_view text) {
  const auto bad = [&](const char* why) {
    return Failure{strprintf("%s=%s: %s", std::string(name).c_str(), std::string(text).c_str(), why)};
  };
  if (text.empty())
    return Failure{
        strprintf("%s needs a duration: %s", std::string(name).c_str(), std::string(kDurationForm).c_str())};
  struct Unit {
    std::string_view suffix;
    std::int64_t ms;
  };
  // In the order they must appear; "ms" before "m" so that the longer suffix is tried first.
  constexpr Unit kUnits[] = {{"h", 3600000}, {"ms", 1}, {"m", 60000}, {"s", 1000}};
  // Runs parallel to kUnits, so a change to one needs the same change in the other. 1h30m has
  // ranks 0 and 1 and passes; 30m1h falls back from 1 to 0 and 1h1h stays at 0, so both fail.
  constexpr int kRank[] = {0, 3, 1, 2};  // h, ms, m, s by position in the text
  std::int64_t total = 0;
  int lastRank = -1;
  std::string_view s = text;
  while (!s.empty()) {
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0) return bad(strprintf("a duration is %s", std::string(kDurationForm).c_str()).c_str());
    if (digits > kMaxDurationDigits) return bad("too long");
    // The digit count was checked above, so decimal() cannot return nullopt here.
    const auto n = static_cast<std::int64_t>(*decimal(s.substr(0, digits), 999999999));
    s.remove_prefix(digits);
    int found = -1;
    for (int u = 0; u < 4; ++u) {
      if (s.substr(0, kUnits[u].suffix.size()) == kUnits[u].suffix) {
        found = u;
        break;
      }
    }
    if (found < 0) return bad(strprintf("a duration is %s", std::string(kDurationForm).c_str()).c_str());
    if (kRank[found] <= lastRank) return bad("units go from hours to milliseconds, each once (1h30m, 2m30s)");
    lastRank = kRank[found];
    // 1h30m adds 1 * 3600000 and 30 * 60000, which makes 5400000 ms.
    total += n * kUnits[found].ms;
    s.remove_prefix(kUnits[found].suffix.size());
  }
  return std::chrono::milliseconds(total);
}

}  // namespace

Result<Rule> ParseRule(std::string_view text) {
  Rule r;
  r.text = std::string(text);
  std::string_view s = text;
  if (trim(s).empty()) return Failure{"empty rule"};

  std::size_t lead = 0;
  while (lead < s.size() && s[lead] >= '0' && s[lead] <= '9') ++lead;
  // Digits are a serial only with the slash right behind them. Otherwise `s` stays untouched and
  // they belong to the channel, as in 3>25.
  if (lead > 0 && lead < s.size() && s[lead] == '/') {
    const auto serial = decimal(s.substr(0, lead), std::numeric_limits<std::uint32_t>::max());
    if (!serial) return Failure{"the serial number is out of range (0 to 4294967295)"};
    r.serial = static_cast<std::uint32_t>(*serial);
    s.remove_prefix(lead + 1);
  }

  // find_first_not_of gives npos when nothing but blanks is left, and substr would throw on that;
  // min turns it into an empty view.
  s = s.substr(std::min(s.size(), s.find_first_not_of(kBlanks)));
  if (!s.empty() && s[0] == '"') {
    auto name = quotedName(s);
    if (!name) return name.error();
    if (name->empty()) return Failure{"the quoted channel name is empty"};
    r.channelName = std::move(*name);
    s = s.substr(std::min(s.size(), s.find_first_not_of(kBlanks)));
    if (s.empty() || (s[0] != '>' && s[0] != '<'))
      return Failure{"> or < must follow the quoted channel name"};
  } else {
    const auto at = s.find_first_of("<>");
    if (at == std::string_view::npos)
      return Failure{"no comparison: CHANNEL>LIMIT or CHANNEL<LIMIT expected"};
    const std::string_view channel = trim(s.substr(0, at));
    if (channel.empty()) return Failure{strprintf("no channel before %c", s[at])};
    // A number out of range is an error and is not tried as a name, so 256>5 never silently waits
    // for a channel called 256.
    if (allDigits(channel)) {
      const auto n = decimal(channel, 255);
      if (!n || *n == 0)
        return Failure{"the channel number is out of range (1 to 255); quote a name made of digits"};
      r.channelNumber = static_cast<std::uint8_t>(*n);
    } else {
      r.channelName = std::string(channel);
    }
    s.remove_prefix(at);
  }

  // Both branches above leave `s` at the operator, so s[0] exists and is > or <.
  r.op = s[0] == '>' ? Comparison::Above : Comparison::Below;
  s.remove_prefix(1);
  // Searched only behind the operator, so a comma in a channel name does not start a setting.
  const auto comma = s.find(',');
  const std::string_view limitText = trim(s.substr(0, comma));
  // Comes before number(), which would only say that =30 is no number.
  if (!limitText.empty() && limitText[0] == '=')
    return Failure{strprintf("%s= is not supported: the alarm fires strictly %s the limit", r.opText(),
                             r.op == Comparison::Above ? "above" : "below")};
  if (limitText.empty()) return Failure{strprintf("no limit after %s", r.opText())};
  const auto limit = number(limitText);
  if (!limit) return Failure{strprintf("the limit %s is no number", quote(limitText).c_str())};
  if (!fitsFloat(*limit)) return Failure{"the limit is out of range"};
  double hysteresis = 0;

  bool seen[3] = {false, false, false};  // hysteresis, for, repeat
  // `rest` starts with a comma on every pass. A comma at the end of the rule therefore still gives
  // one pass, with an empty setting, and is refused.
  for (std::string_view rest = comma == std::string_view::npos ? std::string_view() : s.substr(comma);
       !rest.empty();) {
    rest.remove_prefix(1);  // the comma
    const auto next = rest.find(',');
    const std::string_view setting = trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    if (setting.empty()) return Failure{"empty setting after a comma"};
    const auto eq = setting.find('=');
    // With no equals sign the whole setting is the key, so a misspelt name is reported as unknown
    // before a missing value is.
    const std::string_view key = trim(setting.substr(0, eq));
    if (key != "hysteresis" && key != "for" && key != "repeat")
      return Failure{strprintf("unknown setting %s (known: hysteresis, for, repeat)", quote(key).c_str())};
    if (eq == std::string_view::npos)
      return Failure{
          strprintf("%s needs a value: %s=...", std::string(key).c_str(), std::string(key).c_str())};
    const std::string_view value = trim(setting.substr(eq + 1));
    const int which = key == "hysteresis" ? 0 : key == "for" ? 1 : 2;
    if (seen[which]) return Failure{strprintf("%s is given twice", std::string(key).c_str())};
    seen[which] = true;
    if (which == 0) {
      const auto h = number(value);
      if (!h || *h < 0)
        return Failure{strprintf("the hysteresis %s is no number of 0 or more", quote(value).c_str())};
      hysteresis = *h;
      continue;
    }
    auto d = duration(key, value);
    if (!d) return d.error();
    if (which == 1) {
      r.hold = *d;
    } else {
      // This also refuses repeat=0s; never repeating is expressed by leaving the setting out.
      if (*d < kMinRepeat) return Failure{"repeat must be 1s or more"};
      r.repeat = *d;
    }
  }

  // Worked out in double and rounded to float once, below. A rule <5 with hysteresis 0.5 clears
  // above 5.5.
  const double clear = r.op == Comparison::Above ? *limit - hysteresis : *limit + hysteresis;
  // Limit and hysteresis can each fit a float while their sum does not: <3e38 with hysteresis 1e38
  // would clear at 4e38.
  if (!fitsFloat(clear) || !fitsFloat(hysteresis)) return Failure{"the hysteresis is out of range"};
  r.limit = static_cast<float>(*limit);
  r.hysteresis = static_cast<float>(hysteresis);
  r.clearLevel = static_cast<float>(clear);
  return r;
}

std::optional<std::string> RuleProblem(std::string_view text) {
  auto r = ParseRule(text);
  if (r) return std::nullopt;
  return r.error().msg;
}

std::string RuleId(std::string_view text) {
  // Blanks count too, so Temp>30 and Temp > 30 get different identifiers although they parse to
  // the same condition.
  std::uint32_t h = 2166136261u;
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // change the identifier from platform to platform.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return strprintf("%08x", h);
}

}  // namespace tervano::alarms
