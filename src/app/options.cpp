/*
 * Turns an argument list into a filled Settings and prints the usage text, both driven by one
 * constant option table. The parser splits each argument into a name and an optional value, finds
 * the table row, and hands both to one storing function, which writes through the row's member
 * pointer. The first refusal travels back up as a ParseFailure; values stored before it stay in
 * the Settings passed in. For a whole argv, a refusal ends in printed text and process exit, so
 * the caller only sees success. Host and port checks stand apart and have to be called separately.
 */
#include "app/options.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "app/process.h"
#include "base/host_port.h"
#include "base/strfmt.h"
#include "base/userinfo.h"
#include "exports/alarms/command_words.h"
#include "exports/alarms/rule.h"

namespace tervano::app {

// The parsing functions never touch this object: they fill the Settings they are given, and
// parseCommandLine returns its own for the caller to keep.
Settings settings;

namespace {

// Sorted for the usage text at print time; the order here is free.
constexpr Option kOptions[] = {
    {.name = "verbose", .shorthand = 'v', .help = "Increase verbosity", .count = &Settings::verbosity},
    {.name = "version", .help = "Print version and exit", .flag = &Settings::version},
    {.name = "mqtt", .help = "Publish value to mqtt broker", .flag = &Settings::mqtt},
    {.name = "broker", .help = "The broker URI. ex: tcp://DOMAIN:1883", .text = &Settings::broker},
    // New left parts stay within the longest existing one ("--siteplex address"), so that the help
    // column, and with it every existing usage line, stays where it is.
    {.name = "broker-ca",
     .help = "Trust the CA certificates in `file` (PEM) for a TLS broker instead of the system's",
     .text = &Settings::brokerCa},
    {.name = "mqtt-discovery",
     .help = "Announce channels for home automation (=PREFIX, default prefix \"homeassistant\")",
     .text = &Settings::mqttDiscovery,
     .bareValue = "homeassistant"},
    {.name = "siteplex",
     .help = "Publish value to a KVOSiteplex instance at `address`",
     .text = &Settings::siteplex},
    {.name = "dev", .help = "Enable dev mode", .hidden = true, .flag = &Settings::dev},
    {.name = "no-browser", .help = "Do not start the webbrowser", .flag = &Settings::noBrowser},
    {.name = "record", .help = "Record every reading to CSV files in `dir`", .text = &Settings::record},
    {.name = "metrics",
     .help = "Serve metrics for Prometheus at `address` (HOST:PORT)",
     .text = &Settings::metrics},
    {.name = "alarm",
     .help =
         "Alarm when `rule` holds: [SERIAL/]CHANNEL>LIMIT or <LIMIT[,hysteresis=H][,for=30s][,repeat=5m]; "
         "repeatable",
     .list = &Settings::alarms,
     .check = alarms::RuleProblem},
    {.name = "on-alarm",
     .help = "Run `command` (no shell) when an alarm fires, repeats or clears; it reads TERVANO_* variables",
     .text = &Settings::onAlarm,
     .check = alarms::CommandProblem},
    {.name = "simulate",
     .help = "Simulate devices: a number of demo devices or a scenario `file`",
     .hidden = true,
     .text = &Settings::simulate},
};

constexpr std::string_view kHelpRequested = "help requested";

enum class Kind { Count, Switch, Text, List };

// Text is what remains when the other three pointers are null. A row that sets none of the four
// would therefore pass as Text, and apply would go through a null member pointer.
Kind kindOf(const Option& o) {
  return o.count ? Kind::Count : o.flag ? Kind::Switch : o.list ? Kind::List : Kind::Text;
}

// Text and repeatable options take a value; counts and switches may.
bool takesValue(const Option& o) { return kindOf(o) == Kind::Text || kindOf(o) == Kind::List; }

// Only the full name matches; an abbreviation such as --verb is refused as unknown.
const Option* findLong(std::string_view name) {
  for (const Option& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

// Rows without a one-letter form hold 0, so the test for 0 keeps a NUL character from matching the
// first of them.
const Option* findShort(char c) {
  for (const Option& o : kOptions)
    if (o.shorthand != 0 && o.shorthand == c) return &o;
  return nullptr;
}

// A text of the command line as a refusal quotes it, its password masked: any argument may be a
// broker URI with a password, whichever option it was given to.
std::string shown(std::string_view text) { return MaskPassword(text); }

// A signed 64-bit integer in decimal, or with the prefixes 0x (hexadecimal), 0o or 0 (octal),
// 0b (binary); an optional sign first. Returns the error text on refusal.
std::optional<std::string> parseInteger(std::string_view text, std::int64_t& out) {
  const auto syntax = [&] { return strprintf("parsing %s: invalid syntax", quote(shown(text)).c_str()); };
  const auto range = [&] { return strprintf("parsing %s: value out of range", quote(shown(text)).c_str()); };
  // `text` stays whole for the error messages while `s` shrinks as the sign and prefix are taken
  // off. `out` is written only on success, so a refused number leaves the setting as it was.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches both an empty value and a lone sign, and makes the read of s[0] below valid.
  if (s.empty()) return syntax();
  unsigned base = 10;
  // A prefix letter counts only with a digit position after it: "0x1F" drops two characters and
  // reads 1F in base 16, giving 31, while "0x" falls to base 8 and fails on the x. "010" drops one
  // character and gives 8. A plain "0" leaves nothing to read, so n stays 0 and is accepted.
  // OR-ing 0x20 folds capitals, so 0X works too.
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
  }
  // Magnitude limit: 2^63 - 1, or 2^63 for a negative number.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + negative;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return syntax();
    }
    // Letters become 10 to 35 whatever the base, so this one test refuses both an 8 in octal and a
    // g in hexadecimal.
    if (d >= base) return syntax();
    // Tested before multiplying, so n * base + d never passes the limit or wraps. For
    // 9223372036854775808 the last step has n = 922337203685477580 and d = 8: without a sign
    // (limit - 8) / 10 is 922337203685477579 and the number is refused; with a minus the limit is
    // one higher, the quotient equals n and it passes.
    if (n > (limit - d) / base) return range();
    n = n * base + d;
  }
  // Negating while still unsigned lets a magnitude of 2^63 become the lowest int64_t; negating it
  // as a signed number would overflow.
  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return std::nullopt;
}

// Accepts just these twelve spellings, so "tRUE", "yes" and an empty value are refused, with `out`
// left unchanged.
std::optional<std::string> parseBool(std::string_view s, bool& out) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == on) {
      out = true;
      return std::nullopt;
    }
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == off) {
      out = false;
      return std::nullopt;
    }
  }
  return strprintf("parsing %s: invalid syntax", quote(shown(s)).c_str());
}

