/*
 * Derives the texts a device reports and decides whether a spec can be simulated. Validation
 * measures the same display name and format bytes that DeviceEmulator later encodes, so its limits
 * have to change together with the emulator's block layout.
 */
#include "sim/device_spec.h"

#include <algorithm>

#include "base/strfmt.h"

namespace tervano::sim {

// Just the three letters are tested, so a name such as SIMPLE also stays as it is.
std::string DeviceSpec::displayName() const {
  if (name.rfind("SIM", 0) == 0) return name;
  return name.empty() ? "SIM" : "SIM " + name;
}

std::string DeviceSpec::usbSerialString() const {
  return usbSerial.empty() ? strprintf("SIM%u", serial) : usbSerial;
}

Error DeviceSpec::validate() const {
  if (channels.empty()) return makeError("a device needs at least one channel");
  if (channels.size() > maxChannels()) {
    if (hostile)
      return makeError(strprintf("%zu channels do not fit the one-byte channel count (at most %zu)",
                                 channels.size(), kMaxHostileChannels));
    return makeError(
        strprintf("%zu channels do not fit an input report (at most %zu; hostile=yes allows %zu)",
                  channels.size(), kMaxChannels, kMaxHostileChannels));
  }
  for (size_t i = 0; i < channels.size(); ++i) {
    if (auto b = dispAccuracyByte(channels[i].format); !b)
      return makeError(strprintf("channel %zu: %s", i + 1, b.error().msg.c_str()));
  }
  for (auto [what, d] :
       {std::pair{"lead time", leadTime}, {"conversion time", conversionTime}, {"pause time", pauseTime}}) {
    // capabilitiesBlock() casts these times to 16 bits, where 65536 ms would turn into 0.
    if (d.count() < 0 || d.count() > 0xFFFF)
      return makeError(strprintf("%s %lld ms does not fit 16 bits", what, static_cast<long long>(d.count())));
  }
  // The bootloader entry's length must stay a one-byte count of at most 253.
  if (bootloader && bootloader->desc.size() > 246) return makeError("bootloader description above 246 bytes");
  // Texts are cut at 255 bytes, each behind its length byte: the fixed head, the name, three
  // texts and a display byte per channel.
  const auto text = [](const std::string& t) { return 1 + std::min<size_t>(t.size(), 255); };
  // The 21 bytes are three single bytes, three 16-bit times and three floats (3 + 6 + 12), as
  // capabilitiesBlock() writes them. Thirteen channels reach at most 10274 bytes, so only a
  // hostile device can exceed the limit.
  size_t capsSize = 21 + text(displayName());
  for (const auto& c : channels) capsSize += text(c.shortName) + text(c.name) + text(c.unit) + 1;
  if (capsSize > kMaxBlockSize)
    return makeError(strprintf("capabilities block of %zu bytes does not fit a 16-bit offset (at most %zu)",
                               capsSize, kMaxBlockSize));
  // Chunks of 0 bytes would never bring the remaining count down; above 59 the answer would
  // outgrow its 61 payload bytes.
  if (chunkSize < 1 || chunkSize > kMaxChunk)
    return makeError(strprintf("chunk size %zu outside 1..%zu", chunkSize, kMaxChunk));
  if (latency.count() < 0) return makeError("negative latency");
  if (jitter.count() < 0) return makeError("negative jitter");
  // fillSamples() divides by the interval, so it must not be 0.
  if (sampleInterval.count() < 1) return makeError("sample interval below 1 ms");
  if (bufferCapacity < 1) return makeError("sample buffer of 0 samples");
  return std::nullopt;
}

Result<uint8_t> dispAccuracyByte(const std::string& format) {
  constexpr uint8_t kModeFixed = 1, kModeExp = 2;
  if (format == "%g") return uint8_t{0};
  // The size test comes first so that indexes 3 and 4 exist. "%0.2f" gives 1 << 3 | 2 = 10, and
  // "%0.1e" gives 2 << 3 | 1 = 17.
  if (format.size() == 5 && format.compare(0, 3, "%0.") == 0 && format[3] >= '0' && format[3] <= '7') {
    const auto digits = static_cast<uint8_t>(format[3] - '0');
    if (format[4] == 'f') return static_cast<uint8_t>(kModeFixed << 3 | digits);
    if (format[4] == 'e') return static_cast<uint8_t>(kModeExp << 3 | digits);
  }
  return Failure{strprintf("format %s is none of %%0.<d>f, %%0.<d>e (d 0..7) or %%g", quote(format).c_str())};
}

}  // namespace tervano::sim
