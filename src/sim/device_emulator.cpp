#include "sim/device_emulator.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/strfmt.h"

namespace tervano::sim {

namespace {

// 32000 ticks per second.
constexpr uint64_t kNanosPerTick = 31250;
// Size class 7 of the compact dictionary: an explicit length byte follows the tag.
constexpr uint8_t kDictExtended = 7;
constexpr uint8_t kDictKeyBootloader = 1;
constexpr uint8_t kDictKeyHwRevision = 2;
// Past the end of a block, lying chunk answers carry this instead of block bytes.
constexpr uint8_t kFillerByte = 0xA5;
// The order in which a cycling lie-length fault lies.
constexpr LieHow kLieCycle[] = {LieHow::More, LieHow::Max, LieHow::Up, LieHow::Fields};
// What a lying Discover answer's length byte says: the serial cut short and the class missing.
constexpr uint8_t kLyingDiscoverLength = 4;

uint8_t dictTag(uint8_t key, uint8_t sizeClass) { return static_cast<uint8_t>(key << 3 | sizeClass); }

}  // namespace

DeviceEmulator::DeviceEmulator(DeviceSpec spec, Clock::time_point created)
    : spec_(std::move(spec)),
      created_(created),
      garbageRng_(spec_.serial ^ 0x9E3779B9u),
      jitterRng_(spec_.serial ^ 0x85EBCA6Bu) {
  for (size_t i = 0; i < spec_.channels.size(); ++i)
    spec_.channels[i].value.seed(spec_.serial * 31u + static_cast<uint32_t>(i));
  description_ = descriptionBlock();
  capabilities_ = capabilitiesBlock();
  lyingDescription_ = lyingDescriptionBlock();
  lyingCapabilities_ = lyingCapabilitiesBlock();
  powerOn(created);
}

void DeviceEmulator::powerOn(Clock::time_point now) {
  powerOn_ = now;
  counter_ = 0;
  converting_ = false;
  samples_.clear();
  nextSampleAt_ = now + spec_.sampleInterval;
  current_ = measure(now);
}

// The description's fixed fields, ahead of its dictionary; the honest and the lying block share them.
Writer DeviceEmulator::descriptionFields() const {
  Writer w;
  w.u8(1)  // layout revision of the block; hosts skip it
      .u16(spec_.swMinor)
      .u16(spec_.swMajor)
      .u16(spec_.printNumber)
      .u16(spec_.swNumber)
      .u8(spec_.hwConfig)
      .u16(spec_.prodData)
      .pstring(spec_.swDesc);
  return w;
}

Bytes DeviceEmulator::descriptionBlock() const {
  Writer w = descriptionFields();
  // An entry hosts do not interpret comes first, so that their dictionary walk must skip it by
  // its length before it reaches the bootloader entry.
  w.u8(dictTag(kDictKeyHwRevision, 1)).u16(0x0003);
  if (spec_.bootloader) {
    Writer v;
    v.u16(spec_.bootloader->swNumber)
        .u16(spec_.bootloader->swMinor)
        .u16(spec_.bootloader->swMajor)
        .pstring(spec_.bootloader->desc);
    w.u8(dictTag(kDictKeyBootloader, kDictExtended))
        .u8(static_cast<uint8_t>(v.data().size()))
        .bytes(v.data());
  }
  return w.take();
}

Bytes DeviceEmulator::capabilitiesBlock() const {
  Writer w;
  w.u8(spec_.capVersion)
      .u8(spec_.extension)
      .u8(static_cast<uint8_t>(spec_.channels.size()))
      .u16(static_cast<uint16_t>(spec_.leadTime.count()))
      .u16(static_cast<uint16_t>(spec_.conversionTime.count()))
      .u16(static_cast<uint16_t>(spec_.pauseTime.count()))
      .f32(spec_.idleCurrent)
      .f32(spec_.cycleCurrentWarm)
      .f32(spec_.cycleCurrentCold)
      .pstring(spec_.displayName());
  for (const auto& c : spec_.channels) w.pstring(c.shortName);
  for (const auto& c : spec_.channels) w.pstring(c.name);
  for (const auto& c : spec_.channels) w.pstring(c.unit);
  for (const auto& c : spec_.channels) {
    auto b = dispAccuracyByte(c.format);
    w.u8(b ? *b : 0);
  }
  return w.take();
}

Bytes DeviceEmulator::lyingDescriptionBlock() const {
  Writer w = descriptionFields();
  // The bootloader entry says its value has 3 bytes, so a walk that trusts it goes on inside the
  // value; the value's text claims 200 bytes and holds 2.
  w.u8(dictTag(kDictKeyBootloader, kDictExtended)).u8(3).u16(7).u16(2).u16(1).u8(200).u8('b').u8('l');
  // Entry lengths N + 2 that overflow the one-byte entry length: 257 and 256.
  w.u8(dictTag(3, kDictExtended)).u8(255).u8(0);
  w.u8(dictTag(4, kDictExtended)).u8(254).u8(0);
  return w.take();
}

Bytes DeviceEmulator::lyingCapabilitiesBlock() const {
  Bytes b = capabilities_;
  constexpr size_t kNameLengthAt = 21;
  b[kNameLengthAt] = 255;
  return b;
}

uint32_t DeviceEmulator::capabilitiesHash() const {
  uint32_t h = 2166136261u;  // FNV-1a: cheap, and changes whenever the block does
  for (uint8_t b : capabilities_) h = (h ^ b) * 16777619u;
  return h;
}

std::optional<std::string> DeviceEmulator::openFault() {
  for (auto& active : faults_) {
    if (!active.fire(kOpenCall)) continue;
    if (active.rule().kind == FaultKind::OpenBusy)
      return std::string("sim: interface claimed by another program (busy)");
    return std::string("sim: permission denied opening the device");
  }
  return std::nullopt;
}

bool DeviceEmulator::closeHangs() {
  bool hangs = false;
  for (auto& active : faults_) hangs = active.fire(kCloseCall) || hangs;
  return hangs;
}

DeviceEmulator::Clock::duration DeviceEmulator::answerDelay() {
  if (spec_.jitter.count() <= 0) return spec_.latency;
  const auto upTo = std::chrono::duration_cast<std::chrono::microseconds>(spec_.jitter).count();
  std::uniform_int_distribution<long long> us(0, upTo);
  return spec_.latency + std::chrono::microseconds(us(jitterRng_));
}

DeviceEmulator::Effects DeviceEmulator::effectsFor(int cmd) {
  Effects fx;
  for (auto& active : faults_) {
    if (!active.fire(cmd)) continue;
    const FaultRule& f = active.rule();
    switch (f.kind) {
      case FaultKind::LateAnswer:
        fx.delay = std::max<Clock::duration>(fx.delay, f.delay);
        break;
      case FaultKind::NoAnswer:
        fx.drop = true;
        break;
      case FaultKind::WrongSeq:
        fx.wrongSeq = true;
        break;
      case FaultKind::ShortReport:
        fx.shortReport = true;
        break;
      case FaultKind::BadLength:
        fx.badLength = true;
        break;
      case FaultKind::Status:
        fx.status = f.status;
        break;
      case FaultKind::StuckChunk:
        fx.stuckChunk = true;
        break;
      case FaultKind::NaN:
      case FaultKind::Inf:
      case FaultKind::NegInf:
        fx.valueFaults.push_back(&f);
        break;
      case FaultKind::Garbage:
        fx.garbage = true;
        break;
      case FaultKind::LieLength:
        fx.lie = f.lie != LieHow::Cycle ? f.lie : kLieCycle[lieTurn_++ % std::size(kLieCycle)];
        break;
      case FaultKind::OpenBusy:
      case FaultKind::OpenDenied:
      case FaultKind::HangOnClose:
        break;
    }
  }
  return fx;
}

std::optional<DeviceEmulator::Reply> DeviceEmulator::handle(std::span<const uint8_t> outputReport,
                                                            Clock::time_point now) {
  if (outputReport.size() < 2 || outputReport[0] != kBusAddress) return std::nullopt;
  const auto req = decodeRequest(outputReport);
  const auto seq = static_cast<uint8_t>(outputReport[1] >> kCtlSeqShift);
  const auto delay = answerDelay();
  if (!req) return Reply{encodeAnswer(status::kPkgError, seq, {}), delay};

  const Effects fx = effectsFor(req->cmd);
  if (fx.drop) return std::nullopt;
  if (fx.garbage) return Reply{garbageReport(seq), delay + fx.delay};
  uint8_t statusBits;
  Bytes payload;
  if (fx.status && !status::isOk(*fx.status)) {
    // A refused request changes nothing: no trigger counted, no samples taken from the buffer.
    statusBits = *fx.status & kAnsStatusMask;
  } else {
    std::tie(statusBits, payload) = answer(*req, fx, now);
    if (fx.status)
      statusBits = static_cast<uint8_t>((statusBits & kAnsMoreData) | (*fx.status & kAnsStatusMask));
  }

  Reply r{encodeAnswer(statusBits, fx.wrongSeq ? (seq + 1) & 3 : seq, payload), delay + fx.delay};
  if (fx.badLength) r.report[2] = static_cast<uint8_t>(kMaxPayload + 1 + r.report[2] % 64);
  const bool chunked =
      req->cmd == cmd::kDescription || (req->cmd == cmd::kCapabilities && req->payload.size() == 4);
  if (fx.lie == LieHow::Fields && !chunked) {
    // The length byte lies, within the report: the host reads the check byte and the filler as
    // payload, or finds its fields cut short.
    r.report[1] |= kAnsPayload;
    r.report[2] = req->cmd == cmd::kDiscover ? kLyingDiscoverLength : static_cast<uint8_t>(kMaxPayload);
  }
  if (fx.shortReport) r.report.assign(1, kBusAddress);
  return r;
}

std::pair<uint8_t, Bytes> DeviceEmulator::answer(const Request& req, const Effects& fx,
                                                 Clock::time_point now) {
  const auto& p = req.payload;
  const auto offsetAt = [&](size_t i) { return static_cast<uint16_t>(p[i] | p[i + 1] << 8); };
  switch (req.cmd) {
    case cmd::kDiscover:
      return {status::kOk, Writer().u8(spec_.version).u32(spec_.serial).u8(spec_.capClass).take()};

    case cmd::kDescription:
      if (p.size() != 3 || p[0] != 0x00) break;
      return {status::kOk,
              chunk(fx.lie == LieHow::Fields ? lyingDescription_ : description_, offsetAt(1), fx)};

    case cmd::kCapabilities:
      if (p.size() == 1 && p[0] == 0x01) return {status::kOk, Writer().u32(capabilitiesHash()).take()};
      // Only class 2 is held; the second byte selects the class block.
      if (p.size() != 4 || p[0] != 0x02 || p[1] != 0x01) break;
      return {status::kOk,
              chunk(fx.lie == LieHow::Fields ? lyingCapabilities_ : capabilities_, offsetAt(2), fx)};

    case cmd::kTrigger:
      counter_ = (counter_ + 1) & 0x0F;
      pending_ = measure(now);
      converting_ = true;
      conversionDone_ = now + spec_.conversionTime;
      return {status::kOk, {}};

    case cmd::kReadCurrentData: {
      if (converting_ && now >= conversionDone_) {
        current_ = pending_;
        converting_ = false;
      }
      constexpr uint8_t kFlagConversionActive = 0x01;
      const uint8_t flags = converting_ ? kFlagConversionActive : 0;
      std::vector<float> values = current_;
      applyValueFaults(values, fx);
      Writer w;
      w.u8(static_cast<uint8_t>(counter_ | flags << 4));
      // A hostile device describes more channels than one answer can carry: the first ones only.
      values.resize(std::min(values.size(), kMaxCurrentValues));
      for (float v : values) w.f32(v);
      return {status::kOk, w.take()};
    }

    case cmd::kReadNewData: {
      fillSamples(now);
      // Records of a hostile device are cut to the values that let one record fit a report.
      const size_t perRecord = std::min(spec_.channels.size(), kMaxChannels);
      const size_t recordSize = 2 + 4 * perRecord;
      const size_t fit = std::min((kMaxPayload - 4) / recordSize, samples_.size());
      Writer w;
      w.u32(ticksAt(now));
      for (size_t i = 0; i < fit; ++i) {
        auto& s = samples_.front();
        applyValueFaults(s.values, fx);
        w.u16(s.tick);
        for (size_t v = 0; v < perRecord; ++v) w.f32(s.values[v]);
        samples_.pop_front();
      }
      return {static_cast<uint8_t>(status::kOk | (samples_.empty() ? 0 : kAnsMoreData)), w.take()};
    }
  }
  return {status::kCmdError, {}};
}

Bytes DeviceEmulator::chunk(const Bytes& block, uint16_t offset, const Effects& fx) const {
  const size_t remaining = offset < block.size() ? block.size() - offset : 0;
  Writer w;
  if (fx.stuckChunk) {
    // Claims there is more while sending nothing: the host must bound its fetch.
    w.u16(static_cast<uint16_t>(remaining ? remaining : block.size()));
    return w.take();
  }
  const size_t n = std::min(spec_.chunkSize, remaining);
  size_t claimed = remaining;
  bool filler = false;
  if (fx.lie == LieHow::More) claimed = remaining + 1000;
  if (fx.lie == LieHow::Max) claimed = kMaxBlockSize, filler = true;
  if (fx.lie == LieHow::Up) claimed = block.size() + offset, filler = true;
  w.u16(static_cast<uint16_t>(std::min(claimed, kMaxBlockSize)));
  if (n == 0 && filler) return w.bytes(Bytes(spec_.chunkSize, kFillerByte)).take();
  w.bytes(std::span(block).subspan(offset < block.size() ? offset : 0, n));
  return w.take();
}

Bytes DeviceEmulator::garbageReport(uint8_t seq) {
  auto next = [this](uint32_t below) { return static_cast<uint32_t>(garbageRng_() % below); };
  Bytes r(kReportSize);
  for (auto& b : r) b = static_cast<uint8_t>(next(256));
  // Half of them carry the request's sequence number, so that the host takes them as the answer
  // and has to live with whatever status and payload they hold.
  if (next(2)) r[1] = static_cast<uint8_t>((r[1] & 0x3F) | seq << kCtlSeqShift);
  // Half claim a payload that fits the report; the others whatever the byte says, mostly more.
  if (next(2)) r[2] = static_cast<uint8_t>(r[2] % (kMaxPayload + 1));
  // A quarter end early, before or after the payload the length byte claims.
  if (next(4) == 0) r.resize(1 + next(kReportSize));
  return r;
}

std::vector<float> DeviceEmulator::measure(Clock::time_point at) {
  const double t = std::chrono::duration<double>(at - created_).count();
  std::vector<float> v;
  v.reserve(spec_.channels.size());
  for (auto& c : spec_.channels) v.push_back(c.value.next(t));
  return v;
}

void DeviceEmulator::applyValueFaults(std::vector<float>& values, const Effects& fx) const {
  for (const FaultRule* f : fx.valueFaults) {
    const float bad = f->kind == FaultKind::NaN   ? std::numeric_limits<float>::quiet_NaN()
                      : f->kind == FaultKind::Inf ? std::numeric_limits<float>::infinity()
                                                  : -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < values.size(); ++i)
      if (f->channel < 0 || static_cast<size_t>(f->channel) == i) values[i] = bad;
  }
}

void DeviceEmulator::fillSamples(Clock::time_point now) {
  if (now < nextSampleAt_) return;
  auto due = static_cast<size_t>((now - nextSampleAt_) / spec_.sampleInterval) + 1;
  if (due > spec_.bufferCapacity) {
    // The device's ring buffer overran long ago: only the newest samples are still there.
    nextSampleAt_ += spec_.sampleInterval * static_cast<long>(due - spec_.bufferCapacity);
    samples_.clear();
    due = spec_.bufferCapacity;
  }
  for (size_t i = 0; i < due; ++i) {
    samples_.push_back({static_cast<uint16_t>(ticksAt(nextSampleAt_)), measure(nextSampleAt_)});
    nextSampleAt_ += spec_.sampleInterval;
    if (samples_.size() > spec_.bufferCapacity) samples_.pop_front();
  }
}

uint32_t DeviceEmulator::ticksAt(Clock::time_point t) const {
  const auto ns =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - powerOn_).count());
  return static_cast<uint32_t>(spec_.tickStart + ns / kNanosPerTick);
}

}  // namespace tervano::sim