// The option as error messages name it: "-v, --verbose" or "--mqtt".
std::string displayName(const Option& o) {
  // A string_view need not end in a NUL, so its length is passed as the precision of %.*s.
  return o.shorthand ? strprintf("-%c, --%.*s", o.shorthand, static_cast<int>(o.name.size()), o.name.data())
                     : "--" + std::string(o.name);
}

// Stores a value; `value` is empty for an option written without one (count: add one, switch: on).
std::optional<ParseFailure> apply(const Option& o, std::optional<std::string_view> value, Settings& s) {
  std::optional<std::string> err;
  switch (kindOf(o)) {
    case Kind::Count:
      if (value) {
        // An explicit number replaces the count gathered so far: -v -v=5 gives 5, and a further -v
        // makes it 6.
        err = parseInteger(*value, s.*o.count);
      } else {
        ++(s.*o.count);
      }
      break;
    case Kind::Switch:
      if (value) {
        err = parseBool(*value, s.*o.flag);
      } else {
        s.*o.flag = true;
      }
      break;
    case Kind::Text:
      // An empty folder (an unset variable in a script) would record nothing without a word.
      if ((!o.bareValue.empty() || o.text == &Settings::record) && value && value->empty()) {
        err = "empty value";
      } else if (o.check && value) {
        err = o.check(*value);
      }
      // The bare value is stored without going through `check`, which sees only values written on
      // the command line.
      if (!err) s.*o.text = std::string(value ? *value : o.bareValue);
      break;
    case Kind::List:
      // Dereferencing without a test relies on parseOptions, which supplies a value or refuses
      // first for an option that takes one and has no bareValue. A repeatable row must therefore
      // leave bareValue empty.
      if (o.check) err = o.check(*value);
      if (!err) (s.*o.list).emplace_back(*value);
      break;
  }
  if (!err) return std::nullopt;
  // `err` is set only on paths where a value was given, so *value is valid here. Quoting goes
  // through shown(), which keeps a broker password out of the message.
  return ParseFailure{false, strprintf("invalid argument %s for %s flag: %s", quote(shown(*value)).c_str(),
                                       quote(displayName(o)).c_str(), err->c_str())};
}

