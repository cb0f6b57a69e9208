/*
 * Tests the link's framing against a fake bus: sequence numbering, single transfers, the chunked
 * fetch driven by offsets, and how a closed transport is reported. TrelbusTestPeer gives access to
 * the transfer calls, and each Link joins a bus, a link and a peer. A test queues answers or sets
 * a handler first, then makes the call and reads the recorded requests back from the bus.
 */
#include <gtest/gtest.h>

#include "support/fake_bus.h"
#include "trelbus/trelbus.h"

namespace tervano::trelbus {

// The framing under the device commands, which the link keeps to itself.
class TrelbusTestPeer {
 public:
  // Keeps only a reference, so the peer must not outlive the link.
  explicit TrelbusTestPeer(Trelbus& link) : link_(link) {}
  Result<TrelRxPkg> transfer(TrelTxPkg req) { return link_.transfer(std::move(req)); }
  Result<Bytes> transferMultiple(uint8_t cmd, const Bytes& prefix, uint16_t offset, const Bytes& suffix) {
    return link_.transferMultiple(cmd, prefix, offset, suffix);
  }

 private:
  Trelbus& link_;
};

namespace {

using fake::answer;
using fake::chunk;
using fake::FakeBus;

Bytes seqBytes(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TrelTxPkg req(uint8_t cmdCode, Bytes data = {}) {
  TrelTxPkg p;
  p.Cmd = cmdCode;
  p.Data = std::move(data);
  return p;
}

// Declaration order matters: the link is created from the bus, and the peer from the link.
struct Link {
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>("1-2:1.0");
  std::shared_ptr<Trelbus> link = Trelbus::CreateTrelbus(bus);
  TrelbusTestPeer peer{*link};
};

TEST(LinkTest, CreateOpensTransport) {
  Link l;
  EXPECT_EQ(l.bus->openCalls(), 1);
  EXPECT_EQ(l.link->Path(), "1-2:1.0");
  EXPECT_TRUE(l.link->IsConnected());
  EXPECT_FALSE(l.link->Disconnected.tryRecv().has_value());
}

TEST(LinkTest, SequenceNumbersCycle) {
  Link l;
  l.bus->setHandler([](const TrelTxPkg&) { return answer(0); });
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(l.peer.transfer(req(12)));
  std::vector<uint8_t> seqs;
  for (const auto& r : l.bus->requests()) seqs.push_back(r.Seq);
  // The number has two bits and starts at 1, so 0 comes after 3.
  EXPECT_EQ(seqs, (std::vector<uint8_t>{1, 2, 3, 0, 1, 2}));
  EXPECT_EQ(l.bus->wire()[0], (Bytes{0x01, 0x4C}));
}

TEST(LinkTest, TransferPassesAnswerAndErrorUnchanged) {
  Link l;
  l.bus->push(answer(0x15, {1, 2, 3}));
  l.bus->push(Failure{"rx timeout"});
  auto a = l.peer.transfer(req(9));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 0x15);
  EXPECT_EQ(a->Data, (Bytes{1, 2, 3}));
  auto e = l.peer.transfer(req(9));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "rx timeout");
}

// Chunked requests go out with 0 and use up no number, so the plain request after them gets 2.
TEST(LinkTest, ChunkedRequestLeavesNumberingAlone) {
  Link l;
  l.bus->push(answer(0));
  l.bus->push(chunk(0, {}));
  l.bus->push(answer(0));
  ASSERT_TRUE(l.peer.transfer(req(12)));
  ASSERT_TRUE(l.peer.transferMultiple(4, {0x00}, 0, {}));
  ASSERT_TRUE(l.peer.transfer(req(12)));
  const auto reqs = l.bus->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Seq, 1);
  EXPECT_EQ(reqs[1].Seq, 0);
  EXPECT_EQ(reqs[2].Seq, 2);
}

// One chunked fetch: the answers the device gives, what is fetched, and the request offsets sent.
struct ChunkCase {
  const char* name;
  std::vector<Result<TrelRxPkg>> answers;
  bool ok;
  Bytes block;
  std::string err;
  // Holds one entry for each request, so the list also fixes how many are sent.
  std::vector<uint16_t> offsets;
};

