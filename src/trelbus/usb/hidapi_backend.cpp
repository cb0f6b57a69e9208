#include "trelbus/usb/hidapi_backend.h"

#include <hidapi.h>

#include <mutex>

#include "base/log.h"
#include "base/strfmt.h"
#include "base/utf8.h"

namespace tervano::usb {

namespace {

// What hid_error of the libusb backend answers for every failure; it carries no information.
constexpr std::string_view kHidapiPlaceholder = "hid_error is not implemented yet";

// What stands behind a HidHandle* of this backend. The handle type is opaque to the callers, so
// each backend casts its own record to it.
struct HidapiDevice {
  hid_device* dev = nullptr;
  std::mutex mu;
  std::string lastError;  // guarded by mu: a read may run beside a write on the same device
};

HidapiDevice* unwrap(HidHandle* h) { return reinterpret_cast<HidapiDevice*>(h); }

// The scan thread is the only one that opens, so a per-thread text is exactly "the last open".
thread_local std::string t_openError;

std::string describe(std::string what, hid_device* dev) {
  const std::string text = wideToUtf8(hid_error(dev));
  if (!text.empty() && text != kHidapiPlaceholder) what += ": " + text;
  return what;
}

}  // namespace

std::string wideToUtf8(const wchar_t* s) {
  static_assert(sizeof(wchar_t) == 4, "hidapi's wide strings are taken as UTF-32");
  std::string out;
  if (s == nullptr) return out;
  for (; *s != L'\0'; ++s) utf8::append(out, static_cast<char32_t>(*s));
  return out;
}

HidapiBackend::HidapiBackend() {
  if (hid_init() != 0) LOG_ERROR("%s", describe("hid_init failed", nullptr).c_str());
}

std::vector<HidDeviceInfo> HidapiBackend::enumerate(uint16_t vid, uint16_t pid) {
  std::vector<HidDeviceInfo> out;
  hid_device_info* list = hid_enumerate(vid, pid);
  for (const hid_device_info* d = list; d != nullptr; d = d->next) {
    HidDeviceInfo info;
    info.path = d->path != nullptr ? d->path : "";
    info.vendorId = d->vendor_id;
    info.productId = d->product_id;
    info.releaseNumber = d->release_number;
    info.serialNumber = wideToUtf8(d->serial_number);
    info.manufacturer = wideToUtf8(d->manufacturer_string);
    info.product = wideToUtf8(d->product_string);
    info.usagePage = d->usage_page;
    info.usage = d->usage;
    info.interfaceNumber = d->interface_number;
    out.push_back(std::move(info));
  }
  hid_free_enumeration(list);
  return out;
}

HidHandle* HidapiBackend::open(const std::string& path) {
  hid_device* dev = hid_open_path(path.c_str());
  if (dev == nullptr) {
    t_openError = describe(
        strprintf("hid_open_path %s failed (no permission, claimed by another program, or unplugged)",
                  path.c_str()),
        nullptr);
    return nullptr;
  }
  auto* d = new HidapiDevice;
  d->dev = dev;
  return reinterpret_cast<HidHandle*>(d);
}

int HidapiBackend::write(HidHandle* h, const uint8_t* data, size_t len) {
  HidapiDevice* d = unwrap(h);
  const int n = hid_write(d->dev, data, len);
  if (n < 0) {
    std::lock_guard lk(d->mu);
    d->lastError = describe("hid_write failed", d->dev);
  }
  return n;
}

int HidapiBackend::readTimeout(HidHandle* h, uint8_t* data, size_t len, int ms) {
  HidapiDevice* d = unwrap(h);
  const int n = hid_read_timeout(d->dev, data, len, ms);
  if (n < 0) {
    std::lock_guard lk(d->mu);
    d->lastError = describe("hid_read_timeout failed (device gone)", d->dev);
  }
  return n;
}

void HidapiBackend::close(HidHandle* h) {
  HidapiDevice* d = unwrap(h);
  if (d == nullptr) return;
  hid_close(d->dev);
  delete d;
}

std::string HidapiBackend::error(HidHandle* h) {
  if (h == nullptr) return t_openError.empty() ? describe("hidapi failure", nullptr) : t_openError;
  HidapiDevice* d = unwrap(h);
  std::lock_guard lk(d->mu);
  return d->lastError.empty() ? describe("hidapi failure", d->dev) : d->lastError;
}

}  // namespace tervano::usb