ParseFailure refuse(std::string message) { return ParseFailure{false, std::move(message)}; }
ParseFailure helpRequest() { return ParseFailure{true, std::string(kHelpRequested)}; }

std::string str(std::string_view v) { return std::string(v); }

// The value's name shown in the usage text and the help text as shown (without back quotes).
std::pair<std::string, std::string> unquoteHelp(const Option& o) {
  // For --broker-ca the help's `file` replaces "string" as the value name and loses its back
  // quotes in the text. --broker has no quoted word and keeps "string". Switches and options with
  // a bareValue drop the quotes but show no name. An unpaired back quote stays in the text.
  std::string help(o.help);
  std::string valueName = kindOf(o) == Kind::Count               ? "count"
                          : takesValue(o) && o.bareValue.empty() ? "string"
                                                                 : "";
  const auto open = help.find('`');
  const auto close = open == std::string::npos ? open : help.find('`', open + 1);
  if (close != std::string::npos) {
    std::string word = help.substr(open + 1, close - open - 1);
    help = help.substr(0, open) + word + help.substr(close + 1);
    if (kindOf(o) != Kind::Switch && o.bareValue.empty()) valueName = std::move(word);
  }
  return {valueName, help};
}

// " (default ...)" for a default that is not off, zero or empty.
std::string defaultSuffix(const Option& o) {
  // A fresh Settings rather than the one being parsed, so the usage text shows the built-in
  // defaults even when some options were stored before the refusal.
  static const Settings defaults;
  switch (kindOf(o)) {
    case Kind::Count:
      return defaults.*o.count == 0 ? ""
                                    : strprintf(" (default %lld)", static_cast<long long>(defaults.*o.count));
    case Kind::Switch:
      return defaults.*o.flag ? " (default true)" : "";
    case Kind::Text:
      return (defaults.*o.text).empty() ? "" : " (default " + quote(defaults.*o.text) + ")";
    case Kind::List:
      return "";
  }
  return "";
}

// Written by length and not as a format string, so a '%' in a quoted argument is printed as it is.
void writeTo(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

std::span<const Option> optionTable() { return kOptions; }

std::string programNameFrom(const char* argv0) {
  if (!argv0) return "";
  const std::string_view a = argv0;
  const auto slash = a.rfind('/');
  return str(slash == std::string_view::npos ? a : a.substr(slash + 1));
}

std::optional<ParseFailure> parseOptions(std::span<const std::string_view> args, Settings& s) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool hasNext = i + 1 < args.size();
    // Reached only when "--" stands where an option could; after an option that needs a value,
    // "--" is taken as that value.
    if (arg == "--") return std::nullopt;
    if (arg.size() < 2 || arg[0] != '-') continue;  // not an option: ignored

    if (arg[1] == '-') {
      std::string_view name = arg.substr(2);
      // The name has at least one character here, because "--" alone has already returned, so
      // name[0] can be read. This turns away "---x" and "--=x".
      if (name[0] == '-' || name[0] == '=') return refuse("bad flag syntax: " + shown(arg));
      std::optional<std::string_view> value;
      if (const auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const Option* o = findLong(name);
      if (!o) {
        // Looked up after the table, so a row named "help" would take precedence. The part after
        // '=' is already cut off, so --help=x asks for help as well.
        if (name == "help") return helpRequest();
        return refuse("unknown flag: --" + shown(name));
      }
      // The next argument is taken whatever it looks like: --broker --mqtt makes "--mqtt" the
      // broker and leaves publishing off. Switches, counts and options with a bareValue skip this,
      // so in --mqtt false the switch goes on and "false" is ignored as a stray word.
      if (!value && takesValue(*o) && o->bareValue.empty()) {
        if (!hasNext) return refuse("flag needs an argument: " + shown(arg));
        value = args[++i];
      }
      if (auto f = apply(*o, value, s)) return f;
      continue;
    }

    // A group of shorthands: each letter is an option until one of them takes the rest as its value.
    for (std::string_view group = arg.substr(1); !group.empty();) {
      const char c = group[0];
      const Option* o = findShort(c);
      if (!o) {
        if (c == 'h') return helpRequest();
        return refuse(strprintf("unknown shorthand flag: %s in -%s",
                                quoteRune(static_cast<unsigned char>(c)).c_str(), shown(group).c_str()));
      }
      std::optional<std::string_view> value;
      // At least one character must follow the '='. In -v=3 the value is 3; in -v= the v counts
      // once, then '=' is looked up as a shorthand and refused. In -vv=3 the first v adds one and
      // the second sets 3.
      if (group.size() > 2 && group[1] == '=') {
        value = group.substr(2);
        // Emptying the group ends the inner loop once the rest has been used as a value.
        group = {};
      } else if (!takesValue(*o)) {
        group.remove_prefix(1);
      } else if (group.size() > 1) {
        value = group.substr(1);
        group = {};
      } else if (hasNext) {
        value = args[++i];
        group = {};
      } else {
        return refuse(strprintf("flag needs an argument: %s in -%s",
                                quoteRune(static_cast<unsigned char>(c)).c_str(), shown(group).c_str()));
      }
      if (auto f = apply(*o, value, s)) return f;
    }
  }
  return std::nullopt;
}

