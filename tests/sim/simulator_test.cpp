// The simulator driven at the HID seam with raw reports, as the transport drives it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "support/sim_rig.h"
#include "support/wait.h"

namespace tervano::sim::test {
namespace {

using namespace std::chrono_literals;

// The filter looks at vendor and product id alone. The device with another product string is
// therefore still listed, the one with product id 0x1234 is not, and zero for both ids matches all
// three.
TEST(SimEnumerate, ListsPluggedDevicesWithTheirIdentity) {
  Simulator sim;
  DeviceSpec foreign = twoChannelSpec(5);
  foreign.product = "QN9";
  DeviceSpec other = twoChannelSpec(6);
  other.productId = 0x1234;
  ASSERT_TRUE(sim.plug(twoChannelSpec(4711)));
  ASSERT_TRUE(sim.plug(foreign));
  ASSERT_TRUE(sim.plug(other));

  const auto ours = sim.enumerate(kVendorId, kProductId);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_TRUE(IsSimulatedPath(ours[0].path)) << ours[0].path;
  EXPECT_EQ(ours[0].vendorId, 0x0483);
  EXPECT_EQ(ours[0].productId, 0xA364);
  EXPECT_EQ(ours[0].product, "Qn9");
  EXPECT_EQ(ours[0].serialNumber, "SIM4711");
  EXPECT_EQ(ours[1].product, "QN9");
  EXPECT_NE(ours[0].path, ours[1].path);
  EXPECT_EQ(sim.enumerate(0, 0).size(), 3u);
  EXPECT_FALSE(IsSimulatedPath("0001:0007:00"));
}

TEST(SimProtocol, DiscoverAnswersWithSequenceAndSixBytePayload) {
  Rig rig(twoChannelSpec(4711));
  // The first byte is the bus address. In the second, bits 6-7 carry the sequence number and the
  // low bits the command, so 0x41 is command 1 with sequence 1.
  const Answer a = rig.exchange({0x01, 0x41});
  ASSERT_EQ(a.length, 64);
  EXPECT_EQ(a.raw[0], 1);
  EXPECT_EQ(a.raw[1], 0x60);  // status 0, payload present, seq 1
  // The serial is little-endian: 4711 is 0x1267, sent as 67 12 00 00. The device class, 2, comes
  // last.
  EXPECT_EQ(a.payload, (Bytes{1, 0x67, 0x12, 0, 0, 2}));
}

// Chunks of 8 bytes force the description to be split, and fetch has to join them again. The block
// then has fixed fields, a text with its length at byte 12, and a dictionary from byte 17 on,
// since 13 + 4 = 17.
TEST(SimProtocol, ChunkedDescriptionReassemblesWithBootloaderEntry) {
  DeviceSpec spec = twoChannelSpec();
  spec.chunkSize = 8;
  spec.swMajor = 1;
  spec.swMinor = 4;
  spec.swDesc = "beta";
  spec.bootloader = BootloaderSpec{12, 3, 1, "bl"};
  Rig rig(spec);

  int chunks = 0;
  const Bytes block = rig.fetch(4, {0x00}, &chunks);
  ASSERT_GE(block.size(), 17u);
  EXPECT_GT(chunks, 2);
  EXPECT_EQ(u16(block, 1), 4);  // SwMinor
  EXPECT_EQ(u16(block, 3), 1);  // SwMajor
  ASSERT_EQ(block[12], 4);
  EXPECT_EQ(std::string(block.begin() + 13, block.begin() + 17), "beta");

  // Walk the compact dictionary: key in bits 3-7, size class in bits 0-2, class 7 has a length.
  bool found = false;
  for (size_t at = 17; at < block.size();) {
    // A header of 0x0F is key 1 with size class 7, so a length byte follows and the value starts
    // two bytes on. Class 0 means one value byte, and classes 1 to 6 mean twice the class. Each
    // turn moves at least 2 bytes, so the walk ends.
    const uint8_t key = block[at] >> 3, sizeClass = block[at] & 7;
    const size_t valueAt = at + (sizeClass == 7 ? 2 : 1);
    const size_t len = sizeClass == 0 ? 1 : sizeClass == 7 ? block[at + 1] : 2u * sizeClass;
    // Key 1 is the bootloader entry: three 16-bit numbers, then a text with its own length byte.
    if (key == 1) {
      found = true;
      EXPECT_EQ(u16(block, valueAt), 12);
      EXPECT_EQ(u16(block, valueAt + 2), 3);
      EXPECT_EQ(u16(block, valueAt + 4), 1);
      EXPECT_EQ(block[valueAt + 6], 2);
      EXPECT_EQ(block[valueAt + 7], 'b');
    }
    at = valueAt + len;
  }
  EXPECT_TRUE(found);
}

// Prefix 1 asks only for a 4-byte hash, which fits one answer. Prefix 2 asks for the block itself,
// which is fetched in chunks.
TEST(SimProtocol, CapabilitiesHashThenClass2Block) {
  DeviceSpec spec = twoChannelSpec();
  spec.conversionTime = 300ms;
  spec.pauseTime = 700ms;
  Rig rig(spec);

  const Answer hash = rig.exchange(request(5, 3, {0x01}));
  EXPECT_EQ(hash.status, 0);
  EXPECT_EQ(hash.seq, 3);
  EXPECT_EQ(hash.payload.size(), 4u);

  const Bytes b = rig.fetch(5, {0x02, 0x01});
  ASSERT_GE(b.size(), 22u);
  EXPECT_EQ(b[2], 2);         // channels
  EXPECT_EQ(u16(b, 5), 300);  // conversion time
  EXPECT_EQ(u16(b, 7), 700);  // pause time
  // From byte 21 on come texts, each after its length byte: the device name, all short names, all
  // names, all units. Each call of text() reads one and moves on, so the order of the checks below
  // is the order in the block.
  size_t at = 21;
  auto text = [&] {
    const size_t n = b.at(at);
    std::string s(b.begin() + static_cast<long>(at) + 1, b.begin() + static_cast<long>(at + 1 + n));
    at += 1 + n;
    return s;
  };
  EXPECT_EQ(text(), "SIM Thermo");
  EXPECT_EQ(text(), "T");
  EXPECT_EQ(text(), "RH");
  EXPECT_EQ(text(), "Temperature");
  EXPECT_EQ(text(), "Humidity");
  EXPECT_EQ(text(), "°C");
  EXPECT_EQ(text(), "%");
  ASSERT_EQ(b.size(), at + 2);
  // The mode sits above the three low bits that hold the digits: 1 * 8 + 2 = 0x0A and 2 * 8 + 1 =
  // 0x11.
  EXPECT_EQ(b[at], 0x0A);      // %0.2f: mode 1, 2 digits
  EXPECT_EQ(b[at + 1], 0x11);  // %0.1e: mode 2, 1 digit
}

TEST(SimProtocol, TriggerCountsAndReadCurrentDataFlagsConversion) {
  DeviceSpec spec = twoChannelSpec();
  spec.conversionTime = 600ms;
  Rig rig(spec);

  Answer a = rig.exchange(request(9, 1, {0x01}));
  // One state byte and two 4-byte floats make 9. The low four bits of the state byte count
  // triggers, and bit 4 is set while a conversion runs.
  ASSERT_EQ(a.payload.size(), 9u);
  EXPECT_EQ(a.payload[0], 0x00);
  EXPECT_EQ(f32(a.payload, 1), 21.5f);
  EXPECT_EQ(f32(a.payload, 5), -3.0f);

  a = rig.exchange(request(12, 2));
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(a.payload.empty());
  a = rig.exchange(request(9, 3, {0x01}));
  EXPECT_EQ(a.payload[0], 0x11);  // counter 1, ConversionActive
  // Longer than the 600 ms conversion, so the active flag has dropped and only the count is left.
  std::this_thread::sleep_for(650ms);
  a = rig.exchange(request(9, 0));
  EXPECT_EQ(a.payload[0], 0x01);

  for (int i = 0; i < 16; ++i) rig.exchange(request(12, 1));
  a = rig.exchange(request(9, 2, {0x01}));
  EXPECT_EQ(a.payload[0] & 0x0F, 1);  // 17 triggers: the 4-bit counter wrapped
}

// Samples collect on the device while nobody reads, and each answer hands over as many whole
// records as fit. The loop reads until an answer no longer says that more are waiting.
TEST(SimProtocol, ReadNewDataDrainsBufferedSamplesWithTicks) {
  DeviceSpec spec = twoChannelSpec();
  spec.sampleInterval = 10ms;
  // 4096 ticks before the wrap. At 32 ticks per millisecond that is 128 ms, well inside the 200 ms
  // wait.
  spec.tickStart = 0xFFFFF000;  // the 32-bit counter wraps while we read
  Rig rig(spec);
  std::this_thread::sleep_for(200ms);

  size_t total = 0;
  bool sawMore = false;
  for (int i = 0; i < 100; ++i) {
    const Answer a = rig.exchange(request(10, static_cast<uint8_t>(i & 3)));
    ASSERT_TRUE(a.status == 0 || a.status == 0x10) << int(a.status);
    // Four bytes come before the records, and each record is a 2-byte tick and two floats. Five
    // records make 3 + 4 + 50 = 57 bytes of the report; a sixth would need 67.
    const size_t records = (a.payload.size() - 4) / 10;
    ASSERT_EQ(a.payload.size(), 4 + 10 * records);
    EXPECT_LE(records, 5u);               // 5 records of 2 channels fill a report
    // The difference is cut to 16 bits, so it holds across the wrap: 0x0080 - 0xFF40 gives 0x0140,
    // which is 320.
    for (size_t r = 1; r < records; ++r)  // 10 ms apart: 320 ticks
      EXPECT_EQ(static_cast<uint16_t>(u16(a.payload, 4 + 10 * r) - u16(a.payload, 4 + 10 * (r - 1))), 320);
    if (records) {
      EXPECT_EQ(f32(a.payload, 4 + 2), 21.5f);
    }
    total += records;
    if (a.status == 0x10) {
      sawMore = true;
      EXPECT_EQ(records, 5u);
    } else {
      break;
    }
  }
  EXPECT_TRUE(sawMore);
  // About 20 samples are due after 200 ms; asking for 15 leaves room for a slow machine.
  EXPECT_GE(total, 15u);
}

// A refusal is still an answer, with the reason in its status. Only a request for another bus
// address gets nothing, so the read runs into its 50 ms limit and returns length 0.
TEST(SimProtocol, RefusesUnknownCommandsAndBrokenRequests) {
  Rig rig(twoChannelSpec());
  EXPECT_EQ(rig.exchange(request(3, 1)).status, 13);                // Cmd error
  EXPECT_EQ(rig.exchange(request(4, 2, {0x07, 0, 0})).status, 13);  // unknown description prefix
  EXPECT_EQ(rig.exchange({0x01, 0x61, 0x09, 0xAA}).status, 14);     // Pkg error: 9 bytes promised
  EXPECT_EQ(rig.exchange({0x02, 0x41}, 50).length, 0);              // another bus address: silence
}

// A hostile device may have up to 255 channels, far more than a report can carry. The description
// still lists them all, while the data answers are cut to the values that fit.
TEST(SimHostile, DescribesAllChannelsAndAnswersWhatFits) {
  DeviceSpec spec;
  spec.serial = 9;
  spec.hostile = true;
  spec.sampleInterval = 10ms;
  for (int i = 0; i < 255; ++i)
    spec.channels.push_back(
        {"c", "Ch" + std::to_string(i + 1), "V", "%g", ValueGenerator::constant(float(i))});
  Rig rig(spec);

  const Bytes b = rig.fetch(5, {0x02, 0x01});
  ASSERT_GE(b.size(), 22u);
  EXPECT_EQ(b[2], 255);
  size_t at = 21;
  auto skip = [&](int texts) {
    for (int i = 0; i < texts; ++i) at += 1 + b.at(at);
  };
  // This leaves the position on the length byte of the last name, which shows that no channel was
  // dropped on the way.
  skip(1 + 255 + 254);  // device name, short names, all names but the last
  ASSERT_EQ(b.at(at), 5);
  EXPECT_EQ(std::string(b.begin() + static_cast<long>(at) + 1, b.begin() + static_cast<long>(at) + 6),
            "Ch255");
  skip(1 + 255);                  // the last name, the units
  EXPECT_EQ(b.size(), at + 255);  // one display byte per channel

  const Answer current = rig.exchange(request(9, 1, {1}));
  // 3 header bytes, the state byte and 15 floats fill the 64-byte report exactly.
  ASSERT_EQ(current.payload.size(), 1u + 4 * 15);  // the first 15 values
  EXPECT_EQ(f32(current.payload, 1 + 4 * 14), 14.0f);

  std::this_thread::sleep_for(50ms);
  const Answer samples = rig.exchange(request(10, 2));
  EXPECT_EQ(samples.status, 0x10);                     // more samples wait
  // With the tick and the 4 leading bytes, 13 values take 61 bytes, and a fourteenth would take
  // 65.
  ASSERT_EQ(samples.payload.size(), 4u + 2 + 4 * 13);  // one record per answer, of 13 values
  EXPECT_EQ(f32(samples.payload, 4 + 2 + 4 * 12), 12.0f);

  // The same spec is refused once it is not hostile, so only that flag lifts the report limit.
  spec.hostile = false;
  ASSERT_TRUE(spec.validate());
  EXPECT_NE(spec.validate()->msg.find("255 channels do not fit an input report"), std::string::npos);
  spec.hostile = true;
  // Even a hostile block must be reachable by a 16-bit offset. These names take 255 * 256 = 65280
  // bytes and the short names 510 more, which is past 65535.
  for (auto& c : spec.channels) c.name.assign(255, 'n');
  ASSERT_TRUE(spec.validate());
  EXPECT_NE(spec.validate()->msg.find("does not fit a 16-bit offset"), std::string::npos);
}

// Pulling the device must end a read that is already blocked, and the handle must stay unusable
// even after the device is back. The host has to enumerate again and open the new path.
TEST(SimPlug, UnplugWakesTheReaderAndReplugGetsANewPath) {
  Rig rig(twoChannelSpec());
  const std::string oldPath = *rig.sim.pathOf(rig.id);

  std::atomic<int> readResult{1};
  std::thread reader([&] {
    uint8_t buf[64];
    // The limit is 10 s, so a result of -1 can come only from the unplug: a time-out would give 0.
    readResult = rig.sim.readTimeout(rig.h, buf, sizeof buf, 10000);
  });
  // Gives the reader time to be inside its read when the device goes.
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(rig.sim.unplug(rig.id));
  reader.join();
  EXPECT_EQ(readResult, -1);
  EXPECT_TRUE(rig.sim.enumerate(kVendorId, kProductId).empty());
  const Bytes discover{0x01, 0x41};
  EXPECT_EQ(rig.sim.write(rig.h, discover.data(), discover.size()), -1);
  EXPECT_NE(rig.sim.error(rig.h), "");
  EXPECT_TRUE(rig.sim.unplug(rig.id));  // twice: an error

  ASSERT_FALSE(rig.sim.replug(rig.id));
  const auto found = rig.sim.enumerate(kVendorId, kProductId);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].path, oldPath);
  EXPECT_EQ(rig.read(10).length, -1);  // the old handle stays dead

