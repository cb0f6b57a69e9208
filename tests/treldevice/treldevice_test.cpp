#include "trelbus/treldevice/treldevice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "json/json_reader.h"
#include "support/fake_device.h"
#include "support/recording_sink.h"
#include "trelbus/capabilities_json.h"

namespace tervano::treldevice {
namespace {

using fake::FakeDevice;
using trelbus::fake::FakeBus;

struct Built {
  std::shared_ptr<FakeBus> bus;
  std::shared_ptr<const TrelDevice> dev;
  std::string why;  // the reason when no model was built
};

Built build(const FakeDevice& fd) {
  auto bus = std::make_shared<FakeBus>("/dev/hidraw3");
  bus->setHandler(fd);
  auto link = trelbus::Trelbus::CreateTrelbus(bus);
  auto model = TrelDevice::CreateTrelDevice(link);
  if (!model) return {bus, nullptr, model.error().msg};
  return {bus, *model, ""};
}

std::vector<int> commands(const FakeBus& bus) {
  std::vector<int> out;
  for (const auto& r : bus.requests()) out.push_back(r.Cmd);
  return out;
}

TEST(CreateTrelDevice, BuildsTheModelFromTheThreeAnswers) {
  auto [bus, dev, why] = build(FakeDevice{});
  ASSERT_NE(dev, nullptr) << why;
  EXPECT_EQ(commands(*bus), (std::vector<int>{1, 4, 5, 5}));  // Discover, Description, Capabilities x2
  EXPECT_EQ(dev->Serial, 5u);
  EXPECT_EQ(dev->CapClass, 2);
  EXPECT_EQ(dev->Name, "KVO-T2");
  EXPECT_EQ(dev->NbChannels, 2);
  EXPECT_EQ(dev->SwVersString(), "v1.4 (beta)");
  EXPECT_EQ(dev->CapClassHash(), (trelbus::Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(dev->ChName(0), "Temp");
  EXPECT_EQ(dev->ChUnit(0), "\u00b0C");
  EXPECT_EQ(dev->ChFmt(0), "%0.2f");
  EXPECT_EQ(dev->ChName(1), "Hum");
  EXPECT_EQ(dev->ChFmt(1), "%0.3e");
  EXPECT_EQ(dev->FmtChValue(0, 21.456f), "21.46");
  EXPECT_EQ(dev->FmtChValue(1, 1234.56f), "1.235e+03");
  EXPECT_EQ(dev->ConversionTime(), std::chrono::milliseconds(250));
  EXPECT_EQ(dev->PauseTime(), std::chrono::milliseconds(750));
  EXPECT_EQ(dev->Address(), "/dev/hidraw3");
}

TEST(CreateTrelDevice, SerialKeepsTheLow31Bits) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x80000005u, 5u}, {0x7FFFFFFFu, 0x7FFFFFFFu}, {0xFFFFFFFFu, 0x7FFFFFFFu}, {0u, 0u}};
  for (auto [sent, kept] : cases) {
    FakeDevice fd;
    fd.serial = sent;
    auto [bus, dev, why] = build(fd);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Serial, kept) << sent;
  }
}

// Each failing step ends the building at once and names itself in the reason; nothing is logged
// here, since the caller tries the set-up again and decides how loud a failure is.
TEST(CreateTrelDevice, GivesTheReasonWhenAStepFails) {
  const FakeDevice good;
  struct Case {
    const char* name;
    std::vector<Result<trelbus::TrelRxPkg>> answers;  // in request order; a fake device answers the rest
    uint8_t capClass;
    std::string why;
    std::vector<int> commands;
  };
  const Case cases[] = {
      {"Discover refused", {trelbus::fake::answer(5)}, 2, "Discover: answer status 5 (Not ready)", {1}},
      {"Discover late", {Failure{"rx timeout"}}, 2, "Discover: rx timeout", {1}},
      {"Discover short",
       {trelbus::fake::answer(0, {1, 2, 3})},
       2,
       "Discover: answer of 3 bytes, 6 needed",
       {1}},
      {"Description late",
       {good(trelbus::TrelTxPkg{1, 1, {}, 0, 0, {}}), Failure{"rx timeout"}},
       2,
       "Description: rx timeout",
       {1, 4}},
      {"Description refused",
       {good(trelbus::TrelTxPkg{1, 1, {}, 0, 0, {}}), trelbus::fake::answer(5)},
       2,
       "Description: incomplete block (0 bytes)",
       {1, 4}},
      {"capabilities of another class", {}, 3, "CapabilitiesClass: class 3 is not supported", {1, 4, 5, 5}},
  };
  for (const Case& c : cases) {
    testing::RecordingSink logs(log::Level::Warning);
    FakeDevice fd;
    fd.capClass = c.capClass;
    auto bus = std::make_shared<FakeBus>("/dev/hidraw3");
    for (const auto& a : c.answers) bus->push(a);
    bus->setHandler(fd);
    auto model = TrelDevice::CreateTrelDevice(trelbus::Trelbus::CreateTrelbus(bus));
    ASSERT_FALSE(model) << c.name;
    EXPECT_EQ(model.error().msg, c.why) << c.name;
    EXPECT_EQ(commands(*bus), c.commands) << c.name;
    EXPECT_EQ(logs.text(), "") << c.name;
  }
}

