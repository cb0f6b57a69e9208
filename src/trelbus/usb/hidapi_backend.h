// HidapiBackend: the production HID seam over the system's shared libhidapi-libusb.
// hidBackend() creates the one instance of the process; nothing else should.
#pragma once

#include <string>

#include "trelbus/usb/hid_seam.h"

namespace tervano::usb {

class HidapiBackend final : public HidBackend {
 public:
  // Runs hid_init. A failed init is logged; enumerations then come back empty.
  HidapiBackend();
  // No hid_exit: the backend lives until the process ends, and I/O workers may still read.
  ~HidapiBackend() override = default;

  // Paths are hidapi's own names, passed through unchanged. The libusb backend of hidapi 0.13
  // names an interface by its kernel port path and interface ("1-2:1.0"); older releases used
  // "bus:address:interface" in hexadecimal ("0001:0007:00"). Either form goes back into open().
  std::vector<HidDeviceInfo> enumerate(uint16_t vid, uint16_t pid) override;
  HidHandle* open(const std::string& path) override;
  int write(HidHandle* dev, const uint8_t* data, size_t len) override;
  int readTimeout(HidHandle* dev, uint8_t* data, size_t len, int ms) override;
  void close(HidHandle* dev) override;
  // hid_error of the libusb backend returns one fixed placeholder text whatever went wrong, so
  // the failure is described by the call that failed (hidapi's text is added when it says more).
  // error(nullptr) describes the last failed open on the calling thread.
  std::string error(HidHandle* dev) override;
};

// hidapi's strings are wchar_t (UTF-32 on Linux). Invalid code points become U+FFFD; nullptr
// gives "".
std::string wideToUtf8(const wchar_t* s);

}  // namespace tervano::usb
