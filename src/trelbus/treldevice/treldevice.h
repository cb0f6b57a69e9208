// TrelDevice: the program's picture of one ready device, built once from Discover, Description and
// Capabilities and never changed afterwards, so any thread may read it without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "trelbus/records.h"
#include "trelbus/trelbus.h"

namespace tervano::treldevice {

class FastMode;

class TrelDevice : public std::enable_shared_from_this<TrelDevice> {
 public:
  // Sends Discover, Description and Capabilities once each; the first failure's reason when any
  // of them fails (logged by nobody here: the caller tries the set-up again and decides how loud
  // each failure is). Logs the model's indented JSON form at info level.
  static Result<std::shared_ptr<const TrelDevice>> CreateTrelDevice(std::shared_ptr<trelbus::Trelbus> link);

  uint32_t Serial = 0;  // low 31 bits of the discovered serial number
  uint8_t CapClass = 0;
  std::string Name;
  uint8_t NbChannels = 0;
  std::optional<trelbus::CapabilitiesClass> cap;  // kept only when it is the discovered class 2
  trelbus::Description Description;

  // "v%d.%d (%s)". Device texts are byte strings: a description padded with zero bytes keeps
  // them, here and wherever a device text is printed or written as JSON.
  std::string SwVersString() const;
  trelbus::Bytes CapClassHash() const;
  // Channel lookups by index from 0; empty texts for an index without a description.
  std::string ChName(uint8_t ch) const;
  std::string ChUnit(uint8_t ch) const;
  std::string ChFmt(uint8_t ch) const;
  // The value in the channel's display format ("NaN", "+Inf", "-Inf" for the special values).
  std::string FmtChValue(uint8_t ch, float value) const;
  std::chrono::milliseconds ConversionTime() const;
  std::chrono::milliseconds PauseTime() const;
  std::string Address() const;
  // Compact JSON of the capabilities record; empty when there is none or it cannot be written.
  std::string CapabilitiesAsJson() const;
  // The five-member JSON form: compact (indent 0, the MQTT announcement) or indented (the log line).
  std::optional<std::string> MarshalJSON(int indent = 0) const;
  // One-line dump for the debug log; device texts in quotes with escapes, so that control and
  // zero bytes in them show instead of cutting or garbling the line.
  std::string String() const;

  std::unique_ptr<treldevice::FastMode> FastMode() const;  // creates fast mode; starts nothing
  const std::shared_ptr<trelbus::Trelbus>& link() const { return fb; }

 private:
  std::shared_ptr<trelbus::Trelbus> fb;
};

}  // namespace tervano::treldevice
