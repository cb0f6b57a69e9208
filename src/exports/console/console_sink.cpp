#include "exports/console/console_sink.h"

#include "base/output_queue.h"
#include "base/strfmt.h"

namespace tervano::console {

std::string ReadingText(const readings::Reading& reading) {
  const readings::DeviceRecord& dev = *reading.device;
  // Device texts are put together, not printed with %s, which would cut them at a zero byte.
  std::string lines =
      dev.name + strprintf(" / %u (%u): \n", dev.serial, static_cast<unsigned>(reading.counter));
  for (std::size_t i = 0; i < reading.values.size(); ++i) {
    const readings::ChannelRecord* ch = dev.channel(i);
    lines += "- ";
    if (ch) lines += ch->name;
    lines += ": ";
    lines += dev.FormatValue(i, reading.values[i]);
    lines += " ";
    if (ch) lines += ch->unit;
    lines += "\n";
  }
  return lines;
}

void ConsoleSink::NewReading(const readings::ReadingPtr& reading) {
  // The whole reading is one text for the queue, so that no log line and no other module's
  // reading lands between its lines.
  if (!out_.push(ReadingText(*reading)) && !out_.readerGone()) dropped_.fetch_add(1);
}

std::uint64_t ConsoleSink::DroppedReadings() const { return dropped_.load(); }

}  // namespace tervano::console
