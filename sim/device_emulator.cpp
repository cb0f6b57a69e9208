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

uint8_t dictTag(uint8_t key, uint8_t sizeClass) { return static_cast<uint8_t>(key << 3 | sizeClass); }

}  // namespace

DeviceEmulator::DeviceEmulator(DeviceSpec spec, Clock::time_point created)
    : spec_(std::move(spec)), created_(created) {
  for (size_t i = 0; i < spec_.channels.size(); ++i)
    spec_.channels[i].value.seed(spec_.serial * 31u + static_cast<uint32_t>(i));
  description_ = descriptionBlock();
  capabilities_ = capabilitiesBlock();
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

Bytes DeviceEmulator::descriptionBlock() const {
  Writer w;
  w.u8(1)  // layout revision of the block; hosts skip it
      .u16(spec_.swMinor)
      .u16(spec_.swMajor)
      .u16(spec_.printNumber)
      .u16(spec_.swNumber)
      .u8(spec_.hwConfig)
      .u16(spec_.prodData)
      .pstring(spec_.swDesc);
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

uint32_t DeviceEmulator::capabilitiesHash() const {
  uint32_t h = 2166136261u;  // FNV-1a: cheap, and changes whenever the block does
  for (uint8_t b : capabilities_) h = (h ^ b) * 16777619u;
  return h;
}

std::optional<std::string> DeviceEmulator::openFault() {
  for (auto& active : faults_) {
    if (!active.fire(-1)) continue;
    if (active.rule().kind == FaultKind::OpenBusy)
      return std::string("sim: interface claimed by another program (busy)");
    return std::string("sim: permission denied opening the device");
  }
  return std::nullopt;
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
      case FaultKind::OpenBusy:
      case FaultKind::OpenDenied:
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
  if (!req) return Reply{encodeAnswer(status::kPkgError, seq, {}), spec_.latency};

  const Effects fx = effectsFor(req->cmd);
  if (fx.drop) return std::nullopt;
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

  Reply r{encodeAnswer(statusBits, fx.wrongSeq ? (seq + 1) & 3 : seq, payload), spec_.latency + fx.delay};
  if (fx.badLength) r.report[2] = static_cast<uint8_t>(kMaxPayload + 1 + r.report[2] % 64);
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
      return {status::kOk, chunk(description_, offsetAt(1), fx.stuckChunk)};

    case cmd::kCapabilities:
      if (p.size() == 1 && p[0] == 0x01) return {status::kOk, Writer().u32(capabilitiesHash()).take()};
      // Only class 2 is held; the second byte selects the class block.
      if (p.size() != 4 || p[0] != 0x02 || p[1] != 0x01) break;
      return {status::kOk, chunk(capabilities_, offsetAt(2), fx.stuckChunk)};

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
      for (float v : values) w.f32(v);
      return {status::kOk, w.take()};
    }

    case cmd::kReadNewData: {
      fillSamples(now);
      const size_t recordSize = 2 + 4 * spec_.channels.size();
      const size_t fit = std::min((kMaxPayload - 4) / recordSize, samples_.size());
      Writer w;
      w.u32(ticksAt(now));
      for (size_t i = 0; i < fit; ++i) {
        auto& s = samples_.front();
        applyValueFaults(s.values, fx);
        w.u16(s.tick);
        for (float v : s.values) w.f32(v);
        samples_.pop_front();
      }
      return {static_cast<uint8_t>(status::kOk | (samples_.empty() ? 0 : kAnsMoreData)), w.take()};
    }
  }
  return {status::kCmdError, {}};
}

Bytes DeviceEmulator::chunk(const Bytes& block, uint16_t offset, bool stuck) const {
  const size_t remaining = offset < block.size() ? block.size() - offset : 0;
  Writer w;
  if (stuck) {
    // Claims there is more while sending nothing: the host must bound its fetch.
    w.u16(static_cast<uint16_t>(remaining ? remaining : block.size()));
    return w.take();
  }
  const size_t n = std::min(spec_.chunkSize, remaining);
  w.u16(static_cast<uint16_t>(remaining));
  w.bytes(std::span(block).subspan(offset < block.size() ? offset : 0, n));
  return w.take();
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
