#include "trelbus/treldevice/treldevice.h"

#include "base/log.h"
#include "base/strfmt.h"
#include "json/json_writer.h"
#include "trelbus/capabilities_json.h"
#include "trelbus/treldevice/fast_mode.h"
#include "trelbus/treldevice/value_format.h"

namespace tervano::treldevice {

namespace {

void writeDescription(json::Writer& w, const trelbus::Description& d) {
  w.beginObject();
  w.key("SwMinor").number(d.SwMinor);
  w.key("SwMajor").number(d.SwMajor);
  w.key("PrintNumber").number(d.PrintNumber);
  w.key("SwNumber").number(d.SwNumber);
  w.key("HwConfig").number(d.HwConfig);
  w.key("ProdData").number(d.ProdData);
  w.key("SwDesc").string(d.SwDesc);
  w.key("Dict").beginObject();
  if (d.Bootloader) {
    const auto& b = *d.Bootloader;
    w.key("Bootloader").beginObject();
    w.key("SwNumber").number(b.SwNumber);
    w.key("SwMinor").number(b.SwMinor);
    w.key("SwMajor").number(b.SwMajor);
    w.key("Desc").string(b.Desc);
    w.endObject();
  }
  w.endObject();
  w.endObject();
}

}  // namespace

Result<std::shared_ptr<const TrelDevice>> TrelDevice::CreateTrelDevice(
    std::shared_ptr<trelbus::Trelbus> link) {
  auto dev = std::make_shared<TrelDevice>();
  dev->fb = std::move(link);

  auto disc = dev->fb->Discover();
  if (!disc) return disc.error();
  // The top bit of the serial number is not part of the device's identity.
  dev->Serial = disc->Serial & 0x7FFFFFFF;
  dev->CapClass = disc->Class;

  auto desc = dev->fb->Description();
  if (!desc) return desc.error();
  dev->Description = std::move(*desc);

  auto caps = dev->fb->CapabilitiesClass(dev->CapClass);
  if (!caps) return caps.error();
  if (caps->Class == dev->CapClass && caps->GetCapabilitiesClass2()) {
    dev->Name = caps->Value->Name;
    dev->NbChannels = caps->Value->NumberOfChannels;
    dev->cap = std::move(*caps);
  }

  LOG_INFO("%s", dev->MarshalJSON(2).value_or("").c_str());
  return std::shared_ptr<const TrelDevice>(std::move(dev));
}

std::string TrelDevice::SwVersString() const {
  // Put together rather than printed with %s, which would end the text at its first zero byte.
  return strprintf("v%u.%u (", unsigned{Description.SwMajor}, unsigned{Description.SwMinor}) +
         Description.SwDesc + ")";
}

trelbus::Bytes TrelDevice::CapClassHash() const {
  if (!cap || !cap->Hash) return {};
  return *cap->Hash;
}

namespace {

// The channel's description, when the record is class 2 and describes that index.
const trelbus::CapabilitiesClass2Channel* channel(const std::optional<trelbus::CapabilitiesClass>& cap,
                                                  uint8_t ch) {
  if (!cap || cap->Class != 2 || !cap->GetCapabilitiesClass2()) return nullptr;
  const auto& chans = cap->Value->Channels;
  const auto it = chans.find(ch);
  return it == chans.end() ? nullptr : &it->second;
}

const trelbus::CapabilitiesClass2* class2(const std::optional<trelbus::CapabilitiesClass>& cap) {
  if (!cap || cap->Class != 2) return nullptr;
  return cap->GetCapabilitiesClass2();
}

}  // namespace

std::string TrelDevice::ChName(uint8_t ch) const {
  const auto* c = channel(cap, ch);
  return c ? c->Name : std::string();
}

std::string TrelDevice::ChUnit(uint8_t ch) const {
  const auto* c = channel(cap, ch);
  return c ? c->Unit : std::string();
}

std::string TrelDevice::ChFmt(uint8_t ch) const {
  const auto* c = channel(cap, ch);
  return c ? c->Disp.Fmt : std::string();
}

std::string TrelDevice::FmtChValue(uint8_t ch, float value) const {
  if (!cap) return {};
  // Another class, or an index the record does not describe, prints in the shortest form.
  return FormatValue(ChFmt(ch), value);
}

std::chrono::milliseconds TrelDevice::ConversionTime() const {
  const auto* c = class2(cap);
  return std::chrono::milliseconds(c ? c->ConversionTime : 0);
}

std::chrono::milliseconds TrelDevice::PauseTime() const {
  const auto* c = class2(cap);
  return std::chrono::milliseconds(c ? c->PauseTime : 0);
}

std::string TrelDevice::Address() const { return fb ? fb->Path() : std::string(); }

std::string TrelDevice::CapabilitiesAsJson() const {
  if (!cap) return {};
  return trelbus::MarshalJSON(*cap).value_or("");
}

std::optional<std::string> TrelDevice::MarshalJSON(int indent) const {
  return json::encode(
      [&](json::Writer& w) {
        w.beginObject();
        w.key("Serial").number(Serial);
        w.key("CapClass").number(CapClass);
        w.key("Name").string(Name);
        w.key("NbChannels").number(NbChannels);
        w.key("Description");
        writeDescription(w, Description);
        w.endObject();
      },
      indent);
}

std::string TrelDevice::String() const {
  std::string boot = "none";
  if (Description.Bootloader) {
    const auto& b = *Description.Bootloader;
    boot = strprintf("{%u %u %u %s}", unsigned{b.SwNumber}, unsigned{b.SwMinor}, unsigned{b.SwMajor},
                     quote(b.Desc).c_str());
  }
  return strprintf(
      "{Serial:%u CapClass:%u Name:%s NbChannels:%u SwVers:%s SwNumber:%u Bootloader:%s Address:%s}", Serial,
      unsigned{CapClass}, quote(Name).c_str(), unsigned{NbChannels}, quote(SwVersString()).c_str(),
      unsigned{Description.SwNumber}, boot.c_str(), Address().c_str());
}

std::unique_ptr<treldevice::FastMode> TrelDevice::FastMode() const {
  return std::make_unique<treldevice::FastMode>(weak_from_this().lock());
}

}  // namespace tervano::treldevice
