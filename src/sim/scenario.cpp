/*
 * Turns the text of a scenario into a checked Scenario of devices, channels, faults and timed
 * events. LoadScenario reads the file up to a size limit and hands it to ParseScenario, which runs
 * a fresh Parser over it. Each line goes through tokenize, and statement picks device, channel or
 * event by the first word. Those methods fill the one Scenario the Parser holds. finish must run
 * last, because a statement may name a serial before the device that declares it. The first error
 * stops the parse and is reported with source and line number.
 */
#include "sim/scenario.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "base/ascii.h"
#include "base/strfmt.h"

namespace tervano::sim {

namespace {

// A scenario is a hand-written page of text; anything this large is a wrong path.
constexpr size_t kMaxScenarioBytes = 1 << 20;

struct Token {
  std::string key;    // the word, or the part before '='
  std::string value;  // after '=', quotes removed
  // Tells "name=" from "name": both leave value empty, but only the first sets this.
  bool hasValue = false;
};

// One escape inside quoted text, starting at the backslash; appends the byte it stands for and
// returns the escape's length. \xHH is any byte, so that texts can carry invalid UTF-8; \0 is a
// NUL, which device texts may hold since they travel with a length byte.
Result<size_t> unescape(std::string_view line, size_t at, std::string& out) {
  if (at + 1 >= line.size()) return Failure{"unterminated quoted text"};
  switch (const char c = line[at + 1]) {
    case '"':
    case '\\':
      out.push_back(c);
      return size_t{2};
    case 'n':
      out.push_back('\n');
      return size_t{2};
    case 't':
      out.push_back('\t');
      return size_t{2};
    case 'r':
      out.push_back('\r');
      return size_t{2};
    case '0':
      out.push_back('\0');
      return size_t{2};
    case 'x': {
      // A digit past the end of the line counts as -1, so a cut-off escape fails in the same way
      // as a wrong digit.
      const int hi = at + 2 < line.size() ? ascii::hexValue(line[at + 2]) : -1;
      const int lo = at + 3 < line.size() ? ascii::hexValue(line[at + 3]) : -1;
      if (hi < 0 || lo < 0) return Failure{"\\x needs two hex digits (\\x00..\\xff)"};
      out.push_back(static_cast<char>(hi << 4 | lo));
      return size_t{4};
    }
    default: {
      // Plain char may be signed, so a byte such as 0xC3 has to become unsigned before it is
      // compared and printed as hex.
      const auto u = static_cast<unsigned char>(c);
      const std::string what =
          u > ' ' && u < 0x7F ? strprintf("\\%c", c) : strprintf("\\ before byte 0x%02x", u);
      return Failure{strprintf("unknown escape %s in quoted text (known: \\\" \\\\ \\n \\t \\r \\0 \\xHH)",
                               what.c_str())};
    }
  }
}

// Splits one line into words and key=value pairs. Values may be double-quoted (with the escapes
// of unescape) and may hold blanks inside parentheses, as in value=sine(20, 5, 60). '#' outside
// quotes starts a comment.
Result<std::vector<Token>> tokenize(std::string_view line) {
  std::vector<Token> out;
  size_t i = 0;
  const auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t' || line[k] == '\r'; };
  while (true) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size() || line[i] == '#') break;
    Token t;
    std::string* cur = &t.key;
    int depth = 0;
    // Inside parentheses neither a blank nor '#' ends the token; outside them either one does.
    while (i < line.size() && (depth > 0 || (!blank(i) && line[i] != '#'))) {
      const char c = line[i];
      // Only the first unquoted '=' splits the token. Later ones belong to the value, so a=b=c
      // gives key a and value b=c.
      if (c == '=' && !t.hasValue) {
        t.hasValue = true;
        cur = &t.value;
        ++i;
        continue;
      }
      // Quoted text is appended to whichever part is being read, so a"b c"d becomes the single
      // word ab cd. Blanks, '#', '=' and parentheses lose their meaning here, because this loop
      // consumes them before the tests outside see them.
      if (c == '"') {
        ++i;
        bool closed = false;
        while (i < line.size()) {
          if (line[i] == '\\') {
            auto n = unescape(line, i, *cur);
            if (!n) return n.error();
            i += *n;
          } else if (line[i] == '"') {
            closed = true;
            ++i;
            break;
          } else {
            cur->push_back(line[i++]);
          }
        }
        if (!closed) return Failure{"unterminated quoted text"};
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') --depth;
      // Blanks inside parentheses are dropped: value=sine(20, 5, 60) yields the value
      // sine(20,5,60).
      if (!(depth > 0 && blank(i))) cur->push_back(c);
      ++i;
    }
    if (depth > 0) return Failure{"missing ')'"};
    out.push_back(std::move(t));
  }
  return out;
}

Result<unsigned long> parseUnsigned(const Token& t, unsigned long max) {
  const std::string& s = t.value;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads 0x10 as 16, and a leading zero means octal, so 010 is 8.
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  // strtoul accepts a minus sign and wraps the result around, hence the explicit test for '-'.
  // errno catches numbers too large for unsigned long, and comparing end with the end of the
  // string catches trailing text.
  if (s.empty() || s[0] == '-' || end != s.c_str() + s.size() || errno || v > max)
    return Failure{strprintf("%s=%s: expected a whole number 0..%lu", t.key.c_str(), quote(s).c_str(), max)};
  return v;
}

// "250ms", "1.5s", "2min".
Result<Millis> parseDuration(std::string_view text) {
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  const std::string unit(end);
  double factor = 0;
  if (unit == "ms")
    factor = 1;
  else if (unit == "s")
    factor = 1000;
  else if (unit == "min")
    factor = 60000;
  // !(v >= 0) also refuses NaN, which v < 0 would let through. The upper limit stops infinity and
  // keeps the product within what llround can return. For "1.5s" the product is 1.5 * 1000 = 1500
  // ms.
  if (end == s.c_str() || factor == 0 || !(v >= 0) || v * factor > 1e12)
    return Failure{strprintf("bad duration %s (a number with ms, s or min, e.g. 250ms)", quote(s).c_str())};
  return Millis(std::llround(v * factor));
}

// "1.4" -> major 1, minor 4.
Result<std::pair<uint16_t, uint16_t>> parseVersion(const Token& t) {
  unsigned major = 0, minor = 0;
  char rest = 0;
  // The trailing %c detects leftovers: "1.4" converts two items and passes, "1.4x" converts three
  // and "1" only one, so both fail.
  if (std::sscanf(t.value.c_str(), "%u.%u%c", &major, &minor, &rest) != 2 || major > 0xFFFF || minor > 0xFFFF)
    return Failure{strprintf("%s=%s: expected MAJOR.MINOR", t.key.c_str(), quote(t.value).c_str())};
  return std::pair{static_cast<uint16_t>(major), static_cast<uint16_t>(minor)};
}

Result<bool> parseYesNo(const Token& t) {
  if (t.value == "yes" || t.value == "true") return true;
  if (t.value == "no" || t.value == "false") return false;
  return Failure{strprintf("%s=%s: expected yes or no", t.key.c_str(), quote(t.value).c_str())};
}

// Holds the state of one parse. It is good for a single run, since finish moves the scenario out
// and lines_ and the pending faults are not reset.
class Parser {
 public:
  explicit Parser(std::string_view source) : source_(source) {}