  rig.sim.close(rig.h);
  rig.h = rig.sim.open(found[0].path);
  ASSERT_NE(rig.h, nullptr);
  EXPECT_EQ(rig.exchange(discover).payload.size(), 6u);
}

// A failed open returns no handle, so its reason is read with error(nullptr). The second path
// exists but is already held open by the rig.
TEST(SimPlug, OpenFailsForUnknownAndClaimedPaths) {
  Rig rig(twoChannelSpec());
  EXPECT_EQ(rig.sim.open("sim:0001:00ff:00"), nullptr);
  EXPECT_NE(rig.sim.error(nullptr), "");
  EXPECT_EQ(rig.sim.open(*rig.sim.pathOf(rig.id)), nullptr);
  EXPECT_NE(rig.sim.error(nullptr).find("busy"), std::string::npos);
  EXPECT_EQ(rig.read(20).length, 0);  // nothing asked, nothing read: a time-out
}

// Pairs one fault with a check of how it looks to the host. The check gets a rig on which the
// fault is already active.
struct FaultCase {
  const char* name;
  FaultRule rule;
  std::function<void(Rig&)> check;
};

// A command of -1 means the rule applies to every command.
FaultRule rule(FaultKind k, int cmd = -1) {
  FaultRule r;
  r.kind = k;
  r.cmd = cmd;
  return r;
}

