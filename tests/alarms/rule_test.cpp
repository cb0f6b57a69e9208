// The rule grammar and the command's words, as tables of what users write.
#include "exports/alarms/rule.h"

#include <gtest/gtest.h>

#include "exports/alarms/command_words.h"

namespace tervano::alarms {
namespace {

using namespace std::chrono_literals;

// Checks how the text of an alarm rule becomes a parsed rule, how its levels judge readings, how a
// rule gets its id and how a command line is split into words. The tests are tables of input and
// expected result walked by a loop, plus a few direct checks, and they share no state. Accepted
// text is compared field by field, refused text by its exact message. RuleProblem and
// CommandProblem must report the same message as ParseRule and SplitCommand, so a reworded refusal
// has to be changed in these tables too.
TEST(ParseRule, AcceptedRules) {
  const struct {
    std::string_view text;
    // Empty when the rule names no module, which differs from serial 0: "0/1<-5.5" must give 0.
    // Only a prefix made wholly of digits counts as a serial, so "12a/b>1" keeps its slash as part
    // of the name.
    std::optional<std::uint32_t> serial;
    // Either this is 1 to 255 and the name is empty, or it is 0 and the name is set. Unquoted
    // digits give a number, while a quoted "12" stays a name with number 0.
    unsigned number;
    // An owning string with its own length, because the escapes can put zero bytes into a name;
    // the \x00 case expects four bytes, the first and last of them zero.
    std::string name;
    Comparison op;
    // The clear level lies on the quiet side of the limit by the hysteresis: 30 - 0.5 = 29.5 for a
    // rule above, -5.5 + 1 = -4.5 for a rule below. Without a hysteresis it equals the limit.
    float limit, clear;
    // These come from "for" and "repeat" and are zero when the setting is absent. Units add up:
    // 1h2m3s4ms is 3600000 + 120000 + 3000 + 4 = 3723004 ms.
    std::chrono::milliseconds hold, repeat;
  } cases[] = {
      {"Temperature>30", {}, 0, "Temperature", Comparison::Above, 30, 30, 0ms, 0ms},
      {"Temperature>30,hysteresis=0.5", {}, 0, "Temperature", Comparison::Above, 30, 29.5f, 0ms, 0ms},
      {"4711/Temperature>30", 4711u, 0, "Temperature", Comparison::Above, 30, 30, 0ms, 0ms},
      {"0/1<-5.5,hysteresis=1", 0u, 1, "", Comparison::Below, -5.5f, -4.5f, 0ms, 0ms},
      {"4294967295/255>1e3", 4294967295u, 255, "", Comparison::Above, 1000, 1000, 0ms, 0ms},
      {"2<+.5", {}, 2, "", Comparison::Below, 0.5f, 0.5f, 0ms, 0ms},
      {"Humidity<20,for=30s,repeat=5m,hysteresis=5", {}, 0, "Humidity", Comparison::Below, 20, 25, 30s, 5min},
      {"Battery<3.3,repeat=1h", {}, 0, "Battery", Comparison::Below, 3.3f, 3.3f, 0ms, 1h},
      {"T>1,for=1h30m", {}, 0, "T", Comparison::Above, 1, 1, 90min, 0ms},
      {"T>1,for=2m30s,repeat=1s", {}, 0, "T", Comparison::Above, 1, 1, 150s, 1s},
      {"T>1,for=250ms", {}, 0, "T", Comparison::Above, 1, 1, 250ms, 0ms},
      {"T>1,for=1h2m3s4ms", {}, 0, "T", Comparison::Above, 1, 1, 3723004ms, 0ms},
      {"T>1,for=0s", {}, 0, "T", Comparison::Above, 1, 1, 0ms, 0ms},
      // Blanks around the parts are dropped; inside a name they stay.
      {" Room temperature > 30 , hysteresis = 0.5 , for = 10s ",
       {},
       0,
       "Room temperature",
       Comparison::Above,
       30,
       29.5f,
       10s,
       0ms},
      // Unquoted names may hold commas, slashes, quotes and "=" before the operator.
      {"T, inside>30", {}, 0, "T, inside", Comparison::Above, 30, 30, 0ms, 0ms},
      {"a/b>1", {}, 0, "a/b", Comparison::Above, 1, 1, 0ms, 0ms},
      {"12a/b>1", {}, 0, "12a/b", Comparison::Above, 1, 1, 0ms, 0ms},
      {"x\"y=z>1", {}, 0, "x\"y=z", Comparison::Above, 1, 1, 0ms, 0ms},
      // Quoted names hold anything, digits-only names and escapes included.
      {R"("T, in>side<"<0)", {}, 0, "T, in>side<", Comparison::Below, 0, 0, 0ms, 0ms},
      {R"(7/"12">1)", 7u, 0, "12", Comparison::Above, 1, 1, 0ms, 0ms},
      {R"( "a\"b\\c\n\t\r" > 1)", {}, 0, "a\"b\\c\n\t\r", Comparison::Above, 1, 1, 0ms, 0ms},
      {R"("\x00\xffZ\0">1)", {}, 0, std::string("\0\xffZ\0", 4), Comparison::Above, 1, 1, 0ms, 0ms},
      {"\xc3\xa4u\xc3\x9f\x65re Temperatur>30",
       {},
       0,
       "\xc3\xa4u\xc3\x9f\x65re Temperatur",
       Comparison::Above,
       30,
       30,
       0ms,
       0ms},
  };
  for (const auto& c : cases) {
    const auto r = ParseRule(c.text);
    // Fatal, since the lines below dereference the result; a refused case therefore ends the test
    // before the later cases run.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().msg;
    // The text is kept exactly as written, outer blanks included, even though the parsed parts are
    // trimmed.
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->serial, c.serial) << c.text;
    EXPECT_EQ(r->channelNumber, c.number) << c.text;
    EXPECT_EQ(r->channelName, c.name) << c.text;
    EXPECT_EQ(r->op, c.op) << c.text;
    // Exact float equality on purpose: 3.3 must parse to the same single-precision value as 3.3f.
    EXPECT_EQ(r->limit, c.limit) << c.text;
    EXPECT_EQ(r->clearLevel, c.clear) << c.text;
    EXPECT_EQ(r->hold, c.hold) << c.text;
    EXPECT_EQ(r->repeat, c.repeat) << c.text;
    EXPECT_EQ(RuleProblem(c.text), std::nullopt) << c.text;
  }
}

