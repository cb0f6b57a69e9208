// The built-in demo devices behind --simulate=N.
#include "base/strfmt.h"
#include "sim/scenario.h"

namespace tervano::sim {

namespace {

// Device i gets 990001 + i, so no two devices of one scenario share a serial. DeviceEmulator also
// seeds its generators from the serial, which gives copies of one template different seeds.
constexpr uint32_t kFirstDemoSerial = 990001;

using G = ValueGenerator;

DeviceSpec thermoHygro() {
  DeviceSpec s;
  s.name = "SIM Thermo-Hygro";
  s.conversionTime = Millis(250);
  s.pauseTime = Millis(500);  // polled once a second
  s.latency = Millis(0);      // a fast module: the answer is there as soon as the request is out
  s.channels = {
      {"T", "Temperature", "°C", "%0.2f", G::sine(21.5, 3, 120)},
      {"RH", "Humidity", "%", "%0.1f", G::sine(45, 10, 300, 30)},
  };
  return s;
}

// Four channels make a ReadNewData record of 2 + 4 * 4 = 18 bytes, so three records fit the 57
// payload bytes left after the tick counter.
DeviceSpec quadLogger() {
  DeviceSpec s;
  s.name = "SIM Quad Logger";
  s.conversionTime = Millis(400);
  s.pauseTime = Millis(400);
  s.swMajor = 2;
  s.swMinor = 3;
  s.jitter = Millis(4);  // answers 1 to 5 ms after each request
  s.channels = {
      {"U", "Voltage", "V", "%0.3f", G::sine(12, 0.2, 20)},
      {"I", "Current", "A", "%0.1e", G::noise(0.0025, 0.0002)},
      {"P", "Power", "W", "%g", G::ramp(0, 100, 60)},
      {"Tb", "Board temperature", "°C", "%0.1f", G::walk(25, 0.1, 15, 35)},
  };
  return s;
}

DeviceSpec barometer() {
  DeviceSpec s;
  s.name = "SIM Barometer";
  s.conversionTime = Millis(1500);
  s.pauseTime = Millis(1500);  // 3 s of work: polled every 5 s
  s.chunkSize = 16;
  s.channels = {
      {"p", "Pressure", "hPa", "%0.1f", G::walk(1013.2, 0.2, 950, 1050)},
      {"h", "Altitude", "m", "%g", G::sine(120, 2, 600)},
  };
  return s;
}

DeviceSpec luxMeter() {
  DeviceSpec s;
  s.name = "SIM Lux Meter";
  s.conversionTime = Millis(100);
  s.pauseTime = Millis(100);
  s.latency = Millis(0);
  s.jitter = Millis(2);  // at once or up to 2 ms later
  // Without a bootloader the description block leaves that dictionary entry out.
  s.bootloader.reset();
  s.channels = {
      {"E", "Illuminance", "lx", "%0.1e", G::sine(500, 450, 40)},
  };
  return s;
}

DeviceSpec co2Monitor() {
  DeviceSpec s;
  s.name = "SIM CO2 Monitor";
  s.conversionTime = Millis(5000);
  s.pauseTime = Millis(2000);  // 7 s: polled every 10 s
  s.channels = {
      {"CO2", "Carbon dioxide", "ppm", "%0.0f", G::walk(600, 5, 400, 2000)},
      {"T", "Temperature", "°C", "%0.2f", G::sine(22, 1, 900)},
      {"RH", "Humidity", "%", "%g", G::square(40, 42, 60)},
  };
  return s;
}

}  // namespace

// Deals out the templates in turn: n = 7 gives all five, then a second Thermo-Hygro and Quad
// Logger. The range of n is left to the caller; 0 or less gives an empty scenario.
Scenario DemoScenario(int n) {
  DeviceSpec (*const kTemplates[])() = {thermoHygro, quadLogger, barometer, luxMeter, co2Monitor};
  constexpr int kCount = sizeof(kTemplates) / sizeof(kTemplates[0]);
  Scenario sc;
  for (int i = 0; i < n; ++i) {
    ScenarioDevice d;
    // Each call builds a new spec, so the serial and name set below stay with this device.
    d.spec = kTemplates[i % kCount]();
    d.spec.serial = kFirstDemoSerial + static_cast<uint32_t>(i);
    // The first round keeps the plain names; i = 5 gives 5 / 5 + 1, hence "SIM Thermo-Hygro #2".
    if (i >= kCount) d.spec.name += strprintf(" #%d", i / kCount + 1);
    d.spec.swDesc = "simulated demo";
    sc.devices.push_back(std::move(d));
  }
  return sc;
}

}  // namespace tervano::sim
