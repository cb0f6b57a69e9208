// The device commands and their answer decoders, driven through the link over a bus whose answers
// come from the input. The input is a stream of records: a command byte, then the answers that
// command consumes, each as [status][length][payload]. Status 0xFF stands for a transport timeout
// and 0xFE for an unplugged device; when the stream runs dry every further request times out.
//
// Command byte: bits 0-2 pick the command, bits 3-7 are its argument (the capability class, the
// ReadCurrentData flag in bit 3, the ReadNewData channel count).
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/log_sink.h"
#include "check.h"
#include "json/json_reader.h"
#include "trelbus/bus.h"
#include "trelbus/capabilities_json.h"
#include "trelbus/trelbus.h"

using namespace tervano;
using namespace tervano::trelbus;

namespace {

constexpr uint8_t kTimeout = 0xFF;
constexpr uint8_t kUnplug = 0xFE;

// Hands out the scripted answers in order. Single-threaded: the link calls it on the fuzzing thread.
class ScriptBus : public Bus {
 public:
  ScriptBus(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  void Close() override {
    if (!open_) return;
    open_ = false;
    if (onClose_) std::exchange(onClose_, nullptr)();
  }
  bool IsOpen() override { return open_; }
  void OnClose(std::function<void()> cb) override { onClose_ = std::move(cb); }
  void Open() override {}
  std::string Path() override { return "fuzz:0"; }

  Result<TrelRxPkg> Transfer(TrelTxPkg& req) override {
    if (!open_) return Failure{"hid device closed"};
    // Whatever the link sends must fit one frame.
    FUZZ_CHECK(req.Data.size() <= 255, "request with %zu payload bytes reached the transport",
               req.Data.size());
    (void)req.String();
    req.Ts = WallTime(std::chrono::seconds(1632237861));
    if (pos_ >= size_) return Failure{"rx timeout"};
    const uint8_t status = data_[pos_++];
    if (status == kTimeout) return Failure{"rx timeout"};
    if (status == kUnplug) {
      Close();
      return Failure{"rx error"};
    }
    TrelRxPkg a;
    a.Addr = 1;
    a.Status = status & 0x1F;
    a.Seq = req.Seq;
    const size_t len = pos_ < size_ ? data_[pos_++] : 0;
    const size_t n = std::min(len, size_ - pos_);
    a.Data.assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    (void)a.String();
    return a;
  }

  // The next command byte; false once the stream is used up.
  bool nextCommand(uint8_t& c) {
    if (pos_ >= size_) return false;
    c = data_[pos_++];
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool open_ = true;
  std::function<void()> onClose_;
};

// The JSON form of decoded capabilities must be a valid document whenever it can be written.
void checkCapabilitiesJson(const CapabilitiesClass& c) {
  const auto text = MarshalJSON(c);
  const auto* v = c.GetCapabilitiesClass2();
  const bool finite = !v || (std::isfinite(v->IdleCurrent) && std::isfinite(v->CycleCurrentWarm) &&
                             std::isfinite(v->CycleCurrentCold));
  FUZZ_CHECK(text.has_value() == finite, "capabilities JSON %s",
             text ? "written with a non-finite current" : "failed");
  if (!text) return;
  FUZZ_CHECK(json::parse(*text).ok(), "capabilities JSON does not parse: %s", text->c_str());
  CapabilitiesClass back;
  FUZZ_CHECK(!UnmarshalJSON(*text, back), "capabilities JSON does not decode: %s", text->c_str());
}

void runCommand(Trelbus& link, uint8_t c) {
  const uint8_t arg = c >> 3;
  switch (c & 7) {
    case 0:
      (void)link.Discover();
      break;
    case 1:
      if (auto d = link.Description(); d && d->Bootloader) (void)d->Bootloader->Desc.size();
      break;
    case 2:
      if (auto caps = link.CapabilitiesClass(arg)) {
        FUZZ_CHECK(arg == 2 && caps->Class == 2 && caps->Value, "capabilities of class %d decoded", arg);
        FUZZ_CHECK(caps->Value->Channels.size() == caps->Value->NumberOfChannels,
                   "%zu channels for a count of %d", caps->Value->Channels.size(),
                   caps->Value->NumberOfChannels);
        FUZZ_CHECK(!caps->Hash || caps->Hash->size() == 4, "hash of %zu bytes", caps->Hash->size());
        checkCapabilitiesJson(*caps);
      }
      break;
    case 3:
      (void)link.Trigger();
      break;
    case 4:
      if (auto rd = link.ReadCurrentData(arg & 1)) {
        FUZZ_CHECK(rd->Counter < 16 && rd->Flags < 16, "counter %d, flags %d", rd->Counter, rd->Flags);
        (void)rd->FlagsStr();
      }
      break;
    case 5:
      if (auto nd = link.ReadNewData(arg)) {
        for (const auto& s : nd->data.Data)
          FUZZ_CHECK(s.Value.size() == arg, "sample with %zu values for %d channels", s.Value.size(), arg);
      }
      break;
    case 6:
      (void)link.String();
      break;
    default:
      link.Disconnect();
      FUZZ_CHECK(!link.IsConnected(), "still connected after Disconnect");
  }
}

}  // namespace

// Every line is formatted and laid out, as with -vv, but none is shown.
struct DiscardingSink final : log::Sink {
  void consume(const log::Record& r) override { (void)log::formatLine(log::Layout::KeyValue, r); }
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static DiscardingSink discard;
  log::setSink(&discard);
  log::setLevel(log::Level::Trace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bus = std::make_shared<ScriptBus>(data, size);
  auto link = Trelbus::CreateTrelbus(bus);
  for (uint8_t c; bus->nextCommand(c);) runCommand(*link, c);
  // The closing notice is sent once at most, and only after the device went away.
  const auto notice = link->Disconnected.tryRecv();
  FUZZ_CHECK(!notice || (*notice && !bus->IsOpen()), "disconnect notice while open");
  FUZZ_CHECK(notice.has_value() == !bus->IsOpen(), "device closed without a disconnect notice");
  return 0;
}
