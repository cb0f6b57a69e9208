// The firmware of one simulated device: turns one output report into the one input report the
// device would send, with its measurement counter, tick counter, sample buffer and faults.
// Not thread-safe: the Simulator calls it under its own lock.
//
// A hostile device with more channels than a report carries describes all of them, but its
// ReadCurrentData answers hold only the first kMaxCurrentValues (15) values and each ReadNewData
// record only the first kMaxChannels (13).
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/device_spec.h"
#include "sim/fault.h"
#include "sim/protocol.h"

namespace tervano::sim {

class DeviceEmulator {
 public:
  using Clock = std::chrono::steady_clock;

  struct Reply {
    Bytes report;           // one input report, normally 64 bytes
    Clock::duration delay;  // from the write until the report can be read
  };

  // `created` is time 0 of the value generators; they keep running across re-plugs, as the
  // measured quantity does.
  DeviceEmulator(DeviceSpec spec, Clock::time_point created);

  const DeviceSpec& spec() const { return spec_; }

  // A new attachment: counter, tick counter and sample buffer start over; faults stay.
  void powerOn(Clock::time_point now);

  // The reply to one output report; nullopt when the device stays silent (another bus
  // address, fewer than 2 bytes, or a no-answer fault).
  std::optional<Reply> handle(std::span<const uint8_t> outputReport, Clock::time_point now);

  // The failure text when an open fault acts on this open; nullopt lets the open succeed.
  std::optional<std::string> openFault();
  // Whether a close fault acts on this close: the close must then never return.
  bool closeHangs();

  void addFault(FaultRule rule) { faults_.emplace_back(rule); }
  void clearFaults() { faults_.clear(); }

  // The blocks behind the chunked fetches, and the hash the device reports for its capabilities.
  Bytes descriptionBlock() const;
  Bytes capabilitiesBlock() const;
  uint32_t capabilitiesHash() const;
  // The same blocks as a lie-length fault with how=fields serves them: the description's
  // dictionary has a bootloader entry shorter than its value whose text claims 200 bytes, then
  // entries with the extended lengths 255 and 254; the capabilities' device name claims 255 bytes.
  Bytes lyingDescriptionBlock() const;
  Bytes lyingCapabilitiesBlock() const;

 private:
  Writer descriptionFields() const;

  struct Effects {
    bool drop = false;
    Clock::duration delay{};
    bool wrongSeq = false;
    bool shortReport = false;
    bool badLength = false;
    std::optional<uint8_t> status;
    bool stuckChunk = false;
    bool garbage = false;
    std::optional<LieHow> lie;  // never Cycle: resolved to the lie of this turn
    std::vector<const FaultRule*> valueFaults;
  };
  struct Sample {
    uint16_t tick;
    std::vector<float> values;
  };

  Effects effectsFor(int cmd);
  // The latency of one answer: the device's own, plus its random jitter.
  Clock::duration answerDelay();
  // status bits (code | more-data) and payload of the answer to a well-formed request
  std::pair<uint8_t, Bytes> answer(const Request& req, const Effects& fx, Clock::time_point now);
  Bytes chunk(const Bytes& block, uint16_t offset, const Effects& fx) const;
  Bytes garbageReport(uint8_t seq);
  std::vector<float> measure(Clock::time_point at);
  void applyValueFaults(std::vector<float>& values, const Effects& fx) const;
  void fillSamples(Clock::time_point now);
  uint32_t ticksAt(Clock::time_point t) const;

  DeviceSpec spec_;
  Clock::time_point created_;
  Bytes description_;
  Bytes capabilities_;
  Bytes lyingDescription_;
  Bytes lyingCapabilities_;
  std::vector<ActiveFault> faults_;
  // Garbage answers come from here, seeded from the serial: a scenario replays the same bytes
  // for the same requests. Not reset by powerOn.
  std::mt19937 garbageRng_;
  unsigned lieTurn_ = 0;    // next lie of a cycling lie-length fault
  std::mt19937 jitterRng_;  // seeded from the serial; not reset by powerOn

  // Reset by powerOn.
  Clock::time_point powerOn_;
  uint8_t counter_ = 0;
  std::vector<float> current_;  // the last finished measurement
  std::vector<float> pending_;  // the running one, finished at conversionDone_
  bool converting_ = false;
  Clock::time_point conversionDone_;
  std::deque<Sample> samples_;
  Clock::time_point nextSampleAt_;
};

}  // namespace tervano::sim
