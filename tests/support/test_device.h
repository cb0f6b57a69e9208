// makeDevice: the record of a device model built the way the polling loop builds it, over a
// scripted device.
#pragma once

#include <memory>
#include <string>

#include "support/fake_bus.h"
#include "readings/device_record.h"
#include "support/fake_device.h"
#include "trelbus/treldevice/treldevice.h"

namespace tervano::testing {

inline readings::DevicePtr makeDevice(uint32_t serial = 0x80000005, std::string path = "/dev/hidraw3") {
  treldevice::fake::FakeDevice fd;
  fd.serial = serial;
  auto bus = std::make_shared<trelbus::fake::FakeBus>(std::move(path));
  bus->setHandler(fd);
  auto model = treldevice::TrelDevice::CreateTrelDevice(trelbus::Trelbus::CreateTrelbus(bus));
  return model ? readings::MakeDeviceRecord(**model) : nullptr;
}

}  // namespace tervano::testing
