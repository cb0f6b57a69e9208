// Home-automation discovery and availability topics, without a broker: what a server reads from
// the configs, how a channel's quantity is judged, and the topic names.
#include "exports/mqtt/discovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exports/mqtt/messages.h"
#include "json/json_reader.h"
#include "support/device_records.h"

namespace tervano::mqtt {
namespace {

const json::Value* member(const json::Value& v, std::string_view name) {
  for (const auto& [k, m] : v.members)
    if (k == name) return &m;
  return nullptr;
}

std::optional<std::string> text(const json::Value& v, std::string_view name) {
  const json::Value* m = member(v, name);
  if (m == nullptr || m->kind != json::Value::Kind::String) return std::nullopt;
  return m->text;
}

TEST(ClassifyChannel, Table) {
  struct Case {
    std::string unit, name;
    std::string deviceClass, unit_, stateClass;
  };
  const std::string degC =
      "\xc2\xb0"
      "C";
  const Case cases[] = {
      {degC, "Temperature", "temperature", degC, "measurement"},
      {"degC", "T", "temperature", degC, "measurement"},
      {"\xb0"
       "C",
       "T", "temperature", degC, "measurement"},  // Latin-1 degree sign
      {"degF", "T", "temperature",
       "\xc2\xb0"
       "F",
       "measurement"},
      {"%", "Humidity", "humidity", "%", "measurement"},
      {"%", "rel. Luftfeuchte", "humidity", "%", "measurement"},
      {"%", "RH inside", "humidity", "%", "measurement"},
      {"%RH", "Sensor 2", "humidity", "%", "measurement"},
      // A percentage that is no humidity, or "rh" inside a word: no class.
      {"%", "Battery", "", "%", "measurement"},
      {"%", "Overhead", "", "%", "measurement"},
      {"V", "Voltage", "voltage", "V", "measurement"},
      {"mV", "Bridge", "voltage", "mV", "measurement"},
      {"A", "Current", "current", "A", "measurement"},
      {"W", "Power", "power", "W", "measurement"},
      {"hPa", "Air pressure", "pressure", "hPa", "measurement"},
      {"Pa", "dp", "pressure", "Pa", "measurement"},
      // The server accepts energy only as a total.
      {"Wh", "Energy", "energy", "Wh", "total"},
      {"J", "Pulse", "energy", "J", "total"},
      // Not sure: no class, the unit as it is.
      {"lx", "Light", "", "lx", "measurement"},
      {"K", "Delta", "", "K", "measurement"},
      {"v", "lower-case v", "", "v", "measurement"},
      {"", "Counter", "", "", "measurement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit + " / " + c.name);
    const ChannelClass got = ClassifyChannel(c.unit, c.name);
    EXPECT_EQ(got.deviceClass, c.deviceClass);
    EXPECT_EQ(got.unit, c.unit_);
    EXPECT_EQ(got.stateClass, c.stateClass);
  }
}

// Every channel gets a config under the prefix whose state topic is the channel's value topic, and
// all of a module's configs name the same device and the same two availability topics.
TEST(DiscoveryConfigs, OnePerChannelWithTheServersFields) {
  auto m = std::const_pointer_cast<readings::DeviceRecord>(testing::testDevice(
      4711,
      {{"Temperature", "degC"}, {"Humidity", "%"}, {"", ""}, {"a+b/c\xff", "lx"}, {"Temperature", "degC"}},
      "Thermo \"A\""));
  m->swVersion = "v1.4 (beta)";
  const auto configs = DiscoveryConfigs("ha", "tervano/desk", *m);
  ASSERT_EQ(configs.size(), 5u);

  struct Expected {
    std::string topic, name, uniqueId, stateTopic;
    std::optional<std::string> unit, deviceClass;
  };
  const Expected expected[] = {
      {"ha/sensor/tervano_4711/Temperature-degC/config", "Temperature", "tervano_4711_Temperature-degC",
       "/kvo/4711/Temperature",
       "\xc2\xb0"
       "C",
       "temperature"},
      {"ha/sensor/tervano_4711/Humidity-_25/config", "Humidity", "tervano_4711_Humidity-_25",
       "/kvo/4711/Humidity", "%", "humidity"},
      {"ha/sensor/tervano_4711/-/config", "Channel 3", "tervano_4711_-", "/kvo/4711/", std::nullopt,
       std::nullopt},
      {"ha/sensor/tervano_4711/a_2bb_2fc_ff-lx/config", "a+b/c\xef\xbf\xbd", "tervano_4711_a_2bb_2fc_ff-lx",
       ValueTopic(4711, "a+b/c\xff"), "lx", std::nullopt},
      // The same name and unit once more: its own id and its own value topic.
      {"ha/sensor/tervano_4711/Temperature-degC-5/config", "Temperature", "tervano_4711_Temperature-degC-5",
       "/kvo/4711/Temperature_ch5",
       "\xc2\xb0"
       "C",
       "temperature"},
  };
  for (size_t i = 0; i < configs.size(); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.topic);
    EXPECT_EQ(configs[i].topic, e.topic);
    const auto v = json::parse(configs[i].payload);
    ASSERT_TRUE(v.ok()) << configs[i].payload;
    EXPECT_EQ(text(*v, "name"), e.name);
    EXPECT_EQ(text(*v, "unique_id"), e.uniqueId);
    EXPECT_EQ(text(*v, "state_topic"), e.stateTopic);
    EXPECT_EQ(text(*v, "value_template"), "{{ value_json.value }}");
    EXPECT_EQ(text(*v, "unit_of_measurement"), e.unit);
    EXPECT_EQ(text(*v, "device_class"), e.deviceClass);
    EXPECT_EQ(text(*v, "state_class"), "measurement");
    EXPECT_EQ(text(*v, "availability_mode"), "all");

    const json::Value* avail = member(*v, "availability");
    ASSERT_NE(avail, nullptr);
    ASSERT_EQ(avail->items.size(), 2u);
    EXPECT_EQ(text(avail->items[0], "topic"), "tervano/desk/status");
    EXPECT_EQ(text(avail->items[1], "topic"), "tervano/desk/4711/status");
    for (const auto& a : avail->items) {
      EXPECT_EQ(text(a, "payload_available"), "online");
      EXPECT_EQ(text(a, "payload_not_available"), "offline");
    }

    const json::Value* device = member(*v, "device");
    ASSERT_NE(device, nullptr);
    const json::Value* ids = member(*device, "identifiers");
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->items.size(), 1u);
    EXPECT_EQ(ids->items[0].text, "tervano_4711");
    EXPECT_EQ(text(*device, "name"), "Thermo \"A\" 4711");
    EXPECT_EQ(text(*device, "manufacturer"), "KVO");
    EXPECT_EQ(text(*device, "model"), "Thermo \"A\"");
    EXPECT_EQ(text(*device, "sw_version"), "v1.4 (beta)");
  }
}

// An object id names what the channel measures: the same name and unit give the same id whatever
// the channel's place, another unit or a name that differs in any byte gives another, and each is
// valid in a topic level and in the server's object ids.
TEST(DiscoveryObjectIds, FromNameAndUnit) {
  const std::string degC =
      "\xc2\xb0"
      "C";
  const auto m = testing::testDevice(1, {{"Temperature", degC},
                                         {"Pressure", "hPa"},
                                         {"Temperature", degC},
                                         {"temperature", degC},
                                         {"Temperature", "K"},
                                         {"Temp.", degC},
                                         {"Temp_", degC},
                                         {"Temp-", degC},
                                         {"Temp", "-"},
                                         {"", ""},
                                         {std::string("a\0b", 3), "V"},
                                         {"a b", "V"}});
  const std::vector<std::string> ids = DiscoveryObjectIds(*m);
  EXPECT_EQ(ids, (std::vector<std::string>{"Temperature-_c2_b0C", "Pressure-hPa", "Temperature-_c2_b0C-3",
                                           "temperature-_c2_b0C", "Temperature-K", "Temp_2e-_c2_b0C",
                                           "Temp_5f-_c2_b0C", "Temp_2d-_c2_b0C", "Temp-_2d", "-", "a_00b-V",
                                           "a_20b-V"}));
  // A channel that moves keeps its id; the one that takes its place gets another.
  const auto moved = testing::testDevice(1, {{"Pressure", "hPa"}, {"Temperature", degC}});
  EXPECT_EQ(DiscoveryObjectIds(*moved), (std::vector<std::string>{"Pressure-hPa", "Temperature-_c2_b0C"}));
  EXPECT_EQ(DiscoveryTopic("ha", 1, ids[0]), "ha/sensor/tervano_1/Temperature-_c2_b0C/config");
  EXPECT_EQ(DiscoveryConfigFilter("ha", 1), "ha/sensor/tervano_1/+/config");
}

TEST(DiscoveryTopics, SerialOfAConfig) {
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {"home/ha/sensor/tervano_4711/T-V/config", 4711},
      {"home/ha/sensor/tervano_4711/ch1/config", 4711},
      {"home/ha/sensor/tervano_0/x/config", 0},
      {"home/ha/sensor/tervano_4294967295/x/config", 4294967295u},
      {"home/ha/sensor/tervano_4294967296/x/config", std::nullopt},
      {"home/ha/sensor/tervano_04711/x/config", std::nullopt},
      {"home/ha/sensor/tervano_4711/a/b/config", std::nullopt},
      {"home/ha/sensor/tervano_4711//config", std::nullopt},
      {"home/ha/sensor/tervano_4711/config", std::nullopt},
      {"home/ha/sensor/tervano_47a/x/config", std::nullopt},
      {"home/ha/sensor/tervano_4711/x/state", std::nullopt},
      {"home/ha/binary_sensor/tervano_4711/x/config", std::nullopt},
      {"ha/sensor/tervano_4711/x/config", std::nullopt},
  };
  for (const auto& [topic, serial] : cases)
    EXPECT_EQ(SerialOfDiscoveryConfig("home/ha", topic), serial) << topic;
}

