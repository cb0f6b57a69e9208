// BucketGrid: a range of time [from, to) cut into `count` buckets of equal width (to - from) /
// count. The width need not be whole milliseconds: bucket i starts at from + floor(i * (to - from)
// / count), so the buckets meet without overlap and cover the range exactly.
#pragma once

#include <cstdint>

#include "history/recording_text.h"

namespace tervano::history {

struct BucketGrid {
  Millis from = 0, to = 1;
  std::int64_t count = 1;

  Millis start(std::int64_t i) const {
    return from + static_cast<Millis>(static_cast<__int128>(i) * span() / count);
  }
  // The bucket of a time in [from, to): the last i with start(i) <= t.
  std::int64_t bucketOf(Millis t) const {
    return static_cast<std::int64_t>(((static_cast<__int128>(t) - from + 1) * count - 1) / span());
  }
  __int128 span() const { return static_cast<__int128>(to) - from; }
};

}  // namespace tervano::history