TEST(SimFault, EachFaultShowsOnTheWire) {
  FaultRule notReady = rule(FaultKind::Status, 12);
  notReady.status = 5;
  FaultRule nanSecond = rule(FaultKind::NaN);
  // Channels count from 0 here, so this is the second one, whose value starts at payload byte 5.
  nanSecond.channel = 1;
  const FaultCase cases[] = {
      {"wrong-seq", rule(FaultKind::WrongSeq), [](Rig& r) { EXPECT_EQ(r.exchange(request(1, 1)).seq, 2); }},
      {"short-report", rule(FaultKind::ShortReport),
       [](Rig& r) {
         const Answer a = r.exchange(request(1, 1));
         EXPECT_EQ(a.length, 1);
         EXPECT_EQ(a.raw, Bytes{1});
       }},
      {"bad-length", rule(FaultKind::BadLength),
       [](Rig& r) {
         const Answer a = r.exchange(request(1, 1));
         ASSERT_EQ(a.length, 64);
         // The length byte plus the 3 header bytes exceeds the report, so a host that trusts it
         // would read past the end.
         EXPECT_GT(a.raw[2] + 3, 64);
       }},
      {"status 5 on Trigger", notReady,
       [](Rig& r) {
         const Answer t = r.exchange(request(12, 1));
         EXPECT_EQ(t.status, 5);
         EXPECT_TRUE(t.payload.empty());
         EXPECT_EQ(r.exchange(request(9, 3, {1})).payload.at(0) & 0x0F,
                   0);  // the refused trigger did not count
         EXPECT_EQ(r.exchange(request(1, 2)).status, 0);
       }},
      {"stuck-chunk", rule(FaultKind::StuckChunk, 4),
       [](Rig& r) {
         const Answer a = r.exchange(request(4, 0, {0, 0, 0}));
         // Only the 2-byte size comes back, with no data after it. The size says that bytes
         // remain, so a host that simply asks again makes no progress.
         ASSERT_EQ(a.payload.size(), 2u);
         EXPECT_GT(u16(a.payload, 0), 0);
       }},
      {"nan on channel 2", nanSecond,
       [](Rig& r) {
         const Answer a = r.exchange(request(9, 1, {1}));
         EXPECT_EQ(f32(a.payload, 1), 21.5f);
         EXPECT_TRUE(std::isnan(f32(a.payload, 5)));
       }},
      {"inf", rule(FaultKind::Inf),
       [](Rig& r) {
         const Answer a = r.exchange(request(9, 1, {1}));
         EXPECT_EQ(f32(a.payload, 1), INFINITY);
         EXPECT_EQ(f32(a.payload, 5), INFINITY);
       }},
      {"-inf", rule(FaultKind::NegInf),
       [](Rig& r) { EXPECT_EQ(f32(r.exchange(request(9, 1, {1})).payload, 1), -INFINITY); }},
      {"no-answer", rule(FaultKind::NoAnswer, 1),
       [](Rig& r) { EXPECT_EQ(r.exchange(request(1, 1), 100).length, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new rig, so no fault or counter carries over. Once the faults are cleared,
    // the same device has to answer normally again, which proves that the fault left nothing
    // behind.
    Rig rig(twoChannelSpec());
    ASSERT_FALSE(rig.sim.addFault(rig.id, c.rule));
    c.check(rig);
    ASSERT_FALSE(rig.sim.clearFaults(rig.id));
    const Answer clean = rig.exchange(request(1, 3));
    EXPECT_EQ(clean.seq, 3);
    EXPECT_EQ(clean.payload.size(), 6u);
  }
}

// Garbage is drawn from a generator seeded by the serial. Two runs with serial 77 must match byte
// for byte and serial 78 must differ, so a failure seen once can be played again.
TEST(SimFault, GarbageIsRandomButReplaysFromTheSerial) {
  auto garbage = [](uint32_t serial) {
    Rig rig(twoChannelSpec(serial));
    rig.sim.addFault(rig.id, rule(FaultKind::Garbage));
    std::vector<Bytes> reports;
    for (int i = 0; i < 40; ++i)
      reports.push_back(rig.exchange(request(12, static_cast<uint8_t>(i & 3))).raw);
    rig.sim.clearFaults(rig.id);
    // The 40 requests were all triggers, yet the counter is still 0: garbage takes the place of
    // the command, it does not follow it.
    EXPECT_EQ(rig.exchange(request(9, 1, {1})).payload.at(0) & 0x0F, 0);  // no trigger was run
    return reports;
  };
  const auto reports = garbage(77);
  EXPECT_EQ(reports, garbage(77));
  EXPECT_NE(reports, garbage(78));

  // Counts how the reports could mislead a host. With a fixed serial the same 40 reports come
  // every time, so asking for at least one of each kind does not depend on luck.
  int cut = 0, overpromised = 0, padded = 0, takenForTheAnswer = 0;
  std::set<int> statuses;
  for (size_t i = 0; i < reports.size(); ++i) {
    const Bytes& r = reports[i];
    ASSERT_GE(r.size(), 1u);
    ASSERT_LE(r.size(), 64u);
    cut += r.size() < 64;
    // Without a third byte there is no length to compare.
    if (r.size() < 3) continue;
    statuses.insert(r[1] & 0x0F);
    overpromised += 3u + r[2] > r.size();
    padded += 3u + r[2] < r.size();
    // These would pass for the real answer: the promised bytes are there and the sequence number
    // is the one asked for.
    takenForTheAnswer += 3u + r[2] <= r.size() && (r[1] >> 6) == (i & 3);
  }
  EXPECT_GT(cut, 0);
  EXPECT_GT(overpromised, 0);
  EXPECT_GT(padded, 0);
  EXPECT_GT(takenForTheAnswer, 0);
  EXPECT_GT(statuses.size(), 4u);
}

// The offset follows the prefix byte with its low byte first, so 300 is sent as 44, 1.
Bytes descriptionRequest(uint16_t offset) {
  return request(4, 0, {0x00, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8)});
}

TEST(SimFault, LieLengthChunkCounts) {
  DeviceSpec spec = twoChannelSpec();
  spec.chunkSize = 8;
  // An emulator of its own, without faults, supplies the true block to compare with.
  const Bytes block = DeviceEmulator(spec, std::chrono::steady_clock::now()).descriptionBlock();
  const auto size = static_cast<uint16_t>(block.size());
  const Bytes firstChunk(block.begin(), block.begin() + 8), filler(8, 0xA5);
  // An honest chunk starts with the number of bytes left from the offset. For a block of 40 bytes
  // asked at 8 that is 32; More claims 1032, Max 65535 and Up 48, which grows as the host reads
  // on. Asked at the end, More sends no data, while Max and Up send filler so that the reading
  // never seems done.
  const struct {
    LieHow how;
    uint16_t offset;
    uint16_t claimed;
    Bytes data;
  } cases[] = {
      {LieHow::More, 0, static_cast<uint16_t>(size + 1000), firstChunk},
      {LieHow::More, size, 1000, {}},
      {LieHow::Max, 0, 0xFFFF, firstChunk},
      {LieHow::Max, size, 0xFFFF, filler},
      {LieHow::Up, 0, size, firstChunk},
      {LieHow::Up, 8, static_cast<uint16_t>(size + 8), Bytes(block.begin() + 8, block.begin() + 16)},
      {LieHow::Up, size, static_cast<uint16_t>(2 * size), filler},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(lieHowName(c.how)) + " at " + std::to_string(c.offset));
    Rig rig(spec);
    FaultRule r = rule(FaultKind::LieLength);
    r.lie = c.how;
    rig.sim.addFault(rig.id, r);
    const Answer a = rig.exchange(descriptionRequest(c.offset));
    EXPECT_EQ(a.status, 0);
    ASSERT_GE(a.payload.size(), 2u);
    EXPECT_EQ(u16(a.payload, 0), c.claimed);
    EXPECT_EQ(Bytes(a.payload.begin() + 2, a.payload.end()), c.data);
  }
}

// With Fields the chunk sizes stay honest and the lies are inside the assembled data. With no kind
// set, the rule moves to the next kind at each request it applies to.
TEST(SimFault, LieLengthFieldsThenCycle) {
  const DeviceSpec spec = twoChannelSpec();
  const DeviceEmulator fw(spec, std::chrono::steady_clock::now());
  {
    Rig rig(spec);
    FaultRule r = rule(FaultKind::LieLength);
    r.lie = LieHow::Fields;
    rig.sim.addFault(rig.id, r);
    EXPECT_EQ(rig.exchange(request(1, 1)).payload.size(), 4u);  // serial cut, class missing
    // 61 bytes and the header fill the whole report, where the true answer has 9.
    EXPECT_EQ(rig.exchange(request(9, 2, {1})).payload.size(), 61u);

    const Bytes desc = rig.fetch(4, {0x00});
    EXPECT_EQ(desc, fw.lyingDescriptionBlock());
    // After the text: a bootloader entry claiming 3 value bytes, then extended lengths 255 and 254.
    const size_t dict = 13 + desc.at(12);
    EXPECT_EQ(Bytes(desc.begin() + dict, desc.begin() + dict + 2), (Bytes{0x0F, 3}));
    const Bytes tail(desc.end() - 6, desc.end());
    // 0x1F and 0x27 are keys 3 and 4, both with size class 7, so the byte after each is a length
    // far beyond the end of the block.
    EXPECT_EQ(tail, (Bytes{0x1F, 255, 0, 0x27, 254, 0}));

    const Bytes caps = rig.fetch(5, {0x02, 0x01});
    // The size matches the honest block, so only the content gives the lie away. Byte 21 is the
    // length of the device name.
    ASSERT_EQ(caps.size(), fw.capabilitiesBlock().size());
    EXPECT_EQ(caps[21], 255);  // the name claims more than the block holds after it
    EXPECT_LT(caps.size(), 22u + 255);
  }
  {
    // In turn: more, max, up, fields, more again.
    Rig rig(spec);
    rig.sim.addFault(rig.id, rule(FaultKind::LieLength, 4));
    const auto size = fw.descriptionBlock().size();
    // All five are asked at offset 8, where an honest answer would claim size - 8. Fields claims
    // what is left of the lying block, and the fifth request shows that the turn starts over.
    const size_t claimed[] = {size - 8 + 1000, 0xFFFF, size + 8, fw.lyingDescriptionBlock().size() - 8,
                              size - 8 + 1000};
    for (size_t expect : claimed) EXPECT_EQ(u16(rig.exchange(descriptionRequest(8)).payload, 0), expect);
    EXPECT_EQ(rig.exchange(request(1, 1)).payload.size(), 6u);  // only Description was chosen
  }
}

// The first read gives up after 200 ms, before the answer is due at 300 ms. The answer is not
// lost: the next read gets it, still with the old sequence number, and a host must be ready for
// that.
TEST(SimFault, LateAnswerMissesTheHostsLimitAndArrivesLater) {
  Rig rig(twoChannelSpec());
  rig.sim.addFault(rig.id, {.kind = FaultKind::LateAnswer, .delay = 300ms});
  EXPECT_EQ(rig.exchange(request(1, 1), 200).length, 0);
  const Answer a = rig.read(2000);
  EXPECT_EQ(a.length, 64);
  EXPECT_EQ(a.seq, 1);
}

// A fast module: with latency 0 the answer can be read as soon as the write has returned.
TEST(SimTiming, LatencyZeroAnswersAtOnce) {
  DeviceSpec spec = twoChannelSpec();
  spec.latency = 0ms;
  Rig rig(spec);
  // Two bits hold the sequence number, so 0 to 3 are all its values.
  for (uint8_t seq = 0; seq < 4; ++seq) {
    const Answer a = rig.exchange(request(12, seq), 0);  // a read that does not wait
    EXPECT_EQ(a.length, 64) << int(seq);
    EXPECT_EQ(a.seq, seq);
  }
}

// Jitter spreads each answer over latency .. latency + jitter, and the same serial replays the
// same delays.
TEST(SimTiming, JitterSpreadsTheAnswersAndReplaysFromTheSerial) {
  // Asks the emulator directly and only notes the delay it chose. Nobody waits it out, so 200
  // draws take hardly any time.
  const auto delays = [](uint32_t serial) {
    DeviceSpec spec = twoChannelSpec(serial);
    spec.latency = 1ms;
    spec.jitter = 4ms;
    DeviceEmulator fw(spec, DeviceEmulator::Clock::now());
    std::vector<DeviceEmulator::Clock::duration> out;
    for (int i = 0; i < 200; ++i) {
      const Bytes req = request(12, static_cast<uint8_t>(i & 3));
      out.push_back(fw.handle(req, DeviceEmulator::Clock::now())->delay);
    }
    return out;
  };
  const auto a = delays(4711), again = delays(4711), other = delays(4712);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
  const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
  // Latency 1 ms and jitter 4 ms allow 1 to 5 ms. The limits at 2 and 4 ms show that the draws use
  // the whole range and do not crowd in the middle.
  EXPECT_GE(*lo, 1ms);
  EXPECT_LE(*hi, 5ms);
  EXPECT_LT(*lo, 2ms) << "200 draws should reach into the first quarter";
  EXPECT_GT(*hi, 4ms) << "and into the last";
}

// What a read hands out is reported with the device and the command it answers, so a test can
// hold the host's output against what the host was given.
TEST(SimTiming, EveryDeliveredReportIsReportedWithItsCommand) {
  Rig rig(twoChannelSpec(4711));
  std::vector<std::pair<uint32_t, int>> seen;
  Bytes lastReport;
  // The report is copied because it is needed after the callback has returned.
  rig.sim.onDelivery([&](const Simulator::Delivery& d) {
    seen.emplace_back(d.serial, d.cmd);
    lastReport.assign(d.report.begin(), d.report.end());
  });
  rig.exchange(request(12, 1));
  const Answer reading = rig.exchange(request(9, 2, {0x01}));
  // Two bytes are a whole request when it has no payload. The temporary from request() lives until
  // the call is over.
  rig.sim.write(rig.h, request(1, 3).data(), 2);  // answered but never read: not delivered

  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, int>>{{4711, 12}, {4711, 9}}));
  EXPECT_EQ(lastReport, reading.raw);
}

