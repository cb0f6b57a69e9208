// The source of one simulated channel's values: a function of the device's running time
// (sine, ramp, square, constant) or a seeded random process (random walk, noise).
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tervano::sim {

class ValueGenerator {
 public:
  // const(v)
  static ValueGenerator constant(double v);
  // sine(offset, amplitude, period_s[, phase_s])
  static ValueGenerator sine(double offset, double amplitude, double periodS, double phaseS = 0);
  // ramp(from, to, period_s): a sawtooth that climbs from `from` to `to` and starts over
  static ValueGenerator ramp(double from, double to, double periodS);
  // square(low, high, period_s)
  static ValueGenerator square(double low, double high, double periodS);
  // walk(start, step, min, max): each value moves by at most `step` from the previous one
  static ValueGenerator walk(double start, double step, double min, double max);
  // noise(mean, amplitude): uniformly distributed in mean +- amplitude
  static ValueGenerator noise(double mean, double amplitude);

  // Parses the forms above, e.g. "sine(20, 5, 60)"; a bare number is a constant.
  static Result<ValueGenerator> parse(std::string_view text);

  // Seeds the random kinds; the simulator seeds each channel from serial and index, so a
  // scenario plays the same values on every run.
  void seed(uint32_t s) { rng_.seed(s); }

  // The value at `seconds` of device running time. Random kinds advance their state on every
  // call; the simulator calls it with non-decreasing times.
  float next(double seconds);

  // The form parse() accepts.
  std::string String() const;

 private:
  enum class Kind { Constant, Sine, Ramp, Square, Walk, Noise };
  ValueGenerator(Kind k, std::array<double, 4> p) : kind_(k), p_(p), walkValue_(p[0]) {}

  Kind kind_;
  std::array<double, 4> p_;
  double walkValue_;
  std::mt19937 rng_{1};
};

}  // namespace tervano::sim