  Result<Scenario> run(std::string_view text) {
    int lineNo = 0;
    size_t pos = 0;
    // pos may equal the text's size, which gives one last empty line after a final newline. A last
    // line without a newline sets pos to size + 1 and so ends the loop.
    while (pos <= text.size()) {
      const size_t nl = text.find('\n', pos);
      const auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
      // Set before the line is tokenized, because fail, device and event all take their line
      // number from line_.
      line_ = ++lineNo;
      auto toks = tokenize(line);
      if (!toks) return fail(toks.error().msg);
      if (toks->empty()) continue;
      if (auto err = statement(*toks)) return fail(err->msg);
    }
    return finish();
  }

 private:
  Failure fail(const std::string& msg) const { return failAt(line_, msg); }
  Failure failAt(int line, const std::string& msg) const {
    // source_ is a view and need not end in a NUL, so its length is passed as the precision.
    return Failure{
        strprintf("%.*s:%d: %s", static_cast<int>(source_.size()), source_.data(), line, msg.c_str())};
  }

  // An empty Error means success; run adds the source and line to a message that comes back.
  Error statement(const std::vector<Token>& t) {
    const std::string& word = t[0].key;
    if (t[0].hasValue)
      return makeError(strprintf("expected a statement, got %s", quote(word + "=" + t[0].value).c_str()));
    if (word == "device") return device(t);
    if (word == "channel") return channel(t);
    if (word == "repeat") {
      if (t.size() != 2 || t[1].hasValue) return makeError("expected: repeat <duration>");
      auto d = parseDuration(t[1].key);
      if (!d) return makeError(d.error().msg);
      // The duration is already rounded to whole milliseconds here, so 0.4ms is refused as well.
      if (d->count() == 0) return makeError("repeat needs a period above 0");
      scenario_.repeat = *d;
      return std::nullopt;
    }
    if (word == "at") {
      if (t.size() < 3 || t[1].hasValue)
        return makeError("expected: at <time> <plug|unplug|replug|fault|clear> ...");
      auto d = parseDuration(t[1].key);
      if (!d) return makeError(d.error().msg);
      // Dropping "at" and the time leaves the same token layout as an untimed statement, so event
      // can parse both: in "at 2s unplug 7" it sees "unplug 7".
      return event(*d, std::vector<Token>(t.begin() + 2, t.end()), true);
    }
    return event(Millis(0), t, false);
  }