TEST(ParseRule, RefusalsSayWhatIsWrong) {
  // The first operator ends an unquoted channel, so "T>>30" complains about the limit ">30". Range
  // checks cover the derived level as well: 3e38 and 1e38 each fit a float, but their sum, the
  // clear level, does not.
  const struct {
    std::string_view text;
    std::string_view why;
  } cases[] = {
      {"", "empty rule"},
      {"  ", "empty rule"},
      {"Temperature", "no comparison: CHANNEL>LIMIT or CHANNEL<LIMIT expected"},
      {"Temperature=30", "no comparison: CHANNEL>LIMIT or CHANNEL<LIMIT expected"},
      {">30", "no channel before >"},
      {"4711/ <30", "no channel before <"},
      {"0>1", "the channel number is out of range (1 to 255); quote a name made of digits"},
      {"256>1", "the channel number is out of range (1 to 255); quote a name made of digits"},
      {"4294967296/T>1", "the serial number is out of range (0 to 4294967295)"},
      {"T>", "no limit after >"},
      {"T< ,hysteresis=1", "no limit after <"},
      {"T>=30", ">= is not supported: the alarm fires strictly above the limit"},
      {"T<=30", "<= is not supported: the alarm fires strictly below the limit"},
      {"T>>30", "the limit \">30\" is no number"},
      {"T>thirty", "the limit \"thirty\" is no number"},
      {"T>nan", "the limit \"nan\" is no number"},
      {"T>inf", "the limit \"inf\" is no number"},
      {"T>0x10", "the limit \"0x10\" is no number"},
      {"T>3 0", "the limit \"3 0\" is no number"},
      {"T>1e39", "the limit is out of range"},
      {"T>30,", "empty setting after a comma"},
      {"T>30,,for=1s", "empty setting after a comma"},
      {"T>30,delay=5s", "unknown setting \"delay\" (known: hysteresis, for, repeat)"},
      {"T>30,hysteresis", "hysteresis needs a value: hysteresis=..."},
      {"T>30,hysteresis=-1", "the hysteresis \"-1\" is no number of 0 or more"},
      {"T>30,hysteresis=", "the hysteresis \"\" is no number of 0 or more"},
      {"T>30,hysteresis=1,hysteresis=2", "hysteresis is given twice"},
      {"T>30,for=5", "for=5: a duration is digits with a unit: 30s, 5m, 1h, 1h30m, 250ms"},
      {"T>30,for=", "for needs a duration: digits with a unit: 30s, 5m, 1h, 1h30m, 250ms"},
      {"T>30,for=1.5s", "for=1.5s: a duration is digits with a unit: 30s, 5m, 1h, 1h30m, 250ms"},
      {"T>30,for=5d", "for=5d: a duration is digits with a unit: 30s, 5m, 1h, 1h30m, 250ms"},
      {"T>30,for=-5s", "for=-5s: a duration is digits with a unit: 30s, 5m, 1h, 1h30m, 250ms"},
      {"T>30,for=30m1h", "for=30m1h: units go from hours to milliseconds, each once (1h30m, 2m30s)"},
      {"T>30,for=1m1m", "for=1m1m: units go from hours to milliseconds, each once (1h30m, 2m30s)"},
      {"T>30,for=1234567890s", "for=1234567890s: too long"},
      {"T>30,repeat=500ms", "repeat must be 1s or more"},
      {"T>30,repeat=0s", "repeat must be 1s or more"},
      {"T>30,for=1s,for=2s", "for is given twice"},
      {"T<3e38,hysteresis=1e38", "the hysteresis is out of range"},
      {R"("T>30)", "the quoted channel name is not closed"},
      {R"("T\">30)", "the quoted channel name is not closed"},
      {R"(""<1)", "the quoted channel name is empty"},
      {R"("T"x>1)", "> or < must follow the quoted channel name"},
      {R"("T")", "> or < must follow the quoted channel name"},
      {R"("T\q">1)", "unknown escape \\q in the channel name (known: \\\" \\\\ \\n \\t \\r \\0 \\xHH)"},
      {R"("T\x4">1)", "\\x in the channel name needs two hex digits"},
  };
  for (const auto& c : cases) {
    const auto r = ParseRule(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().msg, c.why) << c.text;
    EXPECT_EQ(RuleProblem(c.text), std::string(c.why)) << c.text;
  }
}

