/*
 * Copies what readers need out of a live device model into a shared, read-only record, and formats
 * values from it. Everything is filled in before the pointer to const is handed out.
 */
#include "readings/device_record.h"

#include "trelbus/treldevice/treldevice.h"
#include "trelbus/treldevice/value_format.h"

namespace tervano::readings {

const ChannelRecord* DeviceRecord::channel(std::size_t index) const {
  return index < channels.size() ? &channels[index] : nullptr;
}

// A described module with no channel at this index passes an empty format on, whereas an
// undescribed one returns before any formatting.
std::string DeviceRecord::FormatValue(std::size_t index, float value) const {
  if (!described) return {};
  const ChannelRecord* ch = channel(index);
  return treldevice::FormatValue(ch ? std::string_view(ch->format) : std::string_view(), value);
}

DevicePtr MakeDeviceRecord(const treldevice::TrelDevice& model) {
  auto r = std::make_shared<DeviceRecord>();
  r->serial = model.Serial;
  r->name = model.Name;
  r->swVersion = model.SwVersString();
  r->swNumber = model.Description.SwNumber;
  r->path = model.Address();
  r->described = model.cap.has_value();
  // The model is asked by index from 0, while the record stores the number from 1.
  for (unsigned i = 0; i < model.NbChannels; ++i) {
    const auto index = static_cast<std::uint8_t>(i);
    r->channels.push_back(
        {static_cast<std::uint8_t>(i + 1), model.ChName(index), model.ChUnit(index), model.ChFmt(index)});
  }
  // A model that yields no JSON leaves an empty text here.
  r->modelJson = model.MarshalJSON().value_or("");
  r->capabilitiesJson = model.CapabilitiesAsJson();
  const auto hash = model.CapClassHash();
  r->capabilitiesHash.assign(hash.begin(), hash.end());
  return r;
}

}  // namespace tervano::readings
