#include "sim/value_generator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "base/strfmt.h"

namespace tervano::sim {

ValueGenerator ValueGenerator::constant(double v) { return {Kind::Constant, {v, 0, 0, 0}}; }
ValueGenerator ValueGenerator::sine(double offset, double amplitude, double periodS, double phaseS) {
  return {Kind::Sine, {offset, amplitude, periodS, phaseS}};
}
ValueGenerator ValueGenerator::ramp(double from, double to, double periodS) {
  return {Kind::Ramp, {from, to, periodS, 0}};
}
ValueGenerator ValueGenerator::square(double low, double high, double periodS) {
  return {Kind::Square, {low, high, periodS, 0}};
}
ValueGenerator ValueGenerator::walk(double start, double step, double min, double max) {
  return {Kind::Walk, {start, step, min, max}};
}
ValueGenerator ValueGenerator::noise(double mean, double amplitude) {
  return {Kind::Noise, {mean, amplitude, 0, 0}};
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<double> parseNumber(std::string_view text) {
  const std::string s(trim(text));
  if (s.empty()) return Failure{"missing number"};
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return Failure{strprintf("bad number %s", quote(s).c_str())};
  return v;
}

struct Form {
  const char* name;
  size_t minArgs;
  size_t maxArgs;
};

constexpr Form kForms[] = {
    {"const", 1, 1}, {"sine", 3, 4}, {"ramp", 3, 3}, {"square", 3, 3}, {"walk", 4, 4}, {"noise", 2, 2},
};

}  // namespace

Result<ValueGenerator> ValueGenerator::parse(std::string_view text) {
  text = trim(text);
  const auto open = text.find('(');
  if (open == std::string_view::npos) {
    auto v = parseNumber(text);
    if (!v) return Failure{strprintf("bad value generator %s", quote(text).c_str())};
    return constant(*v);
  }
  if (text.back() != ')') return Failure{strprintf("missing ')' in %s", quote(text).c_str())};
  const std::string name(trim(text.substr(0, open)));
  std::string_view inner = text.substr(open + 1, text.size() - open - 2);

  std::vector<double> args;
  while (true) {
    const auto comma = inner.find(',');
    auto v = parseNumber(inner.substr(0, comma));
    if (!v) return Failure{strprintf("%s: %s", name.c_str(), v.error().msg.c_str())};
    args.push_back(*v);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }

  const Form* form = nullptr;
  for (const auto& f : kForms)
    if (name == f.name) form = &f;
  if (!form)
    return Failure{strprintf("unknown value generator %s (const, sine, ramp, square, walk, noise)",
                             quote(name).c_str())};
  if (args.size() < form->minArgs || args.size() > form->maxArgs) {
    const std::string count = form->maxArgs > form->minArgs
                                  ? strprintf("%zu or %zu", form->minArgs, form->maxArgs)
                                  : strprintf("%zu", form->minArgs);
    return Failure{strprintf("%s takes %s arguments, got %zu", form->name, count.c_str(), args.size())};
  }
  args.resize(4, 0);

  if (name == "const") return constant(args[0]);
  if (name != "noise" && name != "walk" && !(args[2] > 0))
    return Failure{strprintf("%s: the period must be above 0", form->name)};
  if (name == "sine") return sine(args[0], args[1], args[2], args[3]);
  if (name == "ramp") return ramp(args[0], args[1], args[2]);
  if (name == "square") return square(args[0], args[1], args[2]);
  if (name == "noise") return noise(args[0], args[1]);
  if (args[2] > args[3]) return Failure{"walk: min is above max"};
  if (args[0] < args[2] || args[0] > args[3]) return Failure{"walk: start lies outside min..max"};
  return walk(args[0], args[1], args[2], args[3]);
}

float ValueGenerator::next(double seconds) {
  switch (kind_) {
    case Kind::Constant:
      return static_cast<float>(p_[0]);
    case Kind::Sine:
      return static_cast<float>(p_[0] + p_[1] * std::sin(2 * std::numbers::pi * (seconds + p_[3]) / p_[2]));
    case Kind::Ramp: {
      const double phase = std::fmod(seconds, p_[2]) / p_[2];
      return static_cast<float>(p_[0] + (p_[1] - p_[0]) * phase);
    }
    case Kind::Square:
      return static_cast<float>(std::fmod(seconds, p_[2]) < p_[2] / 2 ? p_[0] : p_[1]);
    case Kind::Walk: {
      std::uniform_real_distribution<double> step(-p_[1], p_[1]);
      walkValue_ = std::clamp(walkValue_ + step(rng_), p_[2], p_[3]);
      return static_cast<float>(walkValue_);
    }
    case Kind::Noise: {
      std::uniform_real_distribution<double> d(p_[0] - p_[1], p_[0] + p_[1]);
      return static_cast<float>(d(rng_));
    }
  }
  return 0;
}

std::string ValueGenerator::String() const {
  switch (kind_) {
    case Kind::Constant:
      return strprintf("const(%g)", p_[0]);
    case Kind::Sine:
      return strprintf("sine(%g,%g,%g,%g)", p_[0], p_[1], p_[2], p_[3]);
    case Kind::Ramp:
      return strprintf("ramp(%g,%g,%g)", p_[0], p_[1], p_[2]);
    case Kind::Square:
      return strprintf("square(%g,%g,%g)", p_[0], p_[1], p_[2]);
    case Kind::Walk:
      return strprintf("walk(%g,%g,%g,%g)", p_[0], p_[1], p_[2], p_[3]);
    case Kind::Noise:
      return strprintf("noise(%g,%g)", p_[0], p_[1]);
  }
  return {};
}

}  // namespace tervano::sim
