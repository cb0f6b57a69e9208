// Summary: the valid values of one channel over a stretch of time, as the history answers a bucket
// with them. Summaries of adjacent stretches merge into the summary of both, so a bucket of any
// width is made of the minute summaries inside it and the single readings at its edges.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tervano::history {

struct Summary {
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  double sum = 0;
  std::uint64_t count = 0;  // valid values only: a reading without one leaves the summary alone

  void add(float v) {
    if (v < min) min = v;
    if (v > max) max = v;
    sum += v;
    ++count;
  }
  void merge(const Summary& o) {
    if (o.count == 0) return;
    if (o.min < min) min = o.min;
    if (o.max > max) max = o.max;
    sum += o.sum;
    count += o.count;
  }
  // Within [min, max] also where rounding the sum would put it a hair outside.
  float mean() const {
    const double m = sum / static_cast<double>(count);
    return static_cast<float>(std::clamp(m, static_cast<double>(min), static_cast<double>(max)));
  }
};

}  // namespace tervano::history
