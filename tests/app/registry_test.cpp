#include "app/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>

#include "support/fake_device.h"
#include "trelbus/treldevice/treldevice.h"
#include "support/time_zone.h"

namespace tervano::app {
namespace {

using treldevice::fake::FakeDevice;
using namespace std::chrono_literals;

std::shared_ptr<const treldevice::TrelDevice> buildModel(const FakeDevice& d,
                                                         std::string path = "sim:1-1:1.0") {
  auto bus = std::make_shared<trelbus::fake::FakeBus>(std::move(path));
  bus->setHandler(d);
  auto model = treldevice::TrelDevice::CreateTrelDevice(trelbus::Trelbus::CreateTrelbus(bus));
  EXPECT_TRUE(model) << model.error().msg;
  return model ? *model : nullptr;
}

readings::DevicePtr entryFor(const FakeDevice& d, std::string path = "sim:1-1:1.0") {
  return readings::MakeDeviceRecord(*buildModel(d, std::move(path)));
}

// A browser as the hub sees it, without a connection: the test reads what was queued for it.
std::shared_ptr<wshandler::Subscriber> subscriber() {
  auto s = std::make_shared<wshandler::Subscriber>();
  s->closeSlow = [] {};
  s->onQueued = [] {};
  return s;
}

std::vector<std::string> drain(wshandler::Subscriber& s) {
  std::vector<std::string> out;
  while (auto m = s.msgs.tryRecv()) out.push_back(**m);
  return out;
}

// What the hub does for a new subscriber when the registry's greeting calls join.
std::function<void()> joinHub(wshandler::WsHandler& hub, const std::shared_ptr<wshandler::Subscriber>& s) {
  return [&hub, s] { hub.addSubscriber(s); };
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { registry.setHub(&hub); }
  testing::ScopedTimeZone zone{"UTC0"};
  wshandler::WsHandler hub;
  deviceMap registry{"tervano", "v0.5"};
};

TEST_F(Registry, EmptyListAndGreeting) {
  EXPECT_EQ(registry.devicesJSON(), "{}");
  auto s = subscriber();
  registry.onNewSubscriber(s, joinHub(hub, s));
  EXPECT_EQ(drain(*s), (std::vector<std::string>{
                           R"({"type":"version","data":{"core":"v0.5","name":"tervano"}})",
                           R"({"type":"devices","data":{}})", R"({"type":"last-readings","data":[]})",
                           R"({"type":"inaccessible","data":[]})"}));
}

rtData reading(uint32_t serial, float value, int second) {
  rtData rt{serial, {}};
  rt.Values[1] = {{value, std::chrono::system_clock::from_time_t(1632237860 + second)}};
  return rt;
}

// A reading published while a browser is being greeted reaches it after the whole greeting: the
// browser joins the broadcasts only once the greeting is queued, and no reading gets past the
// registry while it joins.
TEST_F(Registry, AReadingDuringTheGreetingComesAfterIt) {
  FakeDevice d;
  auto entry = entryFor(d);
  registry.AddDevice(entry);
  auto s = subscriber();
  std::future<void> publishing;
  registry.onNewSubscriber(s, [&] {
    EXPECT_EQ(s->msgs.size(), 4u) << "the greeting is queued before the browser joins";
    publishing = std::async(std::launch::async, [&] { registry.PublishReading(entry, reading(d.serial, 1.0f, 0)); });
    // Still greeting: the reading waits for the registry until join has returned.
    EXPECT_EQ(publishing.wait_for(100ms), std::future_status::timeout);
    hub.addSubscriber(s);
  });
  publishing.get();
  const auto msgs = drain(*s);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].rfind(R"({"type":"version")", 0), 0u);
  EXPECT_EQ(msgs[4].rfind(R"({"type":"rt-data")", 0), 0u) << msgs[4];
}

// A browser that connects is handed the last reading of every registered device after the list,
// in one message; a device that left takes its reading with it.
TEST_F(Registry, GreetingCarriesEachRegisteredDevicesLastReading) {
  FakeDevice a, b, c;
  a.serial = 20;
  b.serial = 3;
  c.serial = 7;
  auto ea = entryFor(a), eb = entryFor(b), ec = entryFor(c);
  registry.AddDevice(ea);
  registry.AddDevice(eb);
  registry.AddDevice(ec);
  registry.PublishReading(ea, reading(20, 1.5f, 0));
  registry.PublishReading(ea, reading(20, 2.5f, 1));  // only the last one is kept
  registry.PublishReading(eb, reading(3, std::numeric_limits<float>::infinity(), 2));
  registry.PublishReading(ec, reading(7, 9.0f, 3));
  registry.RemoveDevice(ec);
  // A loop whose entry is not the registered one (its serial number was taken) is not kept.
  registry.PublishReading(entryFor(b), reading(3, 4.0f, 4));

  auto s = subscriber();
  registry.onNewSubscriber(s, joinHub(hub, s));
  const auto msgs = drain(*s);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].rfind(R"({"type":"devices")", 0), 0u);
  EXPECT_EQ(
      msgs[2],
      R"({"type":"last-readings","data":[{"serial":20,"values":{"1":[{"value":2.5,"time":"2021-09-21T15:24:21Z"}]}},)"
      R"({"serial":3,"values":{"1":[{"value":null,"invalid":"inf","time":"2021-09-21T15:24:22Z"}]}}]})");
}

