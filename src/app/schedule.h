// The polling schedule of a device: how often it is triggered and how long after a trigger it is
// read, both derived from the device's own conversion and pause times.
#pragma once

#include <chrono>

namespace tervano::app {

using std::chrono::milliseconds;

// The tick period for a cycle of c = conversion + pause: 1 s up to 1 s, 5 s up to 4 s, 10 s up to
// 9 s, otherwise one minute more than the whole minutes in c.
milliseconds tickPeriod(milliseconds cycle);

// The read follows its trigger by the conversion time plus 20 ms.
milliseconds readDelay(milliseconds conversion);

// The period actually used. A read delay that is not shorter than the period would be re-armed by
// every tick before it fires, so such a device would never be read: step up to the next longer
// period of the table until the read fits inside one period.
milliseconds schedulePeriod(milliseconds conversion, milliseconds pause);

}  // namespace tervano::app
