// A realistic recording folder, written with the recorder's own text functions and file names, for
// the history benchmark and for tests of the page against a long recording:
//  - three modules of four channels (a thermo-hygrometer, a freezer with four probes, a power
//    meter with a channel whose name starts like a formula), one reading a second with the
//    jitter of a real polling loop, ending now (or at --end);
//  - short gaps (a few readings lost), unplugs of minutes to hours, one re-plug of the freezer
//    with three channels that goes to a _2 file for the rest of that day, now and then a reading
//    without a valid value (NaN, inf);
//  - a daylight-saving change in the middle of the range: the clocks go back one hour, so one day
//    has 25 hours and the hour before the change is written twice with different offsets (in a
//    zone of its own, see --tz);
//  - planted one-sample spikes on channel 1 of every module, listed in --spikes FILE as JSON
//    ({"spikes":[{"serial":4711,"channel":1,"t":...,"v":...}]}) for the checks that they show.
//
//   gen_recording --out DIR [--days 30] [--end MILLIS] [--tz TZ|auto] [--spikes FILE] [--seed N]
//
// --tz auto (the default) uses a zone one hour east of UTC whose clocks go back in the middle of
// the range; any other value is used as TZ as it is (Europe/Berlin has a change only in March and
// October). Prints what it wrote.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "exports/recorder/csv_text.h"
#include "exports/recorder/day_file.h"

using namespace tervano;

namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kHour = 3600 * kSecond;
constexpr std::int64_t kDay = 24 * kHour;

struct Module {
  std::uint32_t serial;
  std::vector<recorder::Column> columns;
  double base[4], daily[4], noise[4];
};

// A POSIX TZ one hour east of UTC, with summer time ending (clocks back from 03:00 to 02:00) on
// the day of `t` and starting half a year away: the range around t sees exactly one change.
std::string zoneEndingSummerAt(std::int64_t tMs) {
  const std::time_t secs = static_cast<std::time_t>(tMs / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Julian day n (1..365, February 29th never counted).
  int yday = tm.tm_yday + 1;
  const int year = tm.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (leap && yday > 59) --yday;
  const int start = (yday + 182 - 1) % 365 + 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "GST-1GDT,J%d/2,J%d/3", start, yday);
  return buf;
}

class Writer {
 public:
  Writer(std::string dir) : dir_(std::move(dir)) {}
  ~Writer() { close(); }

  void row(const Module& m, int n, const std::vector<recorder::Column>& columns, std::int64_t tMs,
           std::uint8_t counter, const std::vector<float>& values) {
    const std::string time = rfc3339Millis(WallTime(std::chrono::milliseconds(tMs)));
    const std::string date = time.substr(0, 10);
    if (!f_ || date != date_ || n != n_ || m.serial != serial_) {
      close();
      path_ = recorder::dayFilePath(dir_, m.serial, date, n);
      struct stat st {};
      const bool exists = ::stat(path_.c_str(), &st) == 0;
      f_ = std::fopen(path_.c_str(), "ab");
      if (!f_) {
        std::perror(path_.c_str());
        std::exit(1);
      }
      if (!exists) {
        const std::string header = recorder::headerLine(columns);
        std::fwrite(header.data(), 1, header.size(), f_);
        ++files_;
      }
      date_ = date;
      n_ = n;
      serial_ = m.serial;
    }
    const std::string line = recorder::rowLine(time, counter, values, columns.size());
    std::fwrite(line.data(), 1, line.size(), f_);
    bytes_ += line.size();
    ++rows_;
  }

  void close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
  }

  long files_ = 0, rows_ = 0;
  long long bytes_ = 0;

 private:
  std::string dir_, path_, date_;
  int n_ = 0;
  std::uint32_t serial_ = 0;
  std::FILE* f_ = nullptr;
};

struct Spike {
  std::uint32_t serial;
  std::int64_t t;
  float v;
};

}  // namespace

