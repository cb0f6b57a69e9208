#include "trelbus/packet.h"

#include <gtest/gtest.h>

#include "trelbus/definitions.h"

namespace tervano::trelbus {
namespace {

TrelTxPkg tx(uint8_t addr, uint8_t cmdCode, uint8_t seq, Bytes data = {}) {
  TrelTxPkg p;
  p.Addr = addr;
  p.Cmd = cmdCode;
  p.Seq = seq;
  p.Data = std::move(data);
  return p;
}

struct PackCase {
  const char* name;
  TrelTxPkg pkg;
  Bytes wire;
};

TEST(PacketTest, Pack) {
  const PackCase cases[] = {
      {"no payload", tx(1, 1, 1), {0x01, 0x41}},
      {"one payload byte", tx(1, 5, 3, {0x01}), {0x01, 0xE5, 0x01, 0x01}},
      {"chunk request", tx(1, 4, 0, {0x00, 0x32, 0x01}), {0x01, 0x24, 0x03, 0x00, 0x32, 0x01}},
      {"other address", tx(7, 12, 2), {0x07, 0x8C}},
      // Sequence numbers keep their low two bits only.
      {"seq wraps", tx(1, 9, 5), {0x01, 0x49}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pkg.Pack(), c.wire) << c.name;
}

TEST(PacketTest, PackFullPayloadLength) {
  const TrelTxPkg p = tx(1, 3, 0, Bytes(255, 0xAB));
  const Bytes w = p.Pack();
  ASSERT_EQ(w.size(), 258u);
  EXPECT_EQ(w[1], 0x23);
  EXPECT_EQ(w[2], 255);
  EXPECT_EQ(w.back(), 0xAB);
}

struct ParseCase {
  const char* name;
  Bytes in;
  uint8_t addr, status, seq;
  Bytes data;
  uint8_t crc;
};

Bytes report(Bytes head, size_t len = 64) {
  head.resize(len, 0);
  return head;
}

TEST(PacketTest, Parse) {
  const ParseCase cases[] = {
      {"payload and check byte", {0x01, 0x60, 0x02, 0xAA, 0xBB, 0x37}, 1, 0, 1, {0xAA, 0xBB}, 0x37},
      {"status Ok (Por)", {0x01, 0x61, 0x02, 0xAA, 0xBB, 0x37}, 1, 1, 1, {0xAA, 0xBB}, 0x37},
      {"64-byte report, more data", report({0x01, 0x50, 0x00}), 1, 16, 1, {}, 0},
      {"three bytes: third is the check byte", {0x01, 0x05, 0x7F}, 1, 5, 0, {}, 0x7F},
      {"two bytes", {0x02, 0xC0}, 2, 0, 3, {}, 0},
      // Byte 2 is a length even with bit 5 clear, once the frame is longer than 3 bytes.
      {"length without payload bit", {0x01, 0x00, 0x01, 0x09}, 1, 0, 0, {0x09}, 0},
      {"payload exactly fills", {0x01, 0x20, 0x01, 0x09}, 1, 0, 0, {0x09}, 0},
      {"three bytes with payload bit", {0x01, 0x20, 0x00}, 1, 0, 0, {}, 0},
      {"status bits above 4 dropped", {0x01, 0xFF, 0x00, 0x11}, 1, 31, 3, {}, 0x11},
  };
  for (const auto& c : cases) {
    auto p = RxPkgFromData(c.in);
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(p->Addr, c.addr) << c.name;
    EXPECT_EQ(p->Status, c.status) << c.name;
    EXPECT_EQ(p->Seq, c.seq) << c.name;
    EXPECT_EQ(p->Data, c.data) << c.name;
    EXPECT_EQ(p->crc, c.crc) << c.name;
  }
}

TEST(PacketTest, ParseRejects) {
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"one byte", {0x01}},
      {"two bytes, payload bit", {0x01, 0x20}},
      {"length 10, 8 bytes", {0x01, 0x20, 10, 1, 2, 3, 4, 5}},
      {"length 2 without payload bit, one byte", {0x01, 0x00, 0x02, 0x00}},
      {"64-byte report, length 62", report({0x01, 0x20, 62})},
  };
  for (const auto& [name, in] : cases) EXPECT_FALSE(RxPkgFromData(in).has_value()) << name;
}

TEST(PacketTest, TextForms) {
  const std::pair<std::string, std::string> cases[] = {
      {tx(1, 12, 2).String(), "cmd: 12 (Trigger), seq: 2, len: 0, data: [], crc: 0"},
      {tx(1, 14, 1).String(), "cmd: 14 (), seq: 1, len: 0, data: [], crc: 0"},
      {tx(3, 2, 0, {1, 200}).String(),
       "addr: 3, cmd: 2 (Assign Address), seq: 0, len: 2, data: [1 200], crc: 0"},
      {RxPkgFromData(report({0x01, 0x50, 0x00}))->String(),
       "status: 16 (Ok More data), seq: 1, len: 0, data: [], crc: 0"},
      {RxPkgFromData(Bytes{0x01, 0x43, 0x01, 0x05, 0x09})->String(),
       "status: 3 (), seq: 1, len: 1, data: [5], crc: 9"},
      {RxPkgFromData(Bytes{0x05, 0x2D, 0x00, 0x00})->String(),
       "addr: 5, status: 13 (Cmd error), seq: 0, len: 0, data: [], crc: 0"},
      {RxPkgFromData(Bytes{0x01, 0x11, 0x00})->String(),
       "status: 17 (Ok (Por) More data), seq: 0, len: 0, data: [], crc: 0"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(PacketTest, IsOkAndMoreData) {
  const std::tuple<uint8_t, bool, bool> cases[] = {
      {0, true, false},   {1, true, false},   {2, true, false},  {16, true, true},
      {17, true, true},   {18, true, true},   {5, false, false}, {13, false, false},
      {14, false, false}, {15, false, false}, {21, false, true}, {3, false, false},
  };
  for (auto [status, ok, more] : cases) {
    TrelRxPkg p;
    p.Status = status;
    EXPECT_EQ(p.IsOk(), ok) << int(status);
    EXPECT_EQ(p.MoreDataAvailable(), more) << int(status);
  }
}

TEST(PacketTest, Names) {
  const std::pair<uint8_t, const char*> commands[] = {
      {0, ""},
      {1, "Discover"},
      {2, "Assign Address"},
      {3, "Status"},
      {4, "Description"},
      {5, "Capabilities"},
      {6, "Version"},
      {7, "Reset"},
      {8, "Settings"},
      {9, "ReadCurrentData"},
      {10, "ReadNewData"},
      {11, "ReadLastData"},
      {12, "Trigger"},
      {13, "Bootloader"},
      {14, ""},
      {15, ""},
      {16, ""},
      {17, "UserConfig"},
      {18, ""},
      {31, ""},
      {255, ""},
  };
  for (auto [code, name] : commands) EXPECT_EQ(CommandName(code), name) << int(code);

  const std::pair<uint8_t, const char*> statuses[] = {
      {0, "Ok"},
      {1, "Ok (Por)"},
      {2, "Ok (We)"},
      {3, ""},
      {4, ""},
      {5, "Not ready"},
      {6, ""},
      {12, ""},
      {13, "Cmd error"},
      {14, "Pkg error"},
      {15, "Crc error"},
      {16, "Ok More data"},
      {20, " More data"},
  };
  for (auto [st, name] : statuses) EXPECT_EQ(StatusName(st), name) << int(st);
}

}  // namespace
}  // namespace tervano::trelbus