// Ten devices, read and connected: the greeting stays within the browser's queue of ten, so the
// new browser is not taken for a slow one and closed.
TEST_F(Registry, GreetingOfManyDevicesFitsTheQueue) {
  bool closed = false;
  auto s = subscriber();
  s->closeSlow = [&closed] { closed = true; };
  std::vector<readings::DevicePtr> entries;
  for (uint32_t serial = 1; serial <= 12; ++serial) {
    FakeDevice d;
    d.serial = serial;
    entries.push_back(entryFor(d));
    registry.AddDevice(entries.back());
    registry.PublishReading(entries.back(), reading(serial, 1.0f, 0));
  }
  registry.onNewSubscriber(s, joinHub(hub, s));
  EXPECT_FALSE(closed);
  EXPECT_EQ(drain(*s).size(), 4u);
}

TEST_F(Registry, InaccessibleModulesSortedAndSentToEveryBrowser) {
  auto s = subscriber();
  hub.addSubscriber(s);
  registry.SetInaccessible({{"/dev/hidraw7", "permission denied"}, {"/dev/hidraw2", "busy <x>"}});
  EXPECT_EQ(drain(*s),
            (std::vector<std::string>{
                R"({"type":"inaccessible","data":[{"path":"/dev/hidraw2","reason":"busy \u003cx\u003e"},)"
                R"({"path":"/dev/hidraw7","reason":"permission denied"}]})"}));
  auto late = subscriber();
  registry.onNewSubscriber(late, joinHub(hub, late));
  EXPECT_NE(drain(*late).back().find("/dev/hidraw2"), std::string::npos);
}

TEST_F(Registry, DeviceViewWithEscapesAndChannelOrder) {
  FakeDevice d;
  d.serial = 4711;
  d.name = "T&H";
  d.channels.clear();
  for (int i = 1; i <= 12; ++i) d.channels.push_back({"c", "ch<" + std::to_string(i), "u", 0x0A});
  registry.AddDevice(entryFor(d));
  const std::string json = *registry.devicesJSON();
  EXPECT_EQ(
      json.rfind(
          R"j({"4711":{"Serial":4711,"Name":"T\u0026H","SwVers":"v1.4 (beta)","Channels":{"1":{"Nb":1,"Name":"ch\u003c1","Unit":"u","Fmt":"%0.2f"},"10":)j",
          0),
      0u)
      << json;
  std::vector<size_t> at;
  for (const char* k : {"\"1\":", "\"10\":", "\"11\":", "\"12\":", "\"2\":", "\"9\":"})
    at.push_back(json.find(k));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << json;
  EXPECT_NE(json.find(R"("Address":"sim:1-1:1.0"}})"), std::string::npos) << json;
}

TEST_F(Registry, ChangesReachEveryBrowserAndRepeatsDoNot) {
  auto s = subscriber();
  hub.addSubscriber(s);
  FakeDevice a;
  a.serial = 20;
  FakeDevice b;
  b.serial = 3;
  auto ea = entryFor(a), eb = entryFor(b);

  registry.AddDevice(ea);
  registry.AddDevice(eb);
  auto msgs = drain(*s);
  ASSERT_EQ(msgs.size(), 2u);
  // Serial numbers sort as texts: "20" before "3".
  EXPECT_LT(msgs[1].find(R"("20":)"), msgs[1].find(R"("3":)"));

  registry.AddDevice(entryFor(a));  // same serial number again: nothing changes, nothing is sent
  EXPECT_TRUE(drain(*s).empty());

  FakeDevice unknown;
  unknown.serial = 99;
  registry.RemoveDevice(entryFor(unknown));  // nothing removed, still announced
  EXPECT_EQ(drain(*s).size(), 1u);
  EXPECT_EQ(registry.size(), 2u);
}