// The count runs over matching requests only. With every=3 requests 3 and 6 are hit; 9 would be
// next, but times=2 is used up.
TEST(SimFault, EveryAndTimesPickTheRequests) {
  Rig rig(twoChannelSpec());
  FaultRule r = rule(FaultKind::WrongSeq, 1);
  r.every = 3;
  r.times = 2;
  rig.sim.addFault(rig.id, r);
  rig.exchange(request(12, 0));  // other commands do not count
  std::vector<int> wrong;
  for (int i = 1; i <= 9; ++i)
    if (rig.exchange(request(1, 1)).seq != 1) wrong.push_back(i);
  EXPECT_EQ(wrong, (std::vector<int>{3, 6}));
}

// Both faults hit the open itself, so no handle exists and the reason comes from error(nullptr).
// With times=1 the second open must succeed.
TEST(SimFault, OpenFaultsFailWithTheirReasonThenPass) {
  for (auto [kind, word] : {std::pair{FaultKind::OpenBusy, "busy"}, {FaultKind::OpenDenied, "permission"}}) {
    Simulator sim;
    auto id = sim.plug(twoChannelSpec());
    ASSERT_TRUE(id);
    FaultRule r = rule(kind);
    r.times = 1;
    sim.addFault(*id, r);
    const std::string path = *sim.pathOf(*id);
    EXPECT_EQ(sim.open(path), nullptr);
    EXPECT_NE(sim.error(nullptr).find(word), std::string::npos) << sim.error(nullptr);
    auto* h = sim.open(path);
    EXPECT_NE(h, nullptr);
    if (h) sim.close(h);
  }
}

