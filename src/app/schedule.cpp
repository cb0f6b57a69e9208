#include "app/schedule.h"

namespace tervano::app {

using namespace std::chrono_literals;

milliseconds tickPeriod(milliseconds c) {
  if (c <= 1s) return 1s;
  if (c <= 4s) return 5s;
  if (c <= 9s) return 10s;
  return std::chrono::duration_cast<milliseconds>(std::chrono::minutes(c / 1min + 1));
}

milliseconds readDelay(milliseconds conversion) { return conversion + 20ms; }

milliseconds schedulePeriod(milliseconds conversion, milliseconds pause) {
  milliseconds p = tickPeriod(conversion + pause);
  // tickPeriod(p) is the next longer period of the table when p itself is one of its values.
  while (readDelay(conversion) >= p) p = tickPeriod(p + 1ms);
  return p;
}

}  // namespace tervano::app