  Error device(const std::vector<Token>& t) {
    ScenarioDevice sd;
    DeviceSpec& s = sd.spec;
    bool haveSerial = false;
    for (size_t i = 1; i < t.size(); ++i) {
      const Token& k = t[i];
      if (!k.hasValue)
        return makeError(strprintf("device: expected key=value, got %s", quote(k.key).c_str()));
      // The num and dur lambdas cannot return from device, so they leave their failure here, and
      // the test after the key chain picks it up before the next key is read.
      Error err;
      auto num = [&](auto& field, unsigned long max) {
        auto v = parseUnsigned(k, max);
        if (!v)
          err = makeError(v.error().msg);
        else
          field = static_cast<std::remove_reference_t<decltype(field)>>(*v);
      };
      auto dur = [&](Millis& field) {
        auto v = parseDuration(k.value);
        if (!v)
          err = makeError(strprintf("%s: %s", k.key.c_str(), v.error().msg.c_str()));
        else
          field = *v;
      };
      if (k.key == "serial") {
        num(s.serial, 0xFFFFFFFF);
        haveSerial = true;
      } else if (k.key == "name") {
        s.name = k.value;
      } else if (k.key == "product") {
        s.product = k.value;
      } else if (k.key == "manufacturer") {
        s.manufacturer = k.value;
      } else if (k.key == "usb-serial") {
        s.usbSerial = k.value;
      } else if (k.key == "vid") {
        num(s.vendorId, 0xFFFF);
      } else if (k.key == "pid") {
        num(s.productId, 0xFFFF);
      } else if (k.key == "release") {
        num(s.releaseNumber, 0xFFFF);
      } else if (k.key == "version") {
        num(s.version, 0xFF);
      } else if (k.key == "class") {
        num(s.capClass, 0xFF);
      } else if (k.key == "sw") {
        auto v = parseVersion(k);
        if (!v) return makeError(v.error().msg);
        s.swMajor = v->first;
        s.swMinor = v->second;
      } else if (k.key == "swdesc") {
        s.swDesc = k.value;
      } else if (k.key == "swnumber") {
        num(s.swNumber, 0xFFFF);
      } else if (k.key == "bootloader") {
        if (k.value == "none") {
          s.bootloader.reset();
        } else {
          auto v = parseVersion(k);
          if (!v) return makeError(v.error().msg);
          // Created only when absent, so a repeated key updates the existing bootloader instead of
          // replacing it.
          if (!s.bootloader) s.bootloader = BootloaderSpec{};
          s.bootloader->swMajor = v->first;
          s.bootloader->swMinor = v->second;
        }
      } else if (k.key == "conversion") {
        dur(s.conversionTime);
      } else if (k.key == "pause") {
        dur(s.pauseTime);
      } else if (k.key == "lead") {
        dur(s.leadTime);
      } else if (k.key == "latency") {
        dur(s.latency);
      } else if (k.key == "jitter") {
        dur(s.jitter);
      } else if (k.key == "sample") {
        dur(s.sampleInterval);
      } else if (k.key == "chunk") {
        num(s.chunkSize, 0xFFFF);
      } else if (k.key == "buffer") {
        num(s.bufferCapacity, 1 << 20);
      } else if (k.key == "ticks") {
        num(s.tickStart, 0xFFFFFFFF);
      } else if (k.key == "plugged") {
        auto v = parseYesNo(k);
        if (!v) return makeError(v.error().msg);
        sd.plugged = *v;
      } else if (k.key == "hostile") {
        auto v = parseYesNo(k);
        if (!v) return makeError(v.error().msg);
        s.hostile = *v;
      } else {
        return makeError(strprintf("device: unknown key %s", quote(k.key).c_str()));
      }
      if (err) return err;
    }
    if (!haveSerial) return makeError("device: serial=<number> is missing");
    // Serials are the key by which events and faults find their device, so two devices must not
    // share one.
    if (lines_.count(s.serial)) return makeError(strprintf("serial %u is declared twice", s.serial));
    // Kept for finish, which checks serials against this map and reports an invalid device at the
    // line that declared it.
    lines_[s.serial] = line_;
    scenario_.devices.push_back(std::move(sd));
    return std::nullopt;
  }