// A close that hangs keeps its caller, not the simulator: other devices go on, and the close
// returns once the simulator ends.
TEST(SimFault, HangOnCloseHoldsTheCallerUntilTheSimulatorEnds) {
  // Held by pointer so that the test can end the simulator while the other thread is still inside
  // close.
  auto sim = std::make_unique<Simulator>();
  auto stuck = sim->plug(twoChannelSpec(1));
  auto other = sim->plug(twoChannelSpec(2));
  ASSERT_TRUE(stuck && other);
  FaultRule r = rule(FaultKind::HangOnClose);
  r.times = 1;
  sim->addFault(*stuck, r);
  auto* h = sim->open(*sim->pathOf(*stuck));
  auto* o = sim->open(*sim->pathOf(*other));
  ASSERT_TRUE(h && o);
  std::atomic<bool> returned{false};
  std::thread closer([&] {
    sim->close(h);
    returned = true;
  });
  // The simulator still serves: the other device answers and closes, the stuck one opens again.
  const Bytes req = request(1, 1);
  EXPECT_EQ(sim->write(o, req.data(), req.size()), static_cast<int>(req.size()));
  uint8_t buf[64];
  EXPECT_GT(sim->readTimeout(o, buf, sizeof buf, 1000), 0);
  sim->close(o);
  // The hanging close has let go of the device (and used up its fault) before it hangs.
  usb::HidHandle* again = nullptr;
  // The closing thread may not have got this far yet. Until it has let go of the device, open
  // returns null, so the test keeps trying.
  ASSERT_TRUE(
      tervano::testing::waitFor([&] { return (again = sim->open(*sim->pathOf(*stuck))) != nullptr; }));
  sim->close(again);  // times=1: this close returns
  EXPECT_FALSE(returned.load());
  // This must come before the join: only the end of the simulator releases the hanging close, and
  // joining first would wait forever.
  sim.reset();
  closer.join();
  EXPECT_TRUE(returned.load());
}

