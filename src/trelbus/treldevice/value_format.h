// The display formats of channel values, in one place for the console, MQTT and every other
// reader of a channel's "Fmt": "%0.<d>f", "%0.<d>e" and "%g" as the capability record produces
// them. NaN and the infinities print as "NaN", "+Inf" and "-Inf" in every form.
#pragma once

#include <string>
#include <string_view>

namespace tervano::treldevice {

// The value in the given format. "%0.<d>f" and "%0.<d>e" (d one or two digits) round the exact
// float to d decimals, ties to even; "%g" is the shortest text that reads back as the same float,
// in exponent form when the first digit's power of ten is below -4 or 6 and above. Any other
// format text falls back to "%g".
std::string FormatValue(std::string_view fmt, float v);

// The "%g" form alone.
std::string FormatShortest(float v);

}  // namespace tervano::treldevice