// Two modules with one serial number: whichever leaves first, the other stays listed, and the
// browsers are told so.
TEST_F(Registry, SharedSerialKeepsTheDeviceThatStillPollsInEitherOrder) {
  struct Case {
    const char* name;
    bool firstLeavesFirst;
  };
  for (const Case c : {Case{"the listed one leaves", true}, Case{"the waiting one leaves", false}}) {
    SCOPED_TRACE(c.name);
    deviceMap reg{"tervano", "v0.5"};
    reg.setHub(&hub);
    auto s = subscriber();
    hub.addSubscriber(s);
    FakeDevice d;
    auto first = entryFor(d, "sim:1-1:1.0");
    auto second = entryFor(d, "sim:1-2:1.0");
    reg.AddDevice(first);
    reg.AddDevice(second);  // waits behind the first: nothing changes for the browsers
    EXPECT_EQ(drain(*s).size(), 1u);
    EXPECT_NE(reg.devicesJSON()->find("sim:1-1:1.0"), std::string::npos);

    const auto& leaving = c.firstLeavesFirst ? first : second;
    const std::string staying = c.firstLeavesFirst ? "sim:1-2:1.0" : "sim:1-1:1.0";
    reg.RemoveDevice(leaving);
    EXPECT_EQ(reg.size(), 1u);
    const std::string list = *reg.devicesJSON();
    EXPECT_NE(list.find(R"("Address":")" + staying), std::string::npos) << list;
    const auto msgs = drain(*s);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], R"({"type":"devices","data":)" + list + "}");

    // Its readings reach the browsers, and one that connects now gets the last of them.
    const auto& stayingEntry = c.firstLeavesFirst ? second : first;
    rtData rt{stayingEntry->serial, {}};
    rt.Values[1] = {{42.5f, std::chrono::system_clock::from_time_t(1632237861)}};
    reg.PublishReading(stayingEntry, rt);
    const auto readings = drain(*s);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_NE(readings[0].find(R"("type":"rt-data")"), std::string::npos) << readings[0];
    auto late = subscriber();
    reg.onNewSubscriber(late, joinHub(hub, late));
    const auto greeting = drain(*late);
    ASSERT_GE(greeting.size(), 3u);
    EXPECT_EQ(
        greeting[2].rfind(R"({"type":"last-readings","data":[{"serial":5,"values":{"1":[{"value":42.5)", 0),
        0u)
        << greeting[2];
    hub.deleteSubscriber(late);

    reg.RemoveDevice(c.firstLeavesFirst ? second : first);
    EXPECT_EQ(reg.devicesJSON(), "{}");
    hub.deleteSubscriber(s);
  }
}

// State kept by other parts (the alarms) reaches the browsers connected now, replaces what was
// kept for its type, and ends every later greeting, one message per type.
TEST_F(Registry, PageStateGoesToEveryBrowserAndEndsTheGreeting) {
  auto early = subscriber();
  registry.onNewSubscriber(early, joinHub(hub, early));
  drain(*early);
  const auto state = [](const char* type, int n) {
    return [type, n](json::Writer& w) {
      w.beginObject();
      w.key("type").string(type);
      w.key("data").number(n);
      w.endObject();
    };
  };
  registry.SetPageState("alarms", state("alarms", 1));
  registry.SetPageState("alarms", state("alarms", 2));
  registry.SetPageState("zones", state("zones", 7));
  registry.SetPageState("bad", [](json::Writer& w) { w.float32(std::numeric_limits<float>::quiet_NaN()); });
  EXPECT_EQ(drain(*early), (std::vector<std::string>{R"({"type":"alarms","data":1})", R"({"type":"alarms","data":2})",
                                                     R"({"type":"zones","data":7})"}));

  auto later = subscriber();
  registry.onNewSubscriber(later, joinHub(hub, later));
  const auto greeting = drain(*later);
  ASSERT_EQ(greeting.size(), 6u);
  EXPECT_EQ(greeting[3].rfind(R"({"type":"inaccessible")", 0), 0u);
  EXPECT_EQ(greeting[4], R"({"type":"alarms","data":2})");
  EXPECT_EQ(greeting[5], R"({"type":"zones","data":7})");
}

TEST_F(Registry, NoBrowserNoMessage) {
  FakeDevice d;
  registry.AddDevice(entryFor(d));  // must not need a subscriber to work
  EXPECT_EQ(registry.size(), 1u);
}

TEST(RtData, MessageShapeAndNullForNonFiniteValues) {
  testing::ScopedTimeZone zone("UTC0");
  const auto t = std::chrono::system_clock::from_time_t(1632237861) + std::chrono::milliseconds(500);
  rtData rt{5, {}};
  rt.Values[1] = {{21.5f, t}};
  rt.Values[2] = {{std::numeric_limits<float>::quiet_NaN(), t}};
  rt.Values[3] = {{-std::numeric_limits<float>::infinity(), t}};
  rt.Values[4] = {{std::numeric_limits<float>::infinity(), t}};
  rt.Values[10] = {{0.1f, t}};
  EXPECT_EQ(
      json::encode(rtDataMessage(rt)),
      R"({"type":"rt-data","data":{"serial":5,"values":{"1":[{"value":21.5,"time":"2021-09-21T15:24:21.5Z"}],)"
      R"("10":[{"value":0.1,"time":"2021-09-21T15:24:21.5Z"}],)"
      R"("2":[{"value":null,"invalid":"NaN","time":"2021-09-21T15:24:21.5Z"}],)"
      R"("3":[{"value":null,"invalid":"-inf","time":"2021-09-21T15:24:21.5Z"}],)"
      R"("4":[{"value":null,"invalid":"inf","time":"2021-09-21T15:24:21.5Z"}]}}})");
}

}  // namespace
}  // namespace tervano::app