// The transport reads on its worker while requests are written from another thread.
TEST(SimConcurrency, WritesOnOneThreadWhileAnotherReads) {
  Rig rig(twoChannelSpec());
  constexpr int kRequests = 300;
  std::atomic<int> received{0};
  std::atomic<bool> seqOk{true}, stop{false};
  std::thread reader([&] {
    uint8_t buf[64];
    while (!stop && received < kRequests) {
      const int n = rig.sim.readTimeout(rig.h, buf, sizeof buf, 100);
      if (n < 0) return;
      if (n == 0) continue;
      // The number of answers so far is also the index of the request this one belongs to, so its
      // low two bits must equal the sequence number.
      if ((buf[1] >> 6) != (received & 3)) seqOk = false;
      ++received;
    }
  });
  for (int i = 0; i < kRequests && !stop; ++i) {
    // Alternates a command without payload and one that reads values, so neighbouring answers
    // differ in kind.
    const Bytes req = request(i % 2 ? 9 : 1, static_cast<uint8_t>(i & 3));
    EXPECT_EQ(rig.sim.write(rig.h, req.data(), req.size()), static_cast<int>(req.size()));
    if (i % 3 == 0) rig.sim.enumerate(kVendorId, kProductId);  // the listener's scans run meanwhile
    // Waits for answer i before sending the next request, so at most one is open at a time. The
    // limit of 5 s turns a lost answer into a failed test, and stop then ends both threads.
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (received <= i && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(100us);
    if (received <= i) stop = true;
  }
  reader.join();
  EXPECT_EQ(received, kRequests);
  EXPECT_TRUE(seqOk);
}

}  // namespace
}  // namespace tervano::sim::test
