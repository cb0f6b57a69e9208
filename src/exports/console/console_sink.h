// ConsoleSink: every reading printed on standard output as one block, the module's name, serial
// number and counter on the first line and one line per value:
//   SIM Thermo-Hygro / 4711 (3): 
//   - Temperature: 21.46 °C
// (a blank before the first line's end). Formatting takes the polling loop's thread a few
// microseconds; the text goes through an OutputQueue, which never waits for the reader and drops
// (and counts) what does not fit.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "readings/sink.h"

namespace tervano {
class OutputQueue;
}

namespace tervano::console {

class ConsoleSink final : public readings::Sink {
 public:
  // `out` must outlive the sink (the program's standardOutput() does).
  explicit ConsoleSink(OutputQueue& out) : out_(out) {}

  void DeviceAppeared(const readings::DevicePtr&) override {}
  void NewReading(const readings::ReadingPtr& reading) override;
  void DeviceGone(const readings::DevicePtr&) override {}
  std::uint64_t DroppedReadings() const override;

 private:
  OutputQueue& out_;
  std::atomic<std::uint64_t> dropped_{0};
};

// The block of lines of one reading, as printed.
std::string ReadingText(const readings::Reading& reading);

}  // namespace tervano::console
