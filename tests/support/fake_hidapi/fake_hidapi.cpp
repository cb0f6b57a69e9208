// The stand-in for the system's libhidapi-libusb: hidapi's C API, answered by the device
// simulator. A program or test that loads it instead of the system library runs its own hidapi
// backend, transport, listener and everything above unchanged, against simulated modules that
// answer at once, with jitter, late or not at all. Configured from the environment when hid_init
// runs (hidapi calls it itself on the first enumeration or open):
//
//   TERVANO_FAKE_HIDAPI        "N": N demo devices; otherwise the path of a scenario file
//                              (src/sim/README.md). Unset: no device is ever attached.
//   TERVANO_FAKE_HIDAPI_TALLY  a file that gets one line per reading handed to the host (an OK
//                              answer to ReadCurrentData, when a read returns it):
//                              "<CLOCK_MONOTONIC seconds> <serial> <counter> <first value>",
//                              the serial as the host prints it (low 31 bits).
//
// The contract of every call is hidapi's own (hidapi.h): -1 for a failure, 0 for a read that
// timed out; reads fail once the module is unplugged. hid_exit forgets the simulator (it stays
// alive for handles still open), and the next hid_init reads the environment again.
#include <fcntl.h>
#include <hidapi.h>
#include <hidapi_libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "base/utf8.h"
#include "base/write_all.h"
#include "sim/create.h"
#include "sim/simulator.h"

struct hid_device_ {
  std::shared_ptr<tervano::sim::Simulator> sim;
  tervano::usb::HidHandle* handle = nullptr;
  hid_device_info* info = nullptr;  // this device's enumeration record, owned
  bool nonblocking = false;
  std::mutex mu;
  std::wstring error;  // guarded by mu: what hid_error returns for it
};

