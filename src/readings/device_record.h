// DeviceRecord: what every consumer of readings knows of one module, built once when its polling
// loop has set it up and never changed afterwards, so that any thread may read it without a lock.
// Each loop builds its own record: two modules that share a serial number have two records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tervano::treldevice {
class TrelDevice;
}

namespace tervano::readings {

struct ChannelRecord {
  std::uint8_t number = 0;  // counted from 1, as users and peers see it
  // As the module reports them: any bytes, even zero bytes and bytes that are not UTF-8.
  std::string name;
  std::string unit;
  std::string format;  // the display format ("%0.2f", "%0.1e", "%g"); empty when undescribed
};

struct DeviceRecord {
  std::uint32_t serial = 0;
  std::string name;            // the device name, which is also its model ("SIM Thermo-Hygro")
  std::string swVersion;       // "v1.4 (beta)"
  std::uint16_t swNumber = 0;  // the firmware's number
  std::string path;            // where it was opened ("sim:..." for a simulated module)
  // One entry per channel the module counts, channel 1 first; a channel without a description
  // has empty texts.
  std::vector<ChannelRecord> channels;
  // Whether the module described its channels (capability class 2). Without a description its
  // values have no display text at all.
  bool described = false;
  std::string modelJson;         // the compact JSON form of the device model (its announcement)
  std::string capabilitiesJson;  // the compact JSON form of its capability record; may be empty
  std::string capabilitiesHash;  // the capability record's hash bytes; may be empty

  // The channel of value index `index` (from 0); null beyond the described ones.
  const ChannelRecord* channel(std::size_t index) const;
  // The value of index `index` in its channel's display format; the shortest form for an index
  // without a format; empty when the module described no channels. "NaN", "+Inf", "-Inf" for the
  // values that are no number.
  std::string FormatValue(std::size_t index, float value) const;
};

using DevicePtr = std::shared_ptr<const DeviceRecord>;

// The record of a set-up device model.
DevicePtr MakeDeviceRecord(const treldevice::TrelDevice& model);

}  // namespace tervano::readings
