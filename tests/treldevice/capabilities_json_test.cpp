#include "trelbus/capabilities_json.h"

#include <gtest/gtest.h>

namespace tervano::trelbus {
namespace {

TEST(UnmarshalJSON, NamesMatchWithoutCaseAndUnknownOnesAreIgnored) {
  CapabilitiesClass c;
  const char* text = R"({"HASH":"AQIDBA==","Class":2,"extra":[1,{}],
    "VALUE":{"Number_Of_Channels":1,"PAUSE_TIME":65535,"Idle_Current":-1.5e-7,"Name":"x",
             "Channels":{"007":{"SHORT":"s","Disp_Accuracy":{"FMT":"%g","Mode":3}}}},
    "ext_value":{"anything":true}})";
  ASSERT_EQ(UnmarshalJSON(text, c), std::nullopt);
  EXPECT_EQ(c.Hash, (Bytes{1, 2, 3, 4}));
  ASSERT_NE(c.GetCapabilitiesClass2(), nullptr);
  const auto& v = *c.GetCapabilitiesClass2();
  EXPECT_EQ(v.NumberOfChannels, 1);
  EXPECT_EQ(v.PauseTime, 65535);
  EXPECT_EQ(v.IdleCurrent, -1.5e-7f);
  EXPECT_EQ(v.Name, "x");
  ASSERT_EQ(v.Channels.count(7), 1u);
  EXPECT_EQ(v.Channels.at(7).Short, "s");
  EXPECT_EQ(v.Channels.at(7).Disp.Fmt, "%g");
  EXPECT_EQ(v.Channels.at(7).Disp.Mode, 3);
}

TEST(UnmarshalJSON, OtherClassesKeepNoValue) {
  CapabilitiesClass c;
  c.Value.emplace();
  ASSERT_EQ(UnmarshalJSON(R"({"hash":null,"class":3,"value":{"version":"not checked"}})", c), std::nullopt);
  EXPECT_EQ(c.Class, 3);
  EXPECT_EQ(c.Hash, std::nullopt);
  EXPECT_EQ(c.GetCapabilitiesClass2(), nullptr);
}

TEST(UnmarshalJSON, Errors) {
  const char* bad[] = {
      "",
      "{\"class\":2,}",
      "[1,2]",
      "{\"class\":256}",
      "{\"class\":-1}",
      "{\"class\":2.0}",
      "{\"class\":\"2\"}",
      "{\"hash\":\"AQID\"x}",
      "{\"hash\":\"AQI\"}",
      "{\"hash\":\"AQ=D\"}",
      "{\"hash\":\"A*==\"}",
      "{\"hash\":5}",
      "{\"class\":2,\"value\":[]}",
      "{\"class\":2,\"value\":{\"lead_time\":65536}}",
      "{\"class\":2,\"value\":{\"idle_current\":1e39}}",
      "{\"class\":2,\"value\":{\"name\":5}}",
      "{\"class\":2,\"value\":{\"channels\":{\"256\":{}}}}",
      "{\"class\":2,\"value\":{\"channels\":{\"x\":{}}}}",
      "{\"class\":2,\"value\":{\"channels\":{\"-1\":{}}}}",
      "{\"class\":2,\"value\":{\"channels\":{\"\":{}}}}",
      "{\"class\":2,\"value\":{\"channels\":{\"1\":{\"disp_accuracy\":{\"digits\":true}}}}}",
      "{\"class\":2,\"value\":{\"channels\":[]}}",
  };
  for (const char* text : bad) {
    CapabilitiesClass c;
    EXPECT_NE(UnmarshalJSON(text, c), std::nullopt) << text;
  }
}

TEST(UnmarshalJSON, NullsLeaveFieldsAlone) {
  CapabilitiesClass c;
  ASSERT_EQ(UnmarshalJSON(R"({"class":2,"value":{"name":null,"version":null,"channels":null}})", c),
            std::nullopt);
  ASSERT_NE(c.GetCapabilitiesClass2(), nullptr);
  EXPECT_EQ(*c.GetCapabilitiesClass2(), CapabilitiesClass2{});
  CapabilitiesClass d;
  EXPECT_EQ(UnmarshalJSON("null", d), std::nullopt);
  EXPECT_EQ(d.Class, 0);
}

}  // namespace
}  // namespace tervano::trelbus