  Error channel(const std::vector<Token>& t) {
    // A channel belongs to the device declared last before it, so the order of lines matters here,
    // unlike for events and faults.
    if (scenario_.devices.empty()) return makeError("channel before any device");
    ChannelSpec c;
    bool haveName = false, haveShort = false;
    unsigned long count = 0;  // 0: one channel, names as written
    for (size_t i = 1; i < t.size(); ++i) {
      const Token& k = t[i];
      if (!k.hasValue)
        return makeError(strprintf("channel: expected key=value, got %s", quote(k.key).c_str()));
      if (k.key == "name") {
        c.name = k.value;
        haveName = true;
      } else if (k.key == "short") {
        c.shortName = k.value;
        haveShort = true;
      } else if (k.key == "unit") {
        c.unit = k.value;
      } else if (k.key == "fmt") {
        // The converted byte is only used to check the format; the channel keeps the text.
        if (auto b = dispAccuracyByte(k.value); !b) return makeError(b.error().msg);
        c.format = k.value;
      } else if (k.key == "value") {
        auto g = ValueGenerator::parse(k.value);
        if (!g) return makeError(g.error().msg);
        c.value = *g;
      } else if (k.key == "count") {
        auto v = parseUnsigned(k, kMaxHostileChannels);
        // 0 is refused because count uses it for "no count given". count=1 is not the same as
        // leaving it out: it names the channel T1 instead of T.
        if (!v || *v == 0)
          return makeError(
              strprintf("count=%s: expected 1..%zu", quote(k.value).c_str(), kMaxHostileChannels));
        count = *v;
      } else {
        return makeError(strprintf("channel: unknown key %s", quote(k.key).c_str()));
      }
    }
    if (!haveName) return makeError("channel: name=<text> is missing");
    // Done before the copies are made, so a defaulted short name gets the same number as the name.
    // name=T count=3 gives T1, T2 and T3 for both.
    if (!haveShort) c.shortName = c.name;
    auto& channels = scenario_.devices.back().spec.channels;
    if (count == 0) {
      channels.push_back(std::move(c));
      return std::nullopt;
    }
    // Checks the total before adding anything, counting the channels the device already has.
    if (channels.size() + count > kMaxHostileChannels)
      return makeError(strprintf("%zu channels do not fit the one-byte channel count (at most %zu)",
                                 channels.size() + count, kMaxHostileChannels));
    for (unsigned long n = 1; n <= count; ++n) {
      ChannelSpec copy = c;
      copy.name += std::to_string(n);
      copy.shortName += std::to_string(n);
      channels.push_back(std::move(copy));
    }
    return std::nullopt;
  }

