// The event stream schema as the server sees it: names, numbers, types and the wire bytes.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "siteplex.pb.h"

namespace {

using google::protobuf::FieldDescriptor;

std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(Schema, FileHasNoPackageAndTheOneClientStreamingMethod) {
  const auto* file = Event::descriptor()->file();
  EXPECT_EQ(file->name(), "siteplex.proto");
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "Stream");
  ASSERT_EQ(service->method_count(), 1);
  const auto* m = service->method(0);
  EXPECT_EQ("/" + service->full_name() + "/" + m->name(), "/Stream/Events");
  EXPECT_TRUE(m->client_streaming());
  EXPECT_FALSE(m->server_streaming());
  EXPECT_EQ(m->input_type()->full_name(), "Event");
  EXPECT_EQ(m->output_type()->full_name(), "google.protobuf.Empty");
  EXPECT_EQ(m->options().ByteSizeLong(), 0u);
}

TEST(Schema, FieldsKeepTheirNumbersTypesAndLabels) {
  using F = FieldDescriptor;
  struct Row {
    const char* message;
    const char* field;
    int number;
    F::Type type;
    bool repeated;
    const char* oneof;  // empty: none
  };
  const Row rows[] = {
      {"TrelDevice", "hash", 5, F::TYPE_BYTES, false, ""},
      {"TrelDevice", "capabilities", 6, F::TYPE_BYTES, false, ""},
      {"SerialNb", "nb", 1, F::TYPE_UINT32, false, ""},
      {"Device", "serial", 1, F::TYPE_MESSAGE, false, ""},
      {"Device", "name", 2, F::TYPE_STRING, false, ""},
      {"Device", "sw_number", 3, F::TYPE_UINT32, false, ""},
      {"Device", "version", 4, F::TYPE_STRING, false, ""},
      {"Device", "address", 5, F::TYPE_STRING, false, ""},
      {"Device", "trel", 10, F::TYPE_MESSAGE, false, "dev"},
      {"DeviceList", "device", 1, F::TYPE_MESSAGE, true, ""},
      {"ChValue", "channel", 1, F::TYPE_UINT32, false, ""},
      {"ChValue", "value", 2, F::TYPE_FLOAT, false, ""},
      {"TimeValue", "time", 1, F::TYPE_MESSAGE, false, ""},
      {"TimeValue", "values", 2, F::TYPE_MESSAGE, true, ""},
      {"DeviceData", "data", 2, F::TYPE_MESSAGE, true, ""},
      {"Event", "device", 1, F::TYPE_MESSAGE, false, "ev"},
      {"Event", "device_list", 2, F::TYPE_MESSAGE, false, "ev"},
      {"Event", "time_values", 3, F::TYPE_MESSAGE, false, "ev"},
  };
  const auto* file = Event::descriptor()->file();
  const char* order[] = {"TrelDevice", "SerialNb",  "Device",     "DeviceList",
                         "ChValue",    "TimeValue", "DeviceData", "Event"};
  ASSERT_EQ(file->message_type_count(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(file->message_type(i)->name(), order[i]);
  int fields = 0;
  for (int i = 0; i < 8; ++i) fields += file->message_type(i)->field_count();
  EXPECT_EQ(fields, static_cast<int>(std::size(rows)));
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.message) + "." + r.field);
    const auto* msg = file->FindMessageTypeByName(r.message);
    ASSERT_NE(msg, nullptr);
    const auto* f = msg->FindFieldByName(r.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), r.number);
    EXPECT_EQ(f->type(), r.type);
    EXPECT_EQ(f->is_repeated(), r.repeated);
    const auto* oneof = f->real_containing_oneof();
    EXPECT_EQ(oneof ? oneof->name() : "", r.oneof);
  }
  EXPECT_EQ(TimeValue::descriptor()->FindFieldByName("time")->message_type()->full_name(),
            "google.protobuf.Timestamp");
  EXPECT_EQ(Device::descriptor()->FindFieldByName("trel")->message_type()->full_name(), "TrelDevice");
}

TEST(Schema, WireBytes) {
  Event withSerial;
  withSerial.mutable_device()->mutable_serial()->set_nb(5);

  TrelDevice trel;
  trel.set_hash(bytes({0xDE, 0xAD, 0xBE, 0xEF}));
  trel.set_capabilities("{}");
  TrelDevice noHash;
  noHash.set_capabilities("{}");

  ChValue zero;
  zero.set_channel(1);
  zero.set_value(0);

  const struct {
    const char* what;
    const google::protobuf::Message& msg;
    std::string wire;
  } rows[] = {
      // event field 1 { device field 1 { nb = 5 } }
      {"device serial", withSerial, bytes({0x0A, 0x04, 0x0A, 0x02, 0x08, 0x05})},
      {"hash and capabilities", trel, bytes({0x2A, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0x32, 0x02, '{', '}'})},
      {"empty hash left out", noHash, bytes({0x32, 0x02, '{', '}'})},
      {"zero value left out", zero, bytes({0x08, 0x01})},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.msg.SerializeAsString(), r.wire) << r.what;
  }
  ChValue back;
  ASSERT_TRUE(back.ParseFromString(bytes({0x08, 0x01})));
  EXPECT_EQ(back.channel(), 1u);
  EXPECT_EQ(back.value(), 0.0f);
}

}  // namespace