constexpr const char* kCompact =
    "{\"Serial\":5,\"CapClass\":2,\"Name\":\"KVO-T2\",\"NbChannels\":2,\"Description\":{\"SwMinor\":4,"
    "\"SwMajor\":1,\"PrintNumber\":7,\"SwNumber\":300,\"HwConfig\":9,\"ProdData\":513,\"SwDesc\":\"beta\","
    "\"Dict\":{}}}";

constexpr const char* kIndented = R"({
  "Serial": 5,
  "CapClass": 2,
  "Name": "KVO-T2",
  "NbChannels": 2,
  "Description": {
    "SwMinor": 4,
    "SwMajor": 1,
    "PrintNumber": 7,
    "SwNumber": 300,
    "HwConfig": 9,
    "ProdData": 513,
    "SwDesc": "beta",
    "Dict": {}
  }
})";

TEST(TrelDeviceJson, CompactAndIndentedForms) {
  auto [bus, dev, why] = build(FakeDevice{});
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->MarshalJSON(), kCompact);
  EXPECT_EQ(dev->MarshalJSON(2), kIndented);
}

TEST(TrelDeviceJson, BootloaderEntryInDict) {
  FakeDevice fd;
  fd.dict = {0x0F, 0x09, 0x0C, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x62, 0x6C};
  fd.swDesc = "a<b";
  auto [bus, dev, why] = build(fd);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(
      dev->MarshalJSON(),
      "{\"Serial\":5,\"CapClass\":2,\"Name\":\"KVO-T2\",\"NbChannels\":2,\"Description\":{\"SwMinor\":4,"
      "\"SwMajor\":1,\"PrintNumber\":7,\"SwNumber\":300,\"HwConfig\":9,\"ProdData\":513,"
      "\"SwDesc\":\"a\\u003cb\",\"Dict\":{\"Bootloader\":{\"SwNumber\":12,\"SwMinor\":3,\"SwMajor\":1,"
      "\"Desc\":\"bl\"}}}}");
}

TEST(TrelDeviceJson, BuildLogsTheIndentedForm) {
  testing::RecordingSink logs(log::Level::Info);
  auto [bus, dev, why] = build(FakeDevice{});
  ASSERT_NE(dev, nullptr);
  // Two blanks per level and a blank after each colon, as the indented form of other JSON tools.
  EXPECT_EQ(logs.count("\n  \"Serial\": 5,\n", log::Level::Info), 1) << logs.text();
  EXPECT_EQ(logs.count("\n    \"Dict\": {}\n", log::Level::Info), 1) << logs.text();
}

constexpr const char* kCapsJson =
    "{\"hash\":\"3q2+7w==\",\"class\":2,\"value\":{\"version\":3,\"extension\":0,\"number_of_channels\":2,"
    "\"lead_time\":10,\"conversion_time\":250,\"pause_time\":750,\"idle_current\":0.5,"
    "\"cycle_current_warm\":1.25,\"cycle_current_cold\":3e-7,\"name\":\"KVO-T2\",\"channels\":{"
    "\"0\":{\"short\":\"T\",\"name\":\"Temp\",\"unit\":\"\u00b0C\",\"disp_accuracy\":{\"digits\":2,\"mode\":"
    "1,"
    "\"fmt\":\"%0.2f\"}},"
    "\"1\":{\"short\":\"H\",\"name\":\"Hum\",\"unit\":\"%\",\"disp_accuracy\":{\"digits\":3,\"mode\":2,"
    "\"fmt\":\"%0.3e\"}}}},\"ext_class\":0,\"ext_value\":null}";

TEST(CapabilitiesJson, WrittenFormAndRoundTrip) {
  auto [bus, dev, why] = build(FakeDevice{});
  ASSERT_NE(dev, nullptr);
  const std::string text = dev->CapabilitiesAsJson();
  EXPECT_EQ(text, kCapsJson);

  trelbus::CapabilitiesClass back;
  ASSERT_EQ(trelbus::UnmarshalJSON(text, back), std::nullopt);
  EXPECT_EQ(back.Hash, dev->cap->Hash);
  EXPECT_EQ(back.Class, 2);
  EXPECT_EQ(back.ExtClass, 0);
  ASSERT_NE(back.GetCapabilitiesClass2(), nullptr);
  EXPECT_EQ(*back.GetCapabilitiesClass2(), *dev->cap->GetCapabilitiesClass2());
}