namespace {

namespace sim = tervano::sim;

constexpr int kReadCurrentData = 9;
constexpr int kStatusMask = 0x0F;
constexpr int kMaxOkStatus = 2;  // 0 Ok, 1 Ok (Por), 2 Ok (We)

struct State {
  std::mutex mu;
  std::shared_ptr<sim::Simulator> sim;  // guarded by mu; null before hid_init and after hid_exit
  // Simulators that hid_exit forgot: devices still open on them keep using them.
  std::vector<std::shared_ptr<sim::Simulator>> retired;  // guarded by mu
  std::wstring error;                                    // guarded by mu: hid_error(NULL)
};

// Never destroyed: workers of the program may still read while the process exits.
State& state() {
  static auto* s = new State;
  return *s;
}

std::wstring widen(std::string_view s) {
  std::wstring out;
  while (!s.empty()) {
    const auto [cp, size] = tervano::utf8::decode(s);
    out.push_back(static_cast<wchar_t>(cp == tervano::utf8::kInvalid ? 0xFFFD : cp));
    s.remove_prefix(size);
  }
  return out;
}

wchar_t* wideCopy(std::string_view s) {
  const std::wstring w = widen(s);
  auto* out = static_cast<wchar_t*>(std::calloc(w.size() + 1, sizeof(wchar_t)));
  if (out) std::wmemcpy(out, w.data(), w.size());
  return out;
}

hid_device_info* record(const tervano::usb::HidDeviceInfo& d) {
  auto* r = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
  r->path = strdup(d.path.c_str());
  r->vendor_id = d.vendorId;
  r->product_id = d.productId;
  r->serial_number = wideCopy(d.serialNumber);
  r->release_number = d.releaseNumber;
  r->manufacturer_string = wideCopy(d.manufacturer);
  r->product_string = wideCopy(d.product);
  r->usage_page = d.usagePage;
  r->usage = d.usage;
  r->interface_number = d.interfaceNumber;
  r->bus_type = HID_API_BUS_USB;
  return r;
}

void freeRecords(hid_device_info* r) {
  while (r) {
    hid_device_info* next = r->next;
    std::free(r->path);
    std::free(r->serial_number);
    std::free(r->manufacturer_string);
    std::free(r->product_string);
    std::free(r);
    r = next;
  }
}

// Appends one line per reading handed to the host. Runs under the simulator's lock, on the
// reading thread; one write per line, so lines of different devices never mix.
void tallyReadings(sim::Simulator& s, const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  s.onDelivery([fd](const sim::Simulator::Delivery& d) {
    const auto& r = d.report;
    if (d.cmd != kReadCurrentData || r.size() < 4 || (r[1] & kStatusMask) > kMaxOkStatus) return;
    const size_t len = r[2];
    if (len < 1 || r.size() < 3 + len) return;
    float first = 0;
    if (len >= 5) std::memcpy(&first, r.data() + 4, sizeof first);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string line = tervano::strprintf("%lld.%09ld %u %u %.9g\n", static_cast<long long>(now.tv_sec),
                                                now.tv_nsec, d.serial & 0x7FFFFFFFu, r[3] & 0x0Fu, first);
    (void)tervano::writeAll(fd, line);  // the tally is for the test; it has nowhere to report
  });
}

// The simulator, started on first use from the environment; null when that failed.
std::shared_ptr<sim::Simulator> simulator() {
  State& st = state();
  std::lock_guard lk(st.mu);
  if (st.sim) return st.sim;
  const char* option = std::getenv("TERVANO_FAKE_HIDAPI");
  if (option == nullptr || *option == '\0') {
    st.sim = std::make_shared<sim::Simulator>();  // no device attached, ever
  } else {
    auto created = sim::CreateFromOption(option);
    if (!created) {
      st.error = widen("TERVANO_FAKE_HIDAPI: " + created.error().msg);
      return nullptr;
    }
    st.sim = *created;
  }
  if (const char* tally = std::getenv("TERVANO_FAKE_HIDAPI_TALLY"); tally && *tally)
    tallyReadings(*st.sim, tally);
  return st.sim;
}

void setGlobalError(std::string_view text) {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.error = widen(text);
}

int copyString(const wchar_t* from, wchar_t* to, size_t maxlen) {
  if (to == nullptr || maxlen == 0) return -1;
  std::wcsncpy(to, from ? from : L"", maxlen);
  to[maxlen - 1] = L'\0';
  return 0;
}

void setError(hid_device* dev, std::string_view text) {
  std::lock_guard lk(dev->mu);
  dev->error = widen(text);
}

int unsupported(hid_device* dev, const char* what) {
  if (dev) setError(dev, std::string(what) + ": not offered by the simulated modules");
  return -1;
}

}  // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
  if (simulator()) return 0;
  std::fprintf(stderr, "%ls\n", hid_error(nullptr));
  return -1;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
  State& st = state();
  std::lock_guard lk(st.mu);
  if (st.sim) st.retired.push_back(std::move(st.sim));
  st.sim.reset();
  return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
  auto s = simulator();
  if (!s) return nullptr;
  hid_device_info* head = nullptr;
  hid_device_info** tail = &head;
  for (const auto& d : s->enumerate(vendor_id, product_id)) {
    *tail = record(d);
    tail = &(*tail)->next;
  }
  return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) { freeRecords(devs); }

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
  auto s = simulator();
  if (!s || path == nullptr) return nullptr;
  hid_device_info* info = nullptr;
  for (const auto& d : s->enumerate(0, 0))
    if (d.path == path) info = record(d);
  tervano::usb::HidHandle* h = s->open(path);
  if (h == nullptr) {
    setGlobalError(s->error(nullptr));
    freeRecords(info);
    return nullptr;
  }
  auto* dev = new hid_device_;
  dev->sim = std::move(s);
  dev->handle = h;
  dev->info = info;
  return dev;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
  hid_device_info* all = hid_enumerate(vendor_id, product_id);
  std::string path;
  for (hid_device_info* d = all; d && path.empty(); d = d->next)
    if (serial_number == nullptr || (d->serial_number && std::wcscmp(d->serial_number, serial_number) == 0))
      path = d->path;
  hid_free_enumeration(all);
  if (path.empty()) {
    setGlobalError("hid_open: no such device");
    return nullptr;
  }
  return hid_open_path(path.c_str());
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (dev == nullptr) return -1;
  const int n = dev->sim->write(dev->handle, data, length);
  if (n < 0) setError(dev, dev->sim->error(dev->handle));
  return n;
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
  if (dev == nullptr) return -1;
  const int n = dev->sim->readTimeout(dev->handle, data, length, milliseconds);
  if (n < 0) setError(dev, dev->sim->error(dev->handle));
  return n;
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
  if (dev == nullptr) return -1;
  return hid_read_timeout(dev, data, length, dev->nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
  if (dev == nullptr) return -1;
  dev->nonblocking = nonblock != 0;
  return 0;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char*, size_t) {
  return unsupported(dev, "hid_send_feature_report");
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
  return unsupported(dev, "hid_get_feature_report");
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
  return unsupported(dev, "hid_get_input_report");
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
  if (dev == nullptr) return;
  dev->sim->close(dev->handle);
  freeRecords(dev->info);
  delete dev;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  if (dev == nullptr || dev->info == nullptr) return -1;
  return copyString(dev->info->manufacturer_string, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  if (dev == nullptr || dev->info == nullptr) return -1;
  return copyString(dev->info->product_string, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  if (dev == nullptr || dev->info == nullptr) return -1;
  return copyString(dev->info->serial_number, string, maxlen);
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
  return dev ? dev->info : nullptr;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
  return unsupported(dev, "hid_get_indexed_string");
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
  if (dev) {
    // Like hidapi's, the text stays valid until the next failure on this device.
    std::lock_guard lk(dev->mu);
    return dev->error.empty() ? L"Success" : dev->error.c_str();
  }
  State& st = state();
  std::lock_guard lk(st.mu);
  // hidapi keeps the text until the next failing call; so does this, per process.
  static thread_local std::wstring copy;
  copy = st.error.empty() ? L"Success" : st.error;
  return copy.c_str();
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
  static const hid_api_version v{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
  return &v;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) { return HID_API_VERSION_STR; }

HID_API_EXPORT hid_device* HID_API_CALL hid_libusb_wrap_sys_device(intptr_t, int) {
  setGlobalError("hid_libusb_wrap_sys_device: there is no USB device behind the simulated modules");
  return nullptr;
}

}  // extern "C"
