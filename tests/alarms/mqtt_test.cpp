// The alarms' MQTT states and discovery configs: the builders as text, then the notifier through
// an outlet that publishes with a plain Paho client to a real mosquitto, read back by a
// subscriber of its own, retained messages included.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <map>

#include "alarm_fixture.h"
#include "exports/alarms/alarm_sink.h"
#include "exports/alarms/mqtt_alarms.h"
#include "exports/alarms/mqtt_notifier.h"
#include "support/mosquitto_broker.h"

namespace tervano::alarms {
namespace {

using namespace std::chrono_literals;
using test::makeModule;
using test::makeReading;

// Checks the topics and JSON texts as exact strings, then sends the events of an AlarmSink through
// MqttNotifier to a broker. The notifier knows nothing of the client: it calls the outlet
// function, which publishes and waits. One subscriber listens from before the first event and sees
// each change in order; another joins afterwards and sees what the broker retained. Expected
// topics and configs there come from the same builders that the first test pins down.
Rule rule(const std::string& text) {
  auto r = ParseRule(text);
  EXPECT_TRUE(r.ok()) << text;
  return r ? *r : Rule{};
}

TEST(AlarmMqtt, TopicsAndConfig) {
  // One rule names its channel and the other numbers it, because the config's display name differs
  // between the two.
  const Rule byName = rule("Temperature>30,hysteresis=0.5");
  const Rule byNumber = rule("4711/2<20");
  // Root, serial, rule id and channel make up the topic, so two rules on one channel, or one rule
  // on two modules, do not share a state.
  EXPECT_EQ(AlarmStateTopic("tervano/lab-pc", 4711, byName, 1),
            "tervano/lab-pc/4711/alarm/" + RuleId(byName.text) + "/1");
  EXPECT_EQ(AlarmDiscoveryTopic("homeassistant", 4711, byNumber, 2),
            "homeassistant/binary_sensor/tervano_4711/alarm_" + RuleId(byNumber.text) + "_ch2/config");

  const auto module = makeModule(4711, "SIM Thermo-Hygro", {{"Temperature"}, {"Humidity"}});
  // A copy of the record, so that a version can be set on it.
  auto described = std::make_shared<readings::DeviceRecord>(*module);
  described->swVersion = "v1.4 (beta)";
  const std::string id = RuleId(byNumber.text);
  EXPECT_EQ(
      AlarmDiscoveryPayload("tervano/lab-pc", *described, byNumber, 2),
      R"j({"name":"Alarm 4711/2\u003c20 (Humidity)","unique_id":"tervano_4711_alarm_)j" + id +
          R"j(_ch2","state_topic":"tervano/lab-pc/4711/alarm/)j" + id +
          R"j(/2","payload_on":"ON","payload_off":"OFF","device_class":"problem",)j"
          R"j("availability":[{"topic":"tervano/lab-pc/status","payload_available":"online",)j"
          R"j("payload_not_available":"offline"}],"device":{"identifiers":["tervano_4711"],)j"
          R"j("name":"SIM Thermo-Hygro 4711","model":"SIM Thermo-Hygro","sw_version":"v1.4 (beta)"}})j");
  // A module without a name is named by its node id; a rule by name names itself.
  const auto nameless = makeModule(9, "", {{"Temperature"}});
  const std::string nameId = RuleId(byName.text);
  // With no name and no version, the device object leaves out model and sw_version instead of
  // sending empty texts.
  EXPECT_EQ(
      AlarmDiscoveryPayload("r", *nameless, byName, 1),
      R"j({"name":"Alarm Temperature\u003e30,hysteresis=0.5","unique_id":"tervano_9_alarm_)j" + nameId +
          R"j(_ch1","state_topic":"r/9/alarm/)j" + nameId +
          R"j(/1","payload_on":"ON","payload_off":"OFF","device_class":"problem",)j"
          R"j("availability":[{"topic":"r/status","payload_available":"online",)j"
          R"j("payload_not_available":"offline"}],"device":{"identifiers":["tervano_9"],"name":"tervano_9"}})j");
}