// The option's value: the switches' boolean words turn discovery off or on with the usual
// prefix, trailing slashes go.
TEST(DiscoveryPrefixFromOption, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"false", ""},
      {"False", ""},
      {"FALSE", ""},
      {"f", ""},
      {"0", ""},
      {"true", "homeassistant"},
      {"T", "homeassistant"},
      {"1", "homeassistant"},
      {"homeassistant", "homeassistant"},
      {"ha/", "ha"},
      {"ha//", "ha"},
      {"home/ha", "home/ha"},
      {"/ha/", "/ha"},
      {"/", "/"},
      {"falsey", "falsey"},
  };
  for (const auto& [value, prefix] : cases) EXPECT_EQ(DiscoveryPrefixFromOption(value), prefix) << value;
}

TEST(AvailabilityTopics, Names) {
  EXPECT_EQ(AvailabilityRoot("desk-01.lan"), "tervano/desk-01.lan");
  EXPECT_EQ(AvailabilityRoot("a+b#c/d e"), "tervano/a_b_c_d_e");
  EXPECT_EQ(AvailabilityRoot(""), "tervano/localhost");
  EXPECT_EQ(ProgramStatusTopic("tervano/desk"), "tervano/desk/status");
  EXPECT_EQ(ModuleStatusTopic("tervano/desk", 4711), "tervano/desk/4711/status");
  EXPECT_EQ(ModuleStatusFilter("tervano/desk"), "tervano/desk/+/status");
  EXPECT_EQ(DiscoveryBirthTopic("homeassistant"), "homeassistant/status");

  const std::pair<std::string, std::optional<uint32_t>> serials[] = {
      {"tervano/desk/4711/status", 4711},
      {"tervano/desk/4294967295/status", 4294967295u},
      {"tervano/desk/4294967296/status", std::nullopt},
      {"tervano/desk/status", std::nullopt},
      {"tervano/desk//status", std::nullopt},
      {"tervano/desk/47a/status", std::nullopt},
      {"tervano/desk/4711/state", std::nullopt},
      {"tervano/desktop/4711/status", std::nullopt},
      {"tervano/other/4711/status", std::nullopt},
  };
  for (const auto& [topic, serial] : serials)
    EXPECT_EQ(SerialOfModuleStatus("tervano/desk", topic), serial) << topic;

  EXPECT_EQ(TopicPrefixProblem("homeassistant"), std::nullopt);
  EXPECT_EQ(TopicPrefixProblem("home/automation"), std::nullopt);
  const std::string_view refused[] = {"",      "ha/+", "ha/#", std::string_view("h\0a", 3),
                                      "h\xff", "ha/",  "/",    "//"};
  for (std::string_view bad : refused) {
    EXPECT_NE(TopicPrefixProblem(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tervano::mqtt