  // Expects the action in t[0] and the serial in t[1]; only a fault may have more tokens. The
  // serial is not looked up here, since its device may come later in the text.
  Error event(Millis at, const std::vector<Token>& t, bool timed) {
    using A = ScenarioEvent::Action;
    static const std::map<std::string, A> kActions = {{"plug", A::Plug},
                                                      {"unplug", A::Unplug},
                                                      {"replug", A::Replug},
                                                      {"fault", A::Fault},
                                                      {"clear", A::Clear}};
    const auto it = kActions.find(t[0].key);
    if (t[0].hasValue || it == kActions.end())
      return makeError(
          strprintf("unknown statement %s (device, channel, fault, plug, unplug, replug, clear, at, repeat)",
                    quote(t[0].key).c_str()));
    ScenarioEvent ev;
    ev.at = at;
    ev.action = it->second;
    ev.line = line_;
    if (t.size() < 2 || t[1].hasValue)
      return makeError(strprintf("%s: the device's serial is missing", t[0].key.c_str()));
    // The serial is a bare word, so it is wrapped as a key=value token; a bad one is then reported
    // as serial=... like in a device statement.
    Token serialTok{"serial", t[1].key, true};
    auto serial = parseUnsigned(serialTok, 0xFFFFFFFF);
    if (!serial) return makeError(serial.error().msg);
    ev.serial = static_cast<uint32_t>(*serial);

    if (ev.action != A::Fault) {
      if (t.size() > 2)
        return makeError(strprintf("%s: unexpected %s", t[0].key.c_str(), quote(t[2].key).c_str()));
    } else {
      auto f = fault(t);
      if (!f) return makeError(f.error().msg);
      ev.fault = *f;
    }
    // A fault without "at" is part of the device's starting state, not an event. It waits here
    // until finish can find the device. Other untimed actions become ordinary events at time 0.
    if (!timed && ev.action == A::Fault) {
      pendingInitialFaults_.push_back(ev);
      return std::nullopt;
    }
    scenario_.events.push_back(ev);
    return std::nullopt;
  }