// Limits and clear levels are the modules' single-precision values: a reading of 29.9 does not
// clear "> 30" with a hysteresis of 0.1, a reading just below it does.
TEST(ParseRule, LevelsAreComparedAtTheModulesPrecision) {
  // The clear level must be rounded to a float. The float nearest 29.9 is about 29.8999996, so
  // against a double level of 29.9 that reading would already count as below it.
  const auto r = ParseRule("T>30,hysteresis=0.1");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Meets(30.0f));
  // The next float above 30; the limit itself does not meet the rule.
  EXPECT_TRUE(r->Meets(30.000002f));
  EXPECT_FALSE(r->Clears(29.9f));
  EXPECT_TRUE(r->Clears(29.899998f));
  // Mirrored for a rule below: the clear level is -10 + 2 = -8, and both comparisons are strict,
  // so -10 does not meet and -8 does not clear.
  const auto below = ParseRule("T<-10,hysteresis=2");
  ASSERT_TRUE(below.ok());
  EXPECT_TRUE(below->Meets(-10.5f));
  EXPECT_FALSE(below->Meets(-10.0f));
  EXPECT_FALSE(below->Clears(-8.0f));
  EXPECT_TRUE(below->Clears(-7.9f));
}

TEST(RuleId, StableAndDistinct) {
  EXPECT_EQ(RuleId(""), "811c9dc5");  // the FNV-1a offset basis: nothing mixed in
  // One round of the hash: the basis with its low byte c5 xor 61 = a4, times the FNV prime
  // 01000193, kept to 32 bits.
  EXPECT_EQ(RuleId("a"), "e40c292c");
  EXPECT_EQ(RuleId("Temperature>30"), RuleId("Temperature>30"));
  EXPECT_NE(RuleId("Temperature>30"), RuleId("Temperature>31"));
  // The serial prefix is part of the hashed text, so the same condition on one given module gets
  // its own id.
  EXPECT_NE(RuleId("Temperature>30"), RuleId("4711/Temperature>30"));
}

TEST(SplitCommand, WordsAndQuotes) {
  const struct {
    std::string_view text;
    // Blanks and tabs separate words only outside quotes, and touching pieces join: 'it''s'
    // becomes its. Inside double quotes a backslash escapes only a quote or another backslash;
    // inside single quotes it is an ordinary character. Quoted empty words are kept. Characters
    // such as $, ; and > pass through unchanged, as no shell takes part in the splitting.
    std::vector<std::string> words;
  } cases[] = {
      {"notify", {"notify"}},
      {"  /usr/bin/logger  -t tervano\t", {"/usr/bin/logger", "-t", "tervano"}},
      {"'/opt/my tools/alarm' \"two words\" x", {"/opt/my tools/alarm", "two words", "x"}},
      {"a'b c'd", {"ab cd"}},
      {R"(say "a \"quoted\" \\ word" 'it''s')", {"say", "a \"quoted\" \\ word", "its"}},
      {R"(x 'no \" escapes \n here')", {"x", "no \\\" escapes \\n here"}},
      {R"(x "keeps \n and \$")", {"x", "keeps \\n and \\$"}},
      {"sh -c 'echo \"$TERVANO_CHANNEL\" $(id) `id` > /dev/null'",
       {"sh", "-c", "echo \"$TERVANO_CHANNEL\" $(id) `id` > /dev/null"}},
      {"x '' \"\"", {"x", "", ""}},
      {"a;b|c&d", {"a;b|c&d"}},
  };
  for (const auto& c : cases) {
    const auto w = SplitCommand(c.text);
    ASSERT_TRUE(w.ok()) << c.text << ": " << w.error().msg;
    EXPECT_EQ(*w, c.words) << c.text;
  }
  const struct {
    std::string_view text;
    // Positions count from 1 and name the opening quote: in "run 'it" it has index 4, hence byte
    // 5. An escaped quote does not close the word. An empty first word is refused, though later
    // words may be empty.
    std::string_view why;
  } refused[] = {
      {"", "no command"},
      {" \t ", "no command"},
      {"'' x", "the program's name is empty"},
      {"run 'it", "the quote ' at byte 5 is not closed"},
      {"run \"it\\\"", "the quote \" at byte 5 is not closed"},
  };
  for (const auto& c : refused) {
    const auto w = SplitCommand(c.text);
    ASSERT_FALSE(w.ok()) << c.text;
    EXPECT_EQ(w.error().msg, c.why) << c.text;
    EXPECT_EQ(CommandProblem(c.text), std::string(c.why)) << c.text;
  }
}

}  // namespace
}  // namespace tervano::alarms
