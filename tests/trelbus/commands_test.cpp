/*
 * Tests the device commands by queueing answers on a fake bus, calling one command on a real link,
 * then checking the decoded result, the error text and the bytes sent. Answers must be queued, or
 * a handler set, before the call. Description and CapabilitiesClass fetch their block in chunks
 * whose answers carry a remaining count, while the other commands decode a single answer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "support/fake_bus.h"
#include "support/recording_sink.h"
#include "trelbus/trelbus.h"

namespace tervano::trelbus {
namespace {

using namespace std::string_literals;
using fake::answer;
using fake::chunk;
using fake::FakeBus;

Bytes f32(float v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return Bytes(b, b + 4);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length goes first as one byte and counts bytes, not characters. A text of 256 bytes would
// wrap to length 0, so texts must stay at 255 bytes or less.
Bytes pstr(const std::string& s) {
  Bytes b{static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// The bus is declared first because the link's initializer uses it, and members are initialized in
// declaration order. A new Link numbers its requests afresh, so with one per case the first plain
// request carries sequence number 1.
struct Link {
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::shared_ptr<Trelbus> link = Trelbus::CreateTrelbus(bus);
};

// ---- Discover ----

TEST(DiscoverTest, Decode) {
  struct Case {
    const char* name;
    Result<TrelRxPkg> ans;
    std::optional<std::tuple<int, uint32_t, int>> want;
    std::string why;  // the reason when there is no record
  };
  // The payload is one byte of version, four of serial with the low byte first, and one of class:
  // 01 02 00 00 gives 0x201, which is 513. Status 2 counts as success, while status 5 fails even
  // with six good bytes.
  const Case cases[] = {
      {"serial low byte first", answer(0, {0x02, 0x01, 0x02, 0x00, 0x00, 0x03}), std::tuple{2, 513u, 3}, ""},
      {"extra bytes ignored", answer(0, {0x01, 0x78, 0x56, 0x34, 0x92, 0x02, 0xFF, 0xFF}),
       std::tuple{1, 0x92345678u, 2}, ""},
      {"status Ok (We)", answer(2, {0x01, 0x01, 0x00, 0x00, 0x00, 0x02}), std::tuple{1, 1u, 2}, ""},
      {"five bytes: no class", answer(0, {0x02, 0x01, 0x02, 0x00, 0x00}), std::nullopt,
       "Discover: answer of 5 bytes, 6 needed"},
      {"three bytes: short serial, no class", answer(0, {0x02, 0x01, 0x02}), std::nullopt,
       "Discover: answer of 3 bytes, 6 needed"},
      {"empty", answer(0), std::nullopt, "Discover: answer of 0 bytes, 6 needed"},
      {"not ready", answer(5, {0x02, 0x01, 0x02, 0x00, 0x00, 0x03}), std::nullopt,
       "Discover: answer status 5 (Not ready)"},
      {"transport error", Failure{"rx timeout"}, std::nullopt, "Discover: rx timeout"},
  };
  for (const auto& c : cases) {
    Link l;
    l.bus->push(c.ans);
    auto d = l.link->Discover();
    ASSERT_EQ(d.ok(), c.want.has_value()) << c.name;
    if (d) {
      EXPECT_EQ(std::tuple(int(d->Version), d->Serial, int(d->Class)), *c.want) << c.name;
    } else {
      EXPECT_EQ(d.error().msg, c.why) << c.name;
    }
    ASSERT_EQ(l.bus->wire().size(), 1u);
    // The second byte packs the sequence number into its top two bits, sets 0x20 when a payload
    // follows, and keeps the command code in the low bits: 1 << 6 | 1 is 0x41. Without a payload
    // there is no length byte either.
    EXPECT_EQ(l.bus->wire()[0], (Bytes{0x01, 0x41})) << c.name;
  }
}

// ---- Description ----

Bytes descHead(const Bytes& swDesc) {
  // After the leading 0xEE come SwMinor 3, SwMajor 1, PrintNumber 42, SwNumber 0x1234, the single
  // byte HwConfig 7 and ProdData 0xABCD, twelve bytes in all. The caller supplies the text's
  // length byte, so a case can give a wrong one.
  return cat({{0xEE, 0x03, 0x00, 0x01, 0x00, 0x2A, 0x00, 0x34, 0x12, 0x07, 0xCD, 0xAB}, swDesc});
}

std::optional<Description> describe(const Bytes& block) {
  Link l;
  l.bus->push(chunk(static_cast<uint16_t>(block.size()), block));
  auto d = l.link->Description();
  EXPECT_EQ(l.bus->wire().at(0), (Bytes{0x01, 0x24, 0x03, 0x00, 0x00, 0x00}));
  if (!d) return std::nullopt;
  return *d;
}

TEST(DescriptionTest, Fields) {
  auto d = describe(cat({descHead(pstr("fw")), {0x00}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SwMinor, 3);
  EXPECT_EQ(d->SwMajor, 1);
  EXPECT_EQ(d->PrintNumber, 42);
  EXPECT_EQ(d->SwNumber, 0x1234);
  EXPECT_EQ(d->HwConfig, 7);
  EXPECT_EQ(d->ProdData, 0xABCD);
  EXPECT_EQ(d->SwDesc, "fw");
  EXPECT_FALSE(d->Bootloader);
}

// Tagged entries follow the text. The low three bits of a tag are its size class: 7 means that a
// length byte follows, as in 0x0F 0x09, and 2 means four bytes, as in 0x2A. The bits above pick
// the entry, so 0x0F and 0x09 both select the bootloader, and an unknown entry is stepped over by
// its size so that the next one is still found.
TEST(DescriptionTest, BlockShapes) {
  // The value is 9 bytes: the 16-bit numbers 12, 3 and 1, then a text length of 2 and "bl".
  const Bytes bootloader{0x0F, 0x09, 0x0C, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x62, 0x6C};
  struct Case {
    const char* name;
    Bytes block;
    bool ok;
    std::string swDesc;
    std::optional<DescriptionBootloader> boot;
  };
  const Bytes throughHwConfig{0xEE, 0x03, 0x00, 0x01, 0x00, 0x2A, 0x00, 0x34, 0x12, 0x07};
  // A damaged bootloader entry only leaves Bootloader empty; the description still succeeds. A
  // text shorter than its length is padded with zero bytes, 4 of 10 giving "abcd" and six zeros,
  // and the expected string needs the s suffix or it would end at the first zero. A text of length
  // 0 is refused when its length byte ends the block.
  const Case cases[] = {
      {"empty block", {}, false, "", std::nullopt},
      {"one byte of ProdData, no text length", cat({throughHwConfig, {0xCD}}), false, "", std::nullopt},
      {"text length 0 as last byte", descHead({0x00}), false, "", std::nullopt},
      {"text length 0 then a skipped entry", cat({descHead({0x00}), {0x10, 0x01}}), true, "", std::nullopt},
      {"text cut short", cat({descHead({10}), {'a', 'b', 'c', 'd'}}), true, "abcd\0\0\0\0\0\0"s,
       std::nullopt},
      {"bootloader entry", cat({descHead(pstr("x")), bootloader}), true, "x",
       DescriptionBootloader{12, 3, 1, "bl"}},
      {"skipped entry before bootloader", cat({descHead(pstr("x")), {0x2A, 9, 9, 9, 9}, bootloader}), true,
       "x", DescriptionBootloader{12, 3, 1, "bl"}},
      // The handler reads its fixed layout whatever the size class says.
      {"bootloader in a class 1 entry",
       cat({descHead(pstr("x")), {0x09, 0x05, 0x00, 0x06, 0x00, 0x07, 0x00, 0x01, 'z'}}), true, "x",
       DescriptionBootloader{5, 6, 7, "z"}},
      {"bootloader value cut short", cat({descHead(pstr("x")), {0x0F, 0x09, 0x0C, 0x00, 0x03}}), true, "x",
       std::nullopt},
      {"bootloader without text", cat({descHead(pstr("x")), {0x0F, 0x06, 1, 0, 2, 0, 3, 0}}), true, "x",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = describe(c.block);
    ASSERT_EQ(d.has_value(), c.ok) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->SwDesc, c.swDesc) << c.name;
    EXPECT_EQ(d->Bootloader, c.boot) << c.name;
  }
}

TEST(DescriptionTest, FetchedInChunks) {
  Link l;
  const Bytes block =
      cat({descHead(pstr("abcdefgh")), {0x0F, 0x09, 0x0C, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x62, 0x6C}});
  // The block is 12 fixed bytes, 9 of text and 11 of bootloader, so the cut at 16 falls inside the
  // text, after "abc". The chunks announce 32 and then 16, because the remaining count includes
  // the bytes of the chunk that carries it.
  const size_t half = block.size() / 2;
  l.bus->push(chunk(block.size(), Bytes(block.begin(), block.begin() + half)));
  l.bus->push(chunk(block.size() - half, Bytes(block.begin() + half, block.end())));
  auto d = l.link->Description();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SwDesc, "abcdefgh");
  EXPECT_EQ(d->Bootloader, (DescriptionBootloader{12, 3, 1, "bl"}));
  EXPECT_EQ(l.bus->wire().at(1), (Bytes{0x01, 0x24, 0x03, 0x00, static_cast<uint8_t>(half), 0x00}));
}

// A set-up command logs nothing: its reason goes to the caller, who tries the set-up again.
TEST(DescriptionTest, FailuresAndTheirReasons) {
  struct Case {
    const char* name;
    Result<TrelRxPkg> ans;
    std::string why;
  };
  // A refused chunk ends the fetch without an error of its own, so status 5 is reported as a block
  // of 0 bytes and not as a status, unlike in Discover.
  const Case cases[] = {
      {"transport error", Failure{"rx timeout"}, "Description: rx timeout"},
      {"not ready gives an empty block", answer(5), "Description: incomplete block (0 bytes)"},
      {"block cut inside the fixed fields", chunk(4, {1, 2, 3, 4}),
       "Description: incomplete block (4 bytes)"},
  };
  for (const auto& c : cases) {
    Link l;
    l.bus->push(c.ans);
    testing::RecordingSink cap(log::Level::Warning);
    auto d = l.link->Description();
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().msg, c.why) << c.name;
    EXPECT_EQ(cap.text(), "") << c.name;
  }
}

// ---- Capabilities ----

struct ChannelDef {
  std::string shortName, name, unit;
  uint8_t disp;
};

// Nine header bytes come first: version, extension, channel count and three 16-bit times, where F4
// 01 is 500. With the three floats that makes 21 bytes before the name. Channel data is stored by
// column, all short names, then all names, units and display bytes, which is why the loops stay
// separate and in this order.
Bytes capsBlock(const std::vector<ChannelDef>& chs, const std::string& name = "Qn9 logger") {
  Bytes b = cat({{0x01, 0x00, static_cast<uint8_t>(chs.size()), 0x05, 0x00, 0xF4, 0x01, 0xE8, 0x03},
                 f32(0.5f),
                 f32(12.25f),
                 f32(-3.0f),
                 pstr(name)});
  for (const auto& c : chs) b = cat({b, pstr(c.shortName)});
  for (const auto& c : chs) b = cat({b, pstr(c.name)});
  for (const auto& c : chs) b = cat({b, pstr(c.unit)});
  for (const auto& c : chs) b.push_back(c.disp);
  return b;
}

// Queues two answers because the command sends two requests: the first answer carries the hash,
// the second the block as one chunk. The wire is copied before the result is examined, so a caller
// gets it on failure too.
std::optional<CapabilitiesClass> capabilities(const Bytes& first, const Bytes& block, uint8_t cls = 2,
                                              std::vector<Bytes>* wire = nullptr) {
  Link l;
  l.bus->push(answer(0, first));
  l.bus->push(chunk(static_cast<uint16_t>(block.size()), block));
  auto c = l.link->CapabilitiesClass(cls);
  if (wire) *wire = l.bus->wire();
  if (!c) return std::nullopt;
  return *c;
}

TEST(CapabilitiesTest, Decode) {
  std::vector<Bytes> wire;
  auto c =
      capabilities({0xDE, 0xAD, 0xBE, 0xEF},
                   capsBlock({{"T", "Temperature", "°C", 0x0A}, {"H", "Humidity", "%", 0x13}}), 2, &wire);
  ASSERT_TRUE(c);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0], (Bytes{0x01, 0x65, 0x01, 0x01}));
  EXPECT_EQ(wire[1], (Bytes{0x01, 0x25, 0x04, 0x02, 0x01, 0x00, 0x00}));
  EXPECT_EQ(c->Hash, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(c->Class, 2);
  EXPECT_EQ(c->ExtClass, 0);
  const CapabilitiesClass2* v = c->GetCapabilitiesClass2();
  ASSERT_NE(v, nullptr);
  CapabilitiesClass2 want;
  want.Version = 1;
  want.Extension = 0;
  want.NumberOfChannels = 2;
  want.LeadTime = 5;
  want.ConversionTime = 500;
  want.PauseTime = 1000;
  want.IdleCurrent = 0.5f;
  want.CycleCurrentWarm = 12.25f;
  want.CycleCurrentCold = -3.0f;
  want.Name = "Qn9 logger";
  want.Channels = {{0, {"T", "Temperature", "°C", {2, 1, "%0.2f"}}},
                   {1, {"H", "Humidity", "%", {3, 2, "%0.3e"}}}};
  EXPECT_EQ(*v, want);
}

// The low three bits are the digits and the next two the format: 1 gives f, 2 gives e, 0 and 3
// give %g. 0x13 is 10 011 in binary, so 3 digits in e form. The top three bits are ignored, so
// 0xEA decodes like 0x0A.
TEST(CapabilitiesTest, DisplayAccuracyByte) {
  const std::tuple<uint8_t, DispAccuracy> cases[] = {
      {0x0A, {2, 1, "%0.2f"}}, {0xEA, {2, 1, "%0.2f"}}, {0x13, {3, 2, "%0.3e"}}, {0x05, {5, 0, "%g"}},
      {0x1D, {5, 3, "%g"}},    {0x08, {0, 1, "%0.0f"}}, {0x17, {7, 2, "%0.7e"}}, {0xFF, {7, 3, "%g"}},
  };
  for (const auto& [byte, want] : cases) {
    auto c = capabilities({1, 2, 3, 4}, capsBlock({{"a", "b", "c", byte}}));
    ASSERT_TRUE(c) << int(byte);
    EXPECT_EQ(c->Value->Channels.at(0).Disp, want) << int(byte);
  }
}

// The hash is the first four bytes of the first answer. With fewer it stays empty but the class
// must still decode, or the -> below would be applied to an empty optional.
TEST(CapabilitiesTest, HashLength) {
  const Bytes block = capsBlock({{"a", "b", "c", 0}});
  EXPECT_FALSE(capabilities({1, 2, 3}, block)->Hash.has_value());
  EXPECT_FALSE(capabilities({}, block)->Hash.has_value());
  EXPECT_EQ(capabilities({1, 2, 3, 4, 5, 6}, block)->Hash, (Bytes{1, 2, 3, 4}));
}

TEST(CapabilitiesTest, BlockShapes) {
  const Bytes noChannels = capsBlock({}, "");
  const Bytes full = capsBlock({{"a", "b", "c", 0x0A}, {"d", "e", "f", 0x0A}});
  struct Case {
    const char* name;
    Bytes block;
    bool ok;
    size_t channels;
  };
  // The cut at 15 leaves the 9 header bytes, one whole float and 2 bytes of the next. An empty
  // name is refused when its length byte ends the block, and one more byte makes it pass.
  const Case cases[] = {
      {"no channels, empty name as last byte", noChannels, false, 0},
      {"no channels, one byte after the name", cat({noChannels, {0x00}}), true, 0},
      {"last display byte missing", Bytes(full.begin(), full.end() - 1), false, 0},
      {"whole block, trailing bytes ignored", cat({full, {1, 2, 3}}), true, 2},
      {"cut inside the currents", Bytes(full.begin(), full.begin() + 15), false, 0},
      {"empty block", {}, false, 0},
  };
  for (const auto& c : cases) {
    auto caps = capabilities({1, 2, 3, 4}, c.block);
    ASSERT_EQ(caps.has_value(), c.ok) << c.name;
    if (caps) {
      EXPECT_EQ(caps->Value->Channels.size(), c.channels) << c.name;
    }
  }
}

TEST(CapabilitiesTest, ElevenChannelsKeyedByIndex) {
  std::vector<ChannelDef> chs;
  for (int i = 0; i < 11; ++i) chs.push_back({"s" + std::to_string(i), "ch" + std::to_string(i), "V", 0x0A});
  auto c = capabilities({1, 2, 3, 4}, capsBlock(chs));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Value->Channels.size(), 11u);
  EXPECT_EQ(c->Value->Channels.at(10).Name, "ch10");
  EXPECT_EQ(c->Value->Channels.at(10).Short, "s10");
}

TEST(CapabilitiesTest, OtherClassGivesNoneAfterBothRequests) {
  std::vector<Bytes> wire;
  EXPECT_FALSE(capabilities({1, 2, 3, 4}, capsBlock({{"a", "b", "c", 0}}), 3, &wire));
  EXPECT_EQ(wire.size(), 2u);
}

TEST(CapabilitiesTest, FailuresAndTheirReasons) {
  struct Case {
    const char* name;
    std::vector<Result<TrelRxPkg>> answers;
    std::string why;
    size_t requests;
  };
  const Case cases[] = {
      {"first request transport error", {Failure{"rx timeout"}}, "CapabilitiesClass: rx timeout", 1},
      {"first answer not OK", {answer(13)}, "CapabilitiesClass: answer status 13 (Cmd error)", 1},
      {"block fetch transport error",
       {answer(0, {1, 2, 3, 4}), Failure{"rx error"}},
       "CapabilitiesClass: rx error",
       2},
      {"block refused: empty block",
       {answer(0, {1, 2, 3, 4}), answer(5)},
       "CapabilitiesClass: incomplete block (0 bytes)",
       2},
  };
  for (const auto& c : cases) {
    Link l;
    for (const auto& a : c.answers) l.bus->push(a);
    testing::RecordingSink cap(log::Level::Warning);
    auto caps = l.link->CapabilitiesClass(2);
    ASSERT_FALSE(caps) << c.name;
    EXPECT_EQ(caps.error().msg, c.why) << c.name;
    EXPECT_EQ(cap.text(), "") << c.name;
    EXPECT_EQ(l.bus->requests().size(), c.requests) << c.name;
  }
}

// ---- Trigger ----

TEST(TriggerTest, Status) {
  // Status 16 is the more-data bit 0x10 over status 0, so it succeeds like 0, 1 and 2.
  const std::pair<Result<TrelRxPkg>, bool> cases[] = {
      {answer(0), true},
      {answer(1), true},
      {answer(2), true},
      {answer(16), true},
      {answer(5), false},
      {answer(13), false},
      {Failure{"rx timeout"}, false},
  };
  for (const auto& [ans, ok] : cases) {
    Link l;
    l.bus->push(ans);
    Error e = l.link->Trigger();
    EXPECT_EQ(!e.has_value(), ok);
    EXPECT_EQ(l.bus->wire().at(0), (Bytes{0x01, 0x4C}));
  }
  Link l;
  l.bus->push(Failure{"hid device closed"});
  // The transport's message comes back as it is, without the command name that Discover,
  // Description and CapabilitiesClass put in front.
  EXPECT_EQ(l.link->Trigger(), makeError("hid device closed"));
}

// ---- ReadCurrentData ----

TEST(ReadCurrentDataTest, RequestPayload) {
  Link l;
  l.bus->setHandler([](const TrelTxPkg&) { return answer(0, {0x00}); });
  ASSERT_TRUE(l.link->ReadCurrentData(false));
  ASSERT_TRUE(l.link->ReadCurrentData(true));
  // With false one payload byte is sent, so 0x69 has the 0x20 bit; with true there is none, and
  // 0x89 is sequence number 2 over command 9.
  EXPECT_EQ(l.bus->wire()[0], (Bytes{0x01, 0x69, 0x01, 0x01}));
  EXPECT_EQ(l.bus->wire()[1], (Bytes{0x01, 0x89}));
}

TEST(ReadCurrentDataTest, Decode) {
  struct Case {
    const char* name;
    Bytes payload;
    int counter, flags;
    std::vector<float> values;
  };
  // The first byte holds the counter in its low half and the flags in its high half, so 0x23 is
  // counter 3 and flags 2. Whole floats follow, and leftover bytes are dropped.
  const Case cases[] = {
      {"two values", cat({{0x23}, f32(1.5f), f32(-2.0f)}), 3, 2, {1.5f, -2.0f}},
      {"seven bytes: one value", cat({{0xF1}, f32(21.75f), {0xAA, 0xBB}}), 1, 15, {21.75f}},
      {"header only", {0x40}, 0, 4, {}},
      {"four bytes: no whole value", {0x05, 1, 2, 3}, 5, 0, {}},
  };
  for (const auto& c : cases) {
    Link l;
    l.bus->push(answer(0, c.payload));
    auto r = l.link->ReadCurrentData(false);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Counter, c.counter) << c.name;
    EXPECT_EQ(r->Flags, c.flags) << c.name;
    EXPECT_EQ(r->Value, c.values) << c.name;
  }
}

TEST(ReadCurrentDataTest, Failures) {
  const std::pair<Result<TrelRxPkg>, std::string> cases[] = {
      {answer(0), "EOF"},
      {Failure{"rx timeout"}, "rx timeout"},
  };
  for (const auto& [ans, msg] : cases) {
    Link l;
    l.bus->push(ans);
    auto r = l.link->ReadCurrentData(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, msg);
  }
  Link l;
  l.bus->push(answer(5, {0x01, 0, 0, 0, 0}));
  EXPECT_FALSE(l.link->ReadCurrentData(false));
}

TEST(ReadCurrentDataTest, FlagsStr) {
  // The digits read from bit 3 down to bit 0, while the names run from bit 0 up: 1010 names
  // WarningError for bit 1, then Reserved2 for bit 3.
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "0000"},
      {1, "0001 (ConversionActive)"},
      {3, "0011 (ConversionActive|WarningError)"},
      {10, "1010 (WarningError|Reserved2)"},
      {4, "0100 (Reserved1)"},
      {15, "1111 (ConversionActive|WarningError|Reserved1|Reserved2)"},
  };
  for (auto [flags, want] : cases) {
    ReadCurrentData r;
    r.Flags = flags;
    EXPECT_EQ(r.FlagsStr(), want);
  }
}

// ---- ReadNewData ----

TEST(ReadNewDataTest, Decode) {
  struct Case {
    const char* name;
    uint8_t n;
    Bytes payload;
    uint32_t ts;
    std::vector<ReadNewDataSample> samples;
  };
  const Bytes ts{0x78, 0x56, 0x34, 0x12};
  // A record is a 16-bit time and n floats, so with n = 2 it takes 10 bytes and a remainder of 6
  // is dropped; with n = 0 six bytes make three records. A two-byte payload is read as a short
  // timestamp, not as a record, even when n is 0.
  const Case cases[] = {
      {"two records of two",
       2,
       cat({ts, {0x10, 0x00}, f32(1), f32(2), {0x20, 0x00}, f32(3), f32(4)}),
       0x12345678,
       {{0x10, {1, 2}}, {0x20, {3, 4}}}},
      {"partial record ignored",
       2,
       cat({ts, {0x10, 0x00}, f32(1), f32(2), {0x20, 0x00}, f32(3)}),
       0x12345678,
       {{0x10, {1, 2}}}},
      {"no values per sample", 0, cat({ts, {1, 0, 2, 0, 3, 0}}), 0x12345678, {{1, {}}, {2, {}}, {3, {}}}},
      {"two-byte payload", 3, {0x34, 0x12}, 0x1234, {}},
      {"two-byte payload, n = 0", 0, {0x34, 0x12}, 0x1234, {}},
      {"timestamp only", 1, ts, 0x12345678, {}},
  };
  for (const auto& c : cases) {
    Link l;
    const WallTime written = WallTime(std::chrono::seconds(1700000000));
    l.bus->setWriteTime(written);
    l.bus->push(answer(0, c.payload));
    auto r = l.link->ReadNewData(c.n);
    ASSERT_TRUE(r) << c.name;
    // The time is the one the bus reports for the write, not the moment of decoding.
    EXPECT_EQ(r->data.Time, written) << c.name;
    EXPECT_EQ(r->data.Ts, c.ts) << c.name;
    ASSERT_EQ(r->data.Data.size(), c.samples.size()) << c.name;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      EXPECT_EQ(r->data.Data[i].Ts, c.samples[i].Ts) << c.name << " #" << i;
      EXPECT_EQ(r->data.Data[i].Value, c.samples[i].Value) << c.name << " #" << i;
    }
    EXPECT_FALSE(r->more) << c.name;
    // n only shapes the decoding and is not sent, so the request is the same in every case.
    EXPECT_EQ(l.bus->wire().at(0), (Bytes{0x01, 0x4A})) << c.name;
  }
}

TEST(ReadNewDataTest, MoreDataFlagAndFailures) {
  {
    Link l;
    l.bus->push(answer(16, {0, 0, 0, 0}));
    auto r = l.link->ReadNewData(1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->more);
  }
  const std::pair<Result<TrelRxPkg>, std::string> cases[] = {
      {answer(0), "EOF"},
      {Failure{"rx timeout"}, "rx timeout"},
  };
  for (const auto& [ans, msg] : cases) {
    Link l;
    l.bus->push(ans);
    auto r = l.link->ReadNewData(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, msg);
  }
  Link l;
  // 21 is the more-data bit 16 over status 5; the flag does not turn a refused answer into a
  // success.
  l.bus->push(answer(21, {0, 0, 0, 0}));
  EXPECT_FALSE(l.link->ReadNewData(2));
}

}  // namespace
}  // namespace tervano::trelbus