int main(int argc, char** argv) {
  std::string out, tz = "auto", spikesPath;
  int days = 30;
  std::int64_t end = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  unsigned seed = 24;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--out")
      out = v;
    else if (a == "--days")
      days = std::atoi(v.c_str());
    else if (a == "--end")
      end = std::atoll(v.c_str());
    else if (a == "--tz")
      tz = v;
    else if (a == "--spikes")
      spikesPath = v;
    else if (a == "--seed")
      seed = static_cast<unsigned>(std::atoi(v.c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (out.empty() || days < 1) {
    std::fprintf(stderr,
                 "usage: gen_recording --out DIR [--days 30] [--end MILLIS] [--tz TZ|auto] [--spikes FILE] "
                 "[--seed N]\n");
    return 2;
  }
  ::mkdir(out.c_str(), 0777);
  const std::int64_t start = end - days * kDay;
  const std::int64_t change = start + (end - start) / 2;
  const bool autoZone = tz == "auto";
  if (autoZone) tz = zoneEndingSummerAt(change);
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();

  const std::vector<Module> modules = {
      {4711,
       {{"Temperature", "°C"}, {"Humidity", "%"}, {"Dew point", "°C"}, {"Battery", "V"}},
       {21, 45, 9, 3.1},
       {2.5, 8, 1.5, 0.02},
       {0.02, 0.1, 0.02, 0.002}},
      {4712,
       {{"Probe 1", "°C"}, {"Probe 2", "°C"}, {"Probe 3", "°C"}, {"Door, open", ""}},
       {-18.5, -19, -18, 0},
       {0.8, 0.6, 0.7, 0},
       {0.05, 0.05, 0.05, 0}},
      {4713,
       {{"Voltage", "V"}, {"Current", "A"}, {"Power", "W"}, {"-12V rail", "V"}},
       {230, 2.5, 575, -12},
       {3, 1.5, 350, 0.05},
       {0.3, 0.05, 10, 0.01}},
  };

  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(0, 1);
  std::normal_distribution<double> gauss(0, 1);
  Writer w(out);
  std::vector<Spike> spikes;
  constexpr double kPi = 3.14159265358979;

  for (std::size_t mi = 0; mi < modules.size(); ++mi) {
    const Module& m = modules[mi];
    // Unplugs: a few per module, from 5 minutes to 3 hours; one of the freezer's comes back with
    // three channels for the rest of its day.
    struct Span {
      std::int64_t from, to;
    };
    std::vector<Span> unplugged;
    for (int k = 0; k < 4; ++k) {
      const std::int64_t at =
          start + static_cast<std::int64_t>(uni(rng) * static_cast<double>(end - start - 4 * kHour));
      const auto len = static_cast<std::int64_t>(5 * 60 * kSecond + uni(rng) * 3 * kHour);
      unplugged.push_back({at, at + len});
    }
    std::int64_t otherLayoutFrom = -1, otherLayoutTo = -1;
    std::vector<recorder::Column> fewer(m.columns.begin(), m.columns.begin() + 3);
    if (m.serial == 4712) {
      otherLayoutFrom = unplugged[0].to;
      // Until the next local midnight, as the re-plugged module keeps its layout that day.
      const std::string day =
          rfc3339Millis(WallTime(std::chrono::milliseconds(otherLayoutFrom))).substr(0, 10);
      otherLayoutTo = otherLayoutFrom;
      while (rfc3339Millis(WallTime(std::chrono::milliseconds(otherLayoutTo))).substr(0, 10) == day)
        otherLayoutTo += 10 * 60 * kSecond;
      otherLayoutTo -= 10 * 60 * kSecond;
    }
    // Spikes: ten on channel 1, away from the unplugs.
    std::vector<std::int64_t> spikeSeconds;
    for (int k = 0; k < 10; ++k)
      spikeSeconds.push_back((start + kDay / 2 + k * (end - start - kDay) / 10) / kSecond +
                             static_cast<std::int64_t>(uni(rng) * 3600));

    const std::int64_t phase = static_cast<std::int64_t>(mi) * 333;
    double walk[4] = {0, 0, 0, 0};
    std::uint8_t counter = 0;
    std::size_t nextSpike = 0;
    std::vector<float> values(4);
    for (std::int64_t sec = start / kSecond; sec * kSecond < end; ++sec) {
      const std::int64_t t = sec * kSecond + phase + static_cast<std::int64_t>(uni(rng) * 30);
      if (t >= end) break;
      bool out = false;
      for (const auto& u : unplugged) out = out || (t >= u.from && t < u.to);
      if (out) continue;
      if (uni(rng) < 0.0005) continue;  // a reading lost now and then
      counter = static_cast<std::uint8_t>((counter + 1) % 16);
      const double day = std::sin(2 * kPi * static_cast<double>(t % kDay) / static_cast<double>(kDay));
      for (int c = 0; c < 4; ++c) {
        walk[c] = walk[c] * 0.999 + gauss(rng) * m.noise[c];
        values[c] = static_cast<float>(m.base[c] + m.daily[c] * day + walk[c]);
      }
      if (m.serial == 4712) values[3] = uni(rng) < 0.01 ? 1.0f : 0.0f;
      if (uni(rng) < 0.0002) values[1 + static_cast<int>(uni(rng) * 3)] = std::nanf("");
      if (uni(rng) < 0.00002) values[2] = std::numeric_limits<float>::infinity();
      if (nextSpike < spikeSeconds.size() && sec >= spikeSeconds[nextSpike]) {
        values[0] = static_cast<float>(m.base[0] + (nextSpike % 2 ? -1 : 1) * (20 * m.daily[0] + 25));
        spikes.push_back({m.serial, t, values[0]});
        ++nextSpike;
      }
      const bool other = t >= otherLayoutFrom && t < otherLayoutTo;
      if (other) {
        const std::vector<float> three(values.begin(), values.begin() + 3);
        w.row(m, 2, fewer, t, counter, three);
      } else {
        w.row(m, 1, m.columns, t, counter, values);
      }
    }
    w.close();
  }

  if (!spikesPath.empty()) {
    std::FILE* f = std::fopen(spikesPath.c_str(), "w");
    if (!f) {
      std::perror(spikesPath.c_str());
      return 1;
    }
    std::fprintf(f, "{\"spikes\":[");
    for (std::size_t i = 0; i < spikes.size(); ++i)
      std::fprintf(f, "%s{\"serial\":%u,\"channel\":1,\"t\":%lld,\"v\":%s}", i ? "," : "", spikes[i].serial,
                   static_cast<long long>(spikes[i].t), recorder::valueText(spikes[i].v).c_str());
    std::fprintf(f, "]}\n");
    std::fclose(f);
  }
  std::printf(
      "%ld files, %ld rows, %.1f MB in %s; TZ=%s%s%s; %zu spikes\n", w.files_, w.rows_,
      static_cast<double>(w.bytes_) / 1e6, out.c_str(), tz.c_str(), autoZone ? ", clocks go back on " : "",
      autoZone ? rfc3339Millis(WallTime(std::chrono::milliseconds(change))).substr(0, 10).c_str() : "",
      spikes.size());
  return 0;
}
