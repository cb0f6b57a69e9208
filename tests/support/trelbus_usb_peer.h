// TrelbusUsbTestPeer: opens a transport whose worker keeps the plain 100 ms read cycle, the design
// the transport had before its idle worker waited on the request queue. The transport's tests
// hold both designs to the same rules; the transport benchmark compares their round trips.
#pragma once

#include <memory>

#include "trelbus/usb/trelbus_usb.h"

namespace tervano::usb {

class TrelbusUsbTestPeer {
 public:
  // As TrelbusUsb::CreateTrelbusUsb, worker not yet started; the worker then looks at the
  // request queue only between reads of up to 100 ms.
  static std::shared_ptr<TrelbusUsb> CreatePolling(std::shared_ptr<HidBackend> backend, HidHandle* dev,
                                                   HidDeviceInfo info,
                                                   std::weak_ptr<HotplugListener> li = {}) {
    auto t = TrelbusUsb::CreateTrelbusUsb(std::move(backend), dev, std::move(info), std::move(li));
    t->pollBetweenReads_ = true;
    return t;
  }
};

}  // namespace tervano::usb