std::string usageText(std::string_view programName) {
  // Inside this function the name hides the masking function shown(). Sorting pointers leaves the
  // constant table itself untouched.
  std::vector<const Option*> shown;
  for (const Option& o : kOptions)
    if (!o.hidden) shown.push_back(&o);
  std::sort(shown.begin(), shown.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  struct Line {
    std::string left, help;
  };
  std::vector<Line> lines;
  std::size_t widest = 0;
  for (const Option* o : shown) {
    Line line;
    // Both prefixes are eight characters wide, so the long names line up with or without a
    // shorthand.
    line.left = o->shorthand ? strprintf("  -%c, --", o->shorthand) : "      --";
    line.left += o->name;
    auto [valueName, help] = unquoteHelp(*o);
    if (!valueName.empty()) line.left += " " + valueName;
    line.help = help + defaultSuffix(*o);
    widest = std::max(widest, line.left.size());
    lines.push_back(std::move(line));
  }

  std::string out = "Usage of " + str(programName) + ":\n";
  for (const Line& line : lines) {
    out += line.left;
    // Three spaces follow the widest left part and shorter ones are filled up to match.
    // "--siteplex address" makes a left part of 24 characters and "-v, --verbose count" one of 21,
    // which gets 24 - 21 + 3 = 6 spaces.
    out.append(widest - line.left.size() + 3, ' ');
    out += line.help;
    out += '\n';
  }
  return out;
}

namespace {

// HOST:PORT for the option `option` ("--siteplex"); its refusals name the option.
Error checkHostPort(const char* option, std::string_view address) {
  // Empty means the feature is off, so it passes here, before parseHostPort, which is told that a
  // port is required.
  if (address.empty()) return std::nullopt;
  const auto refuse = [&](const std::string& why) {
    return makeError(
        strprintf("invalid %s address %s: %s", option, quote(shown(address)).c_str(), why.c_str()));
  };
  // A URI is the likeliest mistake: say what is expected instead of what its first part is not.
  if (address.find('/') != std::string_view::npos)
    return refuse("HOST:PORT expected, without scheme or path");
  if (auto hostPort = parseHostPort(address, PortRule::Required); !hostPort)
    return refuse(hostPort.error().msg);
  return std::nullopt;
}

}  // namespace

// The table rows for --siteplex and --metrics have no `check`, so parseOptions accepts any text
// for them; a bad address comes to light only when these two functions are called.
Error checkSiteplexAddress(std::string_view address) { return checkHostPort("--siteplex", address); }

Error checkMetricsAddress(std::string_view address) { return checkHostPort("--metrics", address); }

Settings parseCommandLine(int argc, char** argv) {
  Settings s;
  // Set before parsing, because the usage text printed after a refusal needs the name.
  s.programName = programNameFrom(argc > 0 ? argv[0] : nullptr);
  // The views point into argv, while Settings stores copies in its own strings, so the returned
  // object does not depend on this vector.
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto failure = parseOptions(args, s);
  if (!failure) return s;
  // A help request leaves its message out of standard error, so only the usage text appears there.
  if (!failure->helpRequested) writeTo(stderr, failure->message + "\n");
  writeTo(stderr, usageText(s.programName));
  writeTo(stdout, failure->message + "\n");
  exitProcess(2);
}

}  // namespace tervano::app