  // Tokens 0 to 2 are "fault", the serial and the kind. The kind comes before the options because
  // it decides which are accepted: delay, for instance, is an unknown key for anything but
  // late-answer.
  Result<FaultRule> fault(const std::vector<Token>& t) {
    if (t.size() < 3 || t[2].hasValue) return Failure{"fault: the fault's kind is missing"};
    auto kind = faultKindFromName(t[2].key);
    if (!kind) return kind.error();
    FaultRule r;
    r.kind = *kind;
    bool haveCode = false;
    for (size_t i = 3; i < t.size(); ++i) {
      const Token& k = t[i];
      if (!k.hasValue) return Failure{strprintf("fault: expected key=value, got %s", quote(k.key).c_str())};
      if (k.key == "cmd") {
        auto c = commandFromName(k.value);
        if (!c) return c.error();
        r.cmd = *c;
      } else if (k.key == "every" || k.key == "times") {
        auto v = parseUnsigned(k, 1u << 30);
        if (!v) return v.error();
        // times=0 is accepted and means no limit, whereas every=0 is refused.
        if (k.key == "every" && *v == 0) return Failure{"every=0: expected 1 or more"};
        (k.key == "every" ? r.every : r.times) = static_cast<unsigned>(*v);
      } else if (k.key == "delay" && r.kind == FaultKind::LateAnswer) {
        auto d = parseDuration(k.value);
        if (!d) return d.error();
        r.delay = *d;
      } else if (k.key == "code" && r.kind == FaultKind::Status) {
        auto v = parseUnsigned(k, 15);
        if (!v) return v.error();
        r.status = static_cast<uint8_t>(*v);
        haveCode = true;
      } else if (k.key == "channel" && isValueFault(r.kind)) {
        auto v = parseUnsigned(k, kMaxHostileChannels);
        if (!v || *v == 0)
          return Failure{strprintf("channel=%s: expected 1..%zu", k.value.c_str(), kMaxHostileChannels)};
        // Scenarios count channels from 1 and the rule from 0, so channel=3 is stored as 2.
        // Without the key it stays at -1, which stands for every channel.
        r.channel = static_cast<int>(*v) - 1;
      } else if (k.key == "how" && r.kind == FaultKind::LieLength) {
        auto h = lieHowFromName(k.value);
        if (!h) return h.error();
        r.lie = *h;
      } else {
        return Failure{strprintf("fault %s: unknown key %s", t[2].key.c_str(), quote(k.key).c_str())};
      }
    }
    // FaultRule has a default status, but a scenario has to name the code itself.
    if (r.kind == FaultKind::Status && !haveCode) return Failure{"fault status: code=<0..15> is missing"};
    return r;
  }

  // Runs the checks that need the whole text: serials resolve regardless of line order, and a
  // device is validated only once its channels are complete.
  Result<Scenario> finish() {
    for (const auto& ev : pendingInitialFaults_) {
      // Reported at the line of the fault statement, as line_ now stands at the end of the text.
      if (!lines_.count(ev.serial)) return failAt(ev.line, strprintf("no device with serial %u", ev.serial));
      for (auto& sd : scenario_.devices)
        if (sd.spec.serial == ev.serial) sd.faults.push_back(ev.fault);
    }
    for (const auto& ev : scenario_.events)
      if (!lines_.count(ev.serial)) return failAt(ev.line, strprintf("no device with serial %u", ev.serial));
    for (const auto& sd : scenario_.devices)
      if (auto err = sd.spec.validate()) return failAt(lines_.at(sd.spec.serial), err->msg);
    // The sort has to be stable so that events with equal times keep their order in the text.
    // "unplug 7" followed by "plug 7", both at time 0, must not swap.
    std::stable_sort(scenario_.events.begin(), scenario_.events.end(),
                     [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.at < b.at; });
    // scenario_ is a member, so without std::move it would be copied.
    return std::move(scenario_);
  }

  std::string_view source_;
  int line_ = 0;
  Scenario scenario_;
  std::map<uint32_t, int> lines_;  // serial -> line of its device statement
  std::vector<ScenarioEvent> pendingInitialFaults_;
};

}  // namespace

Result<Scenario> ParseScenario(std::string_view text, std::string_view source) {
  return Parser(source).run(text);
}

Result<Scenario> LoadScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure{strprintf("cannot read scenario file %s", quote(path).c_str())};
  std::string text;
  // One byte more than the limit is requested, which tells a file of exactly 1 MiB, which is
  // accepted, from a larger one without reading the rest.
  text.resize(kMaxScenarioBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to what was read; the zero bytes left after a short file would otherwise be
  // parsed as text.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxScenarioBytes)
    return Failure{strprintf("scenario file %s is larger than 1 MiB", quote(path).c_str())};
  return ParseScenario(text, path);
}

}  // namespace tervano::sim