// The outlet as the program connects it: a retained publish on a client of its own.
class PahoOutlet {
 public:
  // A failed connect is kept as text instead of thrown, so that the test can assert ok() and print
  // the reason.
  explicit PahoOutlet(const std::string& uri) : client_(uri, "") {
    auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
    try {
      client_.connect(opts)->wait();
      connected_ = true;
    } catch (const mqtt::exception& e) {
      error_ = e.what();
    }
  }
  // An exception leaving a destructor would end the program, so a failed disconnect is swallowed.
  ~PahoOutlet() {
    try {
      if (connected_) client_.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }
  bool ok() const { return connected_; }
  const std::string& error() const { return error_; }
  // The function holds a pointer to this object, which must therefore outlive the notifier using
  // it. Messages go out retained with QoS 1, and waiting for each one keeps them in order; a
  // failed publish throws to the caller.
  MqttNotifier::Outlet outlet() {
    return [this](const std::string& topic, const std::string& payload) {
      client_.publish(topic, payload.data(), payload.size(), 1, true)->wait();
    };
  }

 private:
  mqtt::async_client client_;
  bool connected_ = false;
  std::string error_;
};

TEST(AlarmMqtt, RetainedStatesAndConfigsOnARealBroker) {
  testing::MosquittoBroker broker;
  ASSERT_TRUE(broker.start()) << broker.lastError();
  PahoOutlet paho(broker.uri());
  ASSERT_TRUE(paho.ok()) << paho.error();
  // Subscribed before the notifier exists, since a later subscriber would find just the last state
  // of each topic. The filter leaves out the configs, which go under "ha".
  testing::Subscriber live(broker.port(), "tervano/host/#");
  ASSERT_TRUE(live.ok()) << live.error();

  const Rule hot = rule("Temperature>30"), dry = rule("Humidity<20");
  {
    auto notifier = std::make_shared<MqttNotifier>(paho.outlet(), "tervano/host", "ha");
    AlarmSink sink({hot, dry}, {notifier});
    auto a = makeModule(4711, "SIM Thermo-Hygro", {{"Temperature"}, {"Humidity"}});
    sink.DeviceAppeared(a);
    // 31 is above 30, so hot goes ON; 50 is not below 20, so dry stays as it was.
    sink.NewReading(makeReading(a, 0, {31, 50}));
    // 29 turns hot OFF and 10 turns dry ON, in rule order.
    sink.NewReading(makeReading(a, 1, {29, 10}));
    // Hot is ON again; dry is still active and sends nothing.
    sink.NewReading(makeReading(a, 2, {32, 10}));
    sink.DeviceGone(a);  // the module goes with both alarms active: they stay "ON"
    sink.Stop(std::chrono::steady_clock::now() + 10s);
  }
  const std::string hotTopic = AlarmStateTopic("tervano/host", 4711, hot, 1);
  const std::string dryTopic = AlarmStateTopic("tervano/host", 4711, dry, 2);
  // The loop ends after one second without a message.
  std::vector<std::string> seen;
  while (auto m = live.next(1s)) seen.push_back(m->topic + " " + m->payload);
  // Both states are OFF before the first reading, so a subscriber has a value as soon as the
  // module appears.
  EXPECT_EQ(seen, (std::vector<std::string>{hotTopic + " OFF", dryTopic + " OFF", hotTopic + " ON",
                                            hotTopic + " OFF", dryTopic + " ON", hotTopic + " ON"}));

  // A subscriber that comes later finds the last state of each and both configs.
  std::map<std::string, std::string> retained;
  // By the MQTT standard "#" does not match topics starting with "$", so the broker's own ones
  // stay out of the comparison.
  testing::Subscriber later(broker.port(), "#");
  ASSERT_TRUE(later.ok()) << later.error();
  while (auto m = later.next(1s)) {
    // The broker sets this flag on messages it had stored before the subscription.
    EXPECT_TRUE(m->retained) << m->topic;
    retained[m->topic] = m->payload;
  }
  auto module = makeModule(4711, "SIM Thermo-Hygro", {{"Temperature"}, {"Humidity"}});
  // Comparing whole maps also catches any topic that should not be there.
  EXPECT_EQ(
      retained,
      (std::map<std::string, std::string>{
          {hotTopic, "ON"},
          {dryTopic, "ON"},
          {AlarmDiscoveryTopic("ha", 4711, hot, 1), AlarmDiscoveryPayload("tervano/host", *module, hot, 1)},
          {AlarmDiscoveryTopic("ha", 4711, dry, 2), AlarmDiscoveryPayload("tervano/host", *module, dry, 2)},
      }));
}

}  // namespace
}  // namespace tervano::alarms
