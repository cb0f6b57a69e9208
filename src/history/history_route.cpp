/*
 * Answers the two history requests. The handler puts the sharing headers on the response, then
 * either lists the modules or turns the query string into a Question and writes its answer as
 * JSON. parseQuestion first splits and decodes the query, and checks the numbers only once all
 * five texts are there; the first problem it meets becomes the body of the 400. Between requests
 * the handler holds nothing but its shared pointer to the history.
 */
#include "history/history_route.h"

#include <array>
#include <limits>
#include <optional>
#include <string>

#include "base/strfmt.h"
#include "history/answer_json.h"
#include "web/server/loopback.h"

namespace tervano::history {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kNoRecording = "history needs --record DIR";

// Gives -1 for a character that is no hex digit, which unescape takes as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded query part: '+' is a blank, %XX a byte. nullopt for a broken escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      // Both digits must lie inside the text: "%41" has size 3 and gives 4 * 16 + 1 = 65, an 'A',
      // while "%4" has size 2 and is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

// A decimal integer, with a '-' in front where allowed, within [min, max].
std::optional<std::int64_t> integer(std::string_view s, std::int64_t min, std::int64_t max) {
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // Counted after the sign is off, so a negative number may have 19 digits too; a lone "-" is
  // empty by now.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 19 digits fit in an unsigned 64-bit integer; the signed range is checked here.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  // v is at most 9223372036854775807 here, so the negation cannot overflow.
  const auto n = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  if (n < min || n > max) return std::nullopt;
  return n;
}

// Shared with the pages of this computer only, as the device list is.
void share(files::Response& w, const files::Request& r) {
  if (const auto origin = r.msg.find(http::field::origin);
      origin != r.msg.end() && web::isLoopbackOrigin({origin->value().data(), origin->value().size()}))
    w.set(http::field::access_control_allow_origin, origin->value());
  // The headers depend on the Origin: a cache must not hand one page's answer to another.
  w.set(http::field::vary, "Origin");
}

void plain(files::Response& w, http::status status, std::string_view text) {
  w.result(status);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body().assign(std::string(text));
}

// Leaves the status as it is, unlike plain().
void json(files::Response& w, std::string body) {
  w.set(http::field::content_type, "application/json");
  w.body().assign(std::move(body));
}

}  // namespace

std::variant<Question, std::string> parseQuestion(std::string_view rawQuery) {
  constexpr std::array<std::string_view, 5> kNames = {"serial", "channel", "from", "to", "buckets"};
  // Slot i belongs to kNames[i]. An unset slot means not given; "serial=" does fill its slot, with
  // an empty text that integer() refuses later.
  std::array<std::optional<std::string>, 5> values;
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const auto eq = part.find('=');
    const auto name = unescape(part.substr(0, eq));
    // Decoded only after the split, so a %26 or %3D inside a value is data and no separator. A
    // part without '=' is a name with an empty value.
    const auto value = unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!name || !value) return std::string("the query has a broken %-escape");
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (*name != kNames[i]) continue;
      if (values[i]) return std::string(kNames[i]) + " is given more than once";
      values[i] = *value;
    }
  }
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (!values[i]) return std::string(kNames[i]) + " is missing";

  // One above the lowest 64-bit value, so that a time can be negated, as minuteOf does, without
  // overflow.
  constexpr std::int64_t kMinTime = std::numeric_limits<std::int64_t>::min() + 1;
  constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
  const auto serial = integer(*values[0], 0, 0xFFFFFFFFLL);
  // integer() reads "-0" as 0, which is in range, so the sign needs its own test. The text has a
  // first character here, because integer() refuses an empty one.
  if (!serial || (*values[0])[0] == '-')
    return std::string("serial must be a decimal number from 0 to 4294967295");
  const auto channel = integer(*values[1], 1, 255);
  if (!channel) return std::string("channel must be a number from 1 to 255");
  const auto from = integer(*values[2], kMinTime, kMaxTime);
  if (!from) return std::string("from must be a time in milliseconds since 1970, a whole number");
  const auto to = integer(*values[3], kMinTime, kMaxTime);
  if (!to) return std::string("to must be a time in milliseconds since 1970, a whole number");
  const auto buckets = integer(*values[4], 1, kMaxBuckets);
  if (!buckets)
    return strprintf("buckets must be a number from 1 to %lld", static_cast<long long>(kMaxBuckets));
  if (*from >= *to) return std::string("from must be before to");
  return Question{static_cast<std::uint32_t>(*serial), static_cast<int>(*channel), *from, *to, *buckets};
}

files::Handler RouteHandler(std::shared_ptr<History> history) {
  return [history = std::move(history)](files::Response& w, const files::Request& r) {
    // Set before any return, so that the 400 and 404 answers carry these headers too.
    share(w, r);
    // Tested before the path, which gives both routes the same 404 and keeps the null pointer from
    // the calls below.
    if (!history) return plain(w, http::status::not_found, kNoRecording);
    if (r.path == "/history/modules") return json(w, ModulesJSON(history->Modules()));
    const auto question = parseQuestion(r.rawQuery);
    if (const auto* reason = std::get_if<std::string>(&question))
      return plain(w, http::status::bad_request, *reason);
    const Question& q = std::get<Question>(question);
    json(w, AnswerJSON(q, history->Ask(q)));
  };
}

}  // namespace tervano::history
