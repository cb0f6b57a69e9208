// The HID seam: every hidapi call the transport and the listener make goes through HidBackend.
// HidapiBackend calls the system's libhidapi-libusb; the simulator is the other implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tervano::usb {

// One record of an enumeration, with hidapi's wide strings converted to UTF-8.
struct HidDeviceInfo {
  std::string path;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t releaseNumber = 0;
  std::string serialNumber;
  std::string manufacturer;
  std::string product;
  uint16_t usagePage = 0;
  uint16_t usage = 0;
  int interfaceNumber = 0;

  // "{path vid pid release serial manufacturer product usagePage usage interface}", numbers in decimal.
  std::string String() const;
};

struct HidHandle;  // opaque open device

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Enumerates (and frees the enumeration) the interfaces with these ids; empty on failure.
  virtual std::vector<HidDeviceInfo> enumerate(uint16_t vid, uint16_t pid) = 0;
  // nullptr on failure; then error(nullptr) tells why.
  virtual HidHandle* open(const std::string& path) = 0;
  // Writes one output report (byte 0 is the report id). Bytes written, or -1.
  virtual int write(HidHandle* dev, const uint8_t* data, size_t len) = 0;
  // Reads one input report, waiting at most ms. Bytes read, 0 on time-out, -1 on failure
  // (the device is gone). Only a read may run beside another call on the same device.
  virtual int readTimeout(HidHandle* dev, uint8_t* data, size_t len, int ms) = 0;
  virtual void close(HidHandle* dev) = 0;
  // Text of the last failure on dev (nullptr: of the last open or enumerate).
  virtual std::string error(HidHandle* dev) = 0;
};

// The process-wide backend: hidapi unless a simulator was installed before the first use.
HidBackend& hidBackend();
void installHidBackend(std::shared_ptr<HidBackend> backend);

}  // namespace tervano::usb
