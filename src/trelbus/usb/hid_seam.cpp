#include "trelbus/usb/hid_seam.h"

#include <mutex>
#include <vector>

#include "base/strfmt.h"
#include "trelbus/usb/hidapi_backend.h"

namespace tervano::usb {

std::string HidDeviceInfo::String() const {
  return strprintf("{%s %u %u %u %s %s %s %u %u %d}", path.c_str(), unsigned{vendorId}, unsigned{productId},
                   unsigned{releaseNumber}, serialNumber.c_str(), manufacturer.c_str(), product.c_str(),
                   unsigned{usagePage}, unsigned{usage}, interfaceNumber);
}

namespace {

struct BackendSlot {
  std::mutex mu;
  std::shared_ptr<HidBackend> current;  // guarded by mu
  // A replaced backend stays alive: transports opened through it keep calling it until they close.
  std::vector<std::shared_ptr<HidBackend>> retired;  // guarded by mu
};

// Never destroyed: I/O workers may still be inside the backend while the process exits.
BackendSlot& slot() {
  static auto* s = new BackendSlot;
  return *s;
}

}  // namespace

HidBackend& hidBackend() {
  BackendSlot& s = slot();
  std::lock_guard lk(s.mu);
  // Created under the lock so hid_init runs once, before any thread can enumerate or open.
  if (!s.current) s.current = std::make_shared<HidapiBackend>();
  return *s.current;
}

void installHidBackend(std::shared_ptr<HidBackend> backend) {
  BackendSlot& s = slot();
  std::lock_guard lk(s.mu);
  if (s.current) s.retired.push_back(std::move(s.current));
  s.current = std::move(backend);
}

}  // namespace tervano::usb