TEST(LinkTest, ChunkedFetch) {
  // The remaining count includes its own chunk: 7 with three bytes leaves 4, then 4 with one byte
  // leaves 3, and the fetch ends when a chunk holds all that it announces. A refused status ends
  // it too and keeps what was gathered, but a transport error discards it.
  const ChunkCase cases[] = {
      {"two chunks of 50",
       {chunk(100, seqBytes(0, 50)), chunk(50, seqBytes(50, 100))},
       true,
       seqBytes(0, 100),
       "",
       {0, 50}},
      {"three uneven chunks",
       {chunk(7, {1, 2, 3}), chunk(4, {4}), chunk(3, {5, 6, 7})},
       true,
       {1, 2, 3, 4, 5, 6, 7},
       "",
       {0, 3, 4}},
      {"more data than remaining", {chunk(3, {1, 2, 3, 4, 5})}, true, {1, 2, 3, 4, 5}, "", {0}},
      {"nothing remaining", {chunk(0, {})}, true, {}, "", {0}},
      {"first chunk not ready", {answer(5, {0x10, 0x00, 1, 2})}, true, {}, "", {0}},
      {"second chunk cmd error", {chunk(8, {1, 2, 3, 4}), answer(13)}, true, {1, 2, 3, 4}, "", {0, 4}},
      {"ok status with more-data flag", {chunk(2, {9, 9}, 0x10)}, true, {9, 9}, "", {0}},
      {"first chunk transport error", {Failure{"rx timeout"}}, false, {}, "rx timeout", {0}},
      {"later chunk error drops data",
       {chunk(8, {1, 2, 3, 4}), Failure{"hid device closed"}},
       false,
       {},
       "hid device closed",
       {0, 4}},
      // A device that claims more but sends nothing would be asked for the same offset forever.
      {"remaining but no data", {chunk(8, {1, 2}), chunk(6, {}), chunk(6, {3})}, true, {1, 2}, "", {0, 2}},
      // An answer too short to hold the remaining count ends the block like a refusal.
      {"first answer without count", {answer(0, {0x05})}, true, {}, "", {0}},
      {"later answer without count", {chunk(4, {1, 2}), answer(0)}, true, {1, 2}, "", {0, 2}},
  };
  for (const auto& c : cases) {
    Link l;
    for (const auto& a : c.answers) l.bus->push(a);
    auto got = l.peer.transferMultiple(4, {0x00}, 0, {});
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.block) << c.name;
    } else {
      EXPECT_EQ(got.error().msg, c.err) << c.name;
    }
    std::vector<uint16_t> offsets;
    for (const auto& r : l.bus->requests()) {
      // One prefix byte plus the two offset bytes; checked first because the lines below index
      // into them.
      ASSERT_EQ(r.Data.size(), 3u) << c.name;
      EXPECT_EQ(r.Cmd, 4) << c.name;
      EXPECT_EQ(r.Seq, 0) << c.name;
      EXPECT_EQ(r.Data[0], 0x00) << c.name;
      offsets.push_back(static_cast<uint16_t>(r.Data[1] | r.Data[2] << 8));
    }
    EXPECT_EQ(offsets, c.offsets) << c.name;
  }
}

TEST(LinkTest, ChunkRequestLayoutWithPrefixAndSuffix) {
  Link l;
  l.bus->push(chunk(300, Bytes(44, 7)));
  l.bus->push(chunk(256, {}));
  ASSERT_TRUE(l.peer.transferMultiple(5, {0x02, 0x01}, 0xFFF0, {0xEE}));
  const auto wire = l.bus->wire();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0], (Bytes{0x01, 0x25, 0x05, 0x02, 0x01, 0xF0, 0xFF, 0xEE}));
  // The offset is 16-bit and wraps: 0xFFF0 + 44 = 0x1C.
  EXPECT_EQ(wire[1], (Bytes{0x01, 0x25, 0x05, 0x02, 0x01, 0x1C, 0x00, 0xEE}));
}

// A device that keeps announcing the whole range as remaining: the fetch stops once the 16-bit
// offset range has been gathered instead of wrapping round to the start.
TEST(LinkTest, ChunkedFetchStopsAtOffsetRange) {
  Link l;
  l.bus->setHandler([](const TrelTxPkg&) { return chunk(0xFFFF, Bytes(253, 0x5A)); });
  auto got = l.peer.transferMultiple(4, {0x00}, 0, {});
  ASSERT_TRUE(got);
  // Rounds 65536 / 253 up to 260: after 259 chunks 65527 bytes are held, still under the range, so
  // one more is fetched and the result is 65780 bytes long.
  const size_t chunks = (65536 + 252) / 253;
  EXPECT_EQ(l.bus->requests().size(), chunks);
  EXPECT_EQ(got->size(), chunks * 253);
}

TEST(LinkTest, OverlongPayloadRefusedWithoutSending) {
  Link l;
  l.bus->setHandler([](const TrelTxPkg&) { return answer(0); });
  auto e = l.peer.transfer(req(8, Bytes(256, 1)));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "payload too long");
  // The two offset bytes count towards the limit, so a prefix of 254 makes a payload of 256.
  auto m = l.peer.transferMultiple(8, Bytes(254, 1), 0, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().msg, "payload too long");
  EXPECT_TRUE(l.bus->requests().empty());
  // 255 bytes still fit the length byte.
  ASSERT_TRUE(l.peer.transfer(req(8, Bytes(255, 1))));
  // Three bytes precede the payload: the leading 0x01, the command byte and the length.
  EXPECT_EQ(l.bus->wire().at(0).size(), 258u);
}

TEST(LinkTest, TransportCloseIsReported) {
  Link l;
  l.link->Disconnect();
  EXPECT_FALSE(l.link->IsConnected());
  // tryRecv takes the notice out of the queue, so the check after the second close finds it empty
  // unless another was added.
  EXPECT_EQ(l.link->Disconnected.tryRecv(), std::optional<bool>(true));
  // Later closes do not queue a second notice.
  l.bus->Close();
  EXPECT_FALSE(l.link->Disconnected.tryRecv().has_value());
  auto e = l.peer.transfer(req(12));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "hid device closed");
}

TEST(LinkTest, CloseAfterLinkDroppedIsHarmless) {
  auto bus = std::make_shared<FakeBus>();
  // The test drops its only reference to the link at once while the bus lives on, so closing the
  // bus must cope with a link that is gone.
  Trelbus::CreateTrelbus(bus).reset();
  bus->Close();
  EXPECT_FALSE(bus->IsOpen());
}

TEST(LinkTest, Dump) {
  Link l;
  l.bus->push(answer(0));
  ASSERT_TRUE(l.peer.transfer(req(12)));
  // The text holds the path, then 1 after a single transfer, then whether the link is connected;
  // disconnecting changes only the last.
  EXPECT_EQ(l.link->String(), "{1-2:1.0 1 true}");
  l.link->Disconnect();
  EXPECT_EQ(l.link->String(), "{1-2:1.0 1 false}");
}

}  // namespace
}  // namespace tervano::trelbus