TEST(CapabilitiesJson, ElevenChannelsSortAsTexts) {
  FakeDevice fd;
  fd.channels.clear();
  for (int i = 0; i < 11; ++i) fd.channels.push_back({"s", "c" + std::to_string(i), "V", 0x05});
  auto [bus, dev, why] = build(fd);
  ASSERT_NE(dev, nullptr);
  auto doc = json::parse(dev->CapabilitiesAsJson());
  ASSERT_TRUE(doc.ok());
  const json::Value& channels = doc->members[2].second.members[10].second;
  std::vector<std::string> keys, names;
  for (const auto& [k, v] : channels.members) {
    keys.push_back(k);
    names.push_back(v.members[1].second.text);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(names[2], "c10");
  EXPECT_EQ(dev->FmtChValue(10, 1234567.0f), "1.234567e+06");
}

TEST(CapabilitiesJson, ShortHashIsNull) {
  FakeDevice fd;
  fd.hash = {1, 2, 3};
  auto [bus, dev, why] = build(fd);
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(dev->CapClassHash().empty());
  const std::string text = dev->CapabilitiesAsJson();
  EXPECT_EQ(text.rfind("{\"hash\":null,\"class\":2,", 0), 0u) << text;
  trelbus::CapabilitiesClass back;
  back.Hash = trelbus::Bytes{9};
  ASSERT_EQ(trelbus::UnmarshalJSON(text, back), std::nullopt);
  EXPECT_EQ(back.Hash, std::nullopt);
}

TEST(CapabilitiesJson, NonFiniteCurrentGivesEmptyText) {
  FakeDevice fd;
  fd.warm = std::nanf("");
  auto [bus, dev, why] = build(fd);
  ASSERT_NE(dev, nullptr);  // the model itself does not carry the currents
  EXPECT_EQ(dev->CapabilitiesAsJson(), "");
  EXPECT_EQ(dev->Name, "KVO-T2");
}

TEST(TrelDevice, WithoutCapabilities) {
  TrelDevice none;
  EXPECT_EQ(none.ChName(0), "");
  EXPECT_EQ(none.ChUnit(0), "");
  EXPECT_EQ(none.ChFmt(0), "");
  EXPECT_EQ(none.FmtChValue(0, 1.5f), "");
  EXPECT_EQ(none.ConversionTime(), std::chrono::milliseconds(0));
  EXPECT_EQ(none.PauseTime(), std::chrono::milliseconds(0));
  EXPECT_EQ(none.CapabilitiesAsJson(), "");
  EXPECT_TRUE(none.CapClassHash().empty());
  EXPECT_EQ(none.Address(), "");
  EXPECT_EQ(none.MarshalJSON(),
            "{\"Serial\":0,\"CapClass\":0,\"Name\":\"\",\"NbChannels\":0,\"Description\":{\"SwMinor\":0,"
            "\"SwMajor\":0,\"PrintNumber\":0,\"SwNumber\":0,\"HwConfig\":0,\"ProdData\":0,\"SwDesc\":\"\","
            "\"Dict\":{}}}");

  // A record of another class: no names, no timing, values in the shortest form.
  TrelDevice other;
  other.cap.emplace();
  other.cap->Class = 3;
  other.cap->Value.emplace();
  other.cap->Value->ConversionTime = 250;
  other.cap->Value->Channels[0].Name = "hidden";
  other.cap->Value->Channels[0].Disp.Fmt = "%0.2f";
  EXPECT_EQ(other.ChName(0), "");
  EXPECT_EQ(other.ChFmt(0), "");
  EXPECT_EQ(other.FmtChValue(0, 21.456f), "21.456");
  EXPECT_EQ(other.ConversionTime(), std::chrono::milliseconds(0));
}

TEST(TrelDevice, ChannelWithoutDescription) {
  auto [bus, dev, why] = build(FakeDevice{});
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->ChName(2), "");
  EXPECT_EQ(dev->ChUnit(200), "");
  EXPECT_EQ(dev->ChFmt(255), "");
  EXPECT_EQ(dev->FmtChValue(2, 0.00001f), "1e-05");
  EXPECT_EQ(dev->FmtChValue(0, std::nanf("")), "NaN");
}

TEST(TrelDevice, StringNamesTheDevice) {
  auto [bus, dev, why] = build(FakeDevice{});
  ASSERT_NE(dev, nullptr);
  const std::string s = dev->String();
  EXPECT_NE(s.find("Serial:5 "), std::string::npos) << s;
  EXPECT_NE(s.find("v1.4 (beta)"), std::string::npos) << s;
  EXPECT_NE(s.find("/dev/hidraw3"), std::string::npos) << s;
}

}  // namespace
}  // namespace tervano::treldevice
