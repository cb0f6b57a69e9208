// The client against a real TLS server on loopback. This binary embeds the test authority in
// place of the deployment one, so servers with a certificate from it are trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/chan.h"
#include "base/log.h"
#include "exports/siteplex/builtin_ca.h"
#include "exports/siteplex/grpc_client.h"
#include "support/recording_server.h"
#include "support/recording_sink.h"
#include "support/test_device.h"
#include "support/wait.h"

namespace tervano::siteplex {
namespace {

using namespace std::chrono_literals;
using testing::makeDevice;
using testing::RecordedCall;
using testing::RecordingServer;
using testing::RecordingSink;
using testing::Reply;
using testing::waitFor;

const std::string kPki = TERVANO_TEST_PKI_DIR;

RecordingServer makeServer(const std::string& name) {
  return RecordingServer(kPki + "/" + name + ".pem", kPki + "/" + name + ".key");
}

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

// 2021-09-21 15:24:21.5 UTC
const auto kReadingTime = std::chrono::system_clock::time_point(std::chrono::seconds(1632237861)) + 500ms;

bool waitReady(const GRPC& rpc, bool ready, std::chrono::milliseconds limit = 15s) {
  return waitFor([&] { return rpc.Ready() == ready; }, limit);
}

void expectReading(const ::Event& ev, const std::vector<float>& values) {
  ASSERT_TRUE(ev.has_time_values()) << ev.DebugString();
  ASSERT_EQ(ev.time_values().values_size(), static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(ev.time_values().values(static_cast<int>(i)).channel(), i + 1);
    EXPECT_EQ(ev.time_values().values(static_cast<int>(i)).value(), values[i]);
  }
}

void expectDeviceRecord(const ::Event& ev, const readings::DeviceRecord& dev) {
  ASSERT_TRUE(ev.has_device()) << ev.DebugString();
  EXPECT_EQ(ev.device().serial().nb(), dev.serial);
  EXPECT_EQ(ev.device().address(), dev.path);
}

TEST(EventsStream, NewDeviceStreamsItsRecordThenItsReadings) {
  RecordingSink log(log::Level::Debug);
  auto server = makeServer("server-kvositeplex");
  const int port = server.start();
  ASSERT_NE(port, 0);
  GRPC rpc;
  ASSERT_FALSE(rpc.Dial(local(port), builtinCaPem()));
  ASSERT_TRUE(waitReady(rpc, true));

  auto dev = makeDevice(0x80000005, "/dev/hidraw3");
  ASSERT_NE(dev, nullptr);
  auto stream = rpc.CreateEventsStream(dev);
  ASSERT_TRUE(server.waitFor(0, 1));  // the record goes out at once when ready

  stream->SendData(kReadingTime, {21.5f, 40.25f});
  stream->SendData(kReadingTime + 1s, {});
  stream->Close();
  ASSERT_TRUE(server.waitFor(0, 3, true));

  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& events = calls[0].events;
  ASSERT_EQ(events.size(), 3u);
  ASSERT_TRUE(events[0].has_device());
  const ::Device& d = events[0].device();
  EXPECT_EQ(d.serial().nb(), 5u);
  EXPECT_EQ(d.name(), "KVO-T2");
  EXPECT_EQ(d.sw_number(), 300u);
  EXPECT_EQ(d.version(), "v1.4 (beta)");
  EXPECT_EQ(d.address(), "/dev/hidraw3");
  ASSERT_TRUE(d.has_trel());
  EXPECT_EQ(d.trel().hash(), std::string("\xDE\xAD\xBE\xEF"));
  EXPECT_EQ(d.trel().capabilities(), dev->capabilitiesJson);
  EXPECT_NE(d.trel().capabilities().find("\"number_of_channels\":2"), std::string::npos);

  expectReading(events[1], {21.5f, 40.25f});
  EXPECT_EQ(events[1].time_values().time().seconds(), 1632237861);
  EXPECT_EQ(events[1].time_values().time().nanos(), 500000000);
  expectReading(events[2], {});
  EXPECT_EQ(events[2].time_values().time().seconds(), 1632237862);

  EXPECT_TRUE(calls[0].halfClosed);
  EXPECT_FALSE(calls[0].cancelled);
  EXPECT_EQ(log.count("grpc: Dial: new state: CONNECTING", log::Level::Debug), 1);
  EXPECT_EQ(log.count("grpc: Dial: new state: READY", log::Level::Debug), 1);
  EXPECT_EQ(log.count("", log::Level::Error), 0) << log.text();
}

TEST(EventsStream, ServerRestartReplacesTheBrokenCall) {
  RecordingSink log(log::Level::Debug);
  auto server = makeServer("server-kvositeplex");
  const int port = server.start();
  ASSERT_NE(port, 0);
  GRPC rpc;
  ASSERT_FALSE(rpc.Dial(local(port), builtinCaPem()));
  ASSERT_TRUE(waitReady(rpc, true));
  auto stream = rpc.CreateEventsStream(makeDevice());
  stream->SendData(kReadingTime, {1.0f});
  ASSERT_TRUE(server.waitFor(0, 2));

  server.stop();
  ASSERT_TRUE(waitReady(rpc, false));
  stream->SendData(kReadingTime + 1s, {2.0f});  // not ready: dropped without a word
  EXPECT_EQ(log.count("", log::Level::Error), 0) << log.text();

  ASSERT_EQ(server.start(port), port);
  ASSERT_TRUE(waitReady(rpc, true));
  // The call opened on the old connection is broken: this reading fails and is lost.
  stream->SendData(kReadingTime + 2s, {3.0f});
  EXPECT_EQ(log.count("grpc: SendData: ", log::Level::Error), 1) << log.text();
  // The next one opens a new call that starts with the device record.
  stream->SendData(kReadingTime + 3s, {4.0f});
  ASSERT_TRUE(server.waitFor(1, 2));
  stream->Close();
  ASSERT_TRUE(server.waitFor(1, 2, true));

  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].events.size(), 2u);
  EXPECT_TRUE(calls[0].cancelled);
  ASSERT_EQ(calls[1].events.size(), 2u);
  expectDeviceRecord(calls[1].events[0], *makeDevice());
  expectReading(calls[1].events[1], {4.0f});
  EXPECT_EQ(calls[1].events[1].time_values().time().seconds(), 1632237861 + 3);
  EXPECT_EQ(log.count("", log::Level::Error), 1) << log.text();
  for (const auto& l : log.lines()) EXPECT_FALSE(l.msg.ends_with('\n')) << "a stray line end: " << l.msg;
}

TEST(EventsStream, ServerReadyAfterTheDeviceAppeared) {
  RecordingSink log(log::Level::Debug);
  auto server = makeServer("server-kvositeplex");
  const int port = server.start();  // takes a free port for later
  ASSERT_NE(port, 0);
  server.stop();

  GRPC rpc;
  ASSERT_FALSE(rpc.Dial(local(port), builtinCaPem()));
  auto stream = rpc.CreateEventsStream(makeDevice());
  ASSERT_TRUE(waitFor([&] { return log.count("grpc: Dial: new state: TRANSIENT_FAILURE") > 0; }, 10s));
  stream->SendData(kReadingTime, {1.0f});  // dropped

  ASSERT_EQ(server.start(port), port);
  ASSERT_TRUE(waitReady(rpc, true));
  EXPECT_TRUE(server.calls().empty());  // readiness alone opens nothing
  stream->SendData(kReadingTime + 1s, {2.0f});
  ASSERT_TRUE(server.waitFor(0, 2));
  stream->Close();

  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].events.size(), 2u);
  expectDeviceRecord(calls[0].events[0], *makeDevice());
  expectReading(calls[0].events[1], {2.0f});
  EXPECT_EQ(calls[0].events[1].time_values().time().seconds(), 1632237862);
  EXPECT_EQ(log.count("", log::Level::Error), 0) << log.text();
  // Why it did not connect at first, once.
  EXPECT_EQ(log.count("grpc: Dial: cannot connect: "), 1) << log.text();
  EXPECT_EQ(log.count("Connection refused"), 1) << log.text();
}

TEST(EventsStream, UntrustedServerNeverBecomesReady) {
  RecordingSink log(log::Level::Debug);
  struct Case {
    const char* cert;
    const char* why;  // in the reason the watcher logs
    RecordingServer server;
    GRPC rpc;
    std::unique_ptr<EventsStream> stream;
    int port = 0;
  };
  Case cases[] = {
      {"server-wrongca",
       "certificate verify failed",
       makeServer("server-wrongca"),
       {},
       nullptr},  // another authority
      {"server-otherhost",
       "Peer name kvositeplex is not in peer certificate",
       makeServer("server-otherhost"),
       {},
       nullptr},  // another host name
  };
  for (Case& c : cases) {
    c.port = c.server.start();
    ASSERT_NE(c.port, 0) << c.cert;
    ASSERT_FALSE(c.rpc.Dial(local(c.port), builtinCaPem())) << c.cert;
    c.stream = c.rpc.CreateEventsStream(makeDevice());
  }
  ASSERT_TRUE(waitFor([&] { return log.count("grpc: Dial: new state: TRANSIENT_FAILURE") >= 2; }, 10s))
      << log.text();
  std::this_thread::sleep_for(1500ms);  // past the first retry (base delay 1 s)
  for (Case& c : cases) {
    c.stream->SendData(kReadingTime, {1.0f});
    c.stream->Close();
    EXPECT_FALSE(c.rpc.Ready()) << c.cert;
    EXPECT_TRUE(c.server.calls().empty()) << c.cert;
  }
  EXPECT_EQ(log.count("grpc: Dial: new state: READY"), 0) << log.text();
  EXPECT_EQ(log.count("", log::Level::Error), 0) << log.text();
  // Why, once per case, although the connection has been tried again meanwhile.
  for (Case& c : cases) {
    int told = 0;
    for (const auto& l : log.lines()) {
      if (l.msg.starts_with("grpc: Dial: cannot connect: ") &&
          l.msg.find(local(c.port)) != std::string::npos) {
        ++told;
        EXPECT_NE(l.msg.find(c.why), std::string::npos) << l.msg;
      }
    }
    EXPECT_EQ(told, 1) << c.cert << "\n" << log.text();
  }
}

// Close on another thread, so that the test can see it wait.
struct Closing {
  Chan<bool> done{1};
  std::thread t;
  explicit Closing(EventsStream& s)
      : t([this, &s] {
          s.Close();
          done.send(true);
        }) {}
  ~Closing() { t.join(); }
};

TEST(EventsStream, CloseHalfClosesAndAwaitsTheReply) {
  RecordingSink log(log::Level::Warning);
  auto server = makeServer("server-kvositeplex");
  server.setReply(Reply::Gate);
  GRPC rpc;
  ASSERT_FALSE(rpc.Dial(local(server.start()), builtinCaPem()));
  ASSERT_TRUE(waitReady(rpc, true));
  auto stream = rpc.CreateEventsStream(makeDevice());
  stream->SendData(kReadingTime, {1.0f});
  {
    Closing closing(*stream);
    ASSERT_TRUE(server.waitFor(0, 2, true));
    EXPECT_FALSE(closing.done.recvFor(300ms)) << "Close returned before the server answered";
    server.openGate();
    EXPECT_TRUE(closing.done.recvFor(10s));
  }
  EXPECT_FALSE(server.calls()[0].cancelled);
  EXPECT_EQ(log.count("", log::Level::Error), 0) << log.text();
  stream->Close();  // nothing left to close
  EXPECT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(log.count("", log::Level::Error), 0) << log.text();
}

TEST(EventsStream, CloseLogsTheServersError) {
  RecordingSink log(log::Level::Warning);
  auto server = makeServer("server-kvositeplex");
  server.setReply(Reply::Error);
  GRPC rpc;
  ASSERT_FALSE(rpc.Dial(local(server.start()), builtinCaPem()));
  ASSERT_TRUE(waitReady(rpc, true));
  auto stream = rpc.CreateEventsStream(makeDevice());
  stream->Close();
  EXPECT_EQ(log.count("grpc: Close: INTERNAL: storage full", log::Level::Error), 1) << log.text();
  EXPECT_EQ(log.count("", log::Level::Error), 1) << log.text();
}

TEST(EventsStream, CloseGivesUpOnAServerThatNeverReplies) {
  RecordingSink log(log::Level::Warning);
  auto server = makeServer("server-kvositeplex");
  server.setReply(Reply::Never);
  GRPC rpc;
  ASSERT_FALSE(rpc.Dial(local(server.start()), builtinCaPem()));
  ASSERT_TRUE(waitReady(rpc, true));
  auto stream = rpc.CreateEventsStream(makeDevice());
  {
    Closing closing(*stream);
    ASSERT_TRUE(server.waitFor(0, 1, true));
    ASSERT_TRUE(closing.done.recvFor(EventsStream::kCloseReplyLimit + 10s));
  }
  EXPECT_EQ(log.count("grpc: Close: no reply from the server within 5s", log::Level::Error), 1) << log.text();
  // The cancellation reaches the server, which lets the call go.
  EXPECT_TRUE(waitFor([&] { return server.calls()[0].cancelled; }, 5s));
}

TEST(EventsStream, WithoutDialNothingHappens) {
  RecordingSink log(log::Level::Trace);
  auto dev = makeDevice();
  const auto before = log.lines().size();  // the model's own info line
  GRPC rpc;
  auto stream = rpc.CreateEventsStream(dev);
  stream->SendData(kReadingTime, {1.0f, 2.0f});
  stream->Close();
  EXPECT_FALSE(rpc.Ready());
  EXPECT_EQ(log.lines().size(), before) << log.text();
}

TEST(EventsStream, TenDevicesAtOneReadingPerSecondLoseNothing) {
  RecordingSink log(log::Level::Warning);
  auto server = makeServer("server-kvositeplex");
  GRPC rpc;
  ASSERT_FALSE(rpc.Dial(local(server.start()), builtinCaPem()));
  ASSERT_TRUE(waitReady(rpc, true));
  constexpr int kDevices = 10, kReadings = 3;
  std::vector<std::thread> loops;
  for (int d = 0; d < kDevices; ++d) {
    loops.emplace_back([&rpc, d] {
      auto stream = rpc.CreateEventsStream(makeDevice(100 + d, "/dev/hidraw" + std::to_string(d)));
      auto tick = std::chrono::steady_clock::now();
      for (int r = 0; r < kReadings; ++r) {
        std::this_thread::sleep_until(tick += 1s);
        stream->SendData(kReadingTime + std::chrono::seconds(r), {float(d), float(r)});
      }
      stream->Close();
    });
  }
  for (auto& t : loops) t.join();

  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kDevices));
  std::vector<bool> seen(kDevices);
  for (const RecordedCall& c : calls) {
    ASSERT_EQ(c.events.size(), static_cast<std::size_t>(1 + kReadings));
    EXPECT_TRUE(c.halfClosed);
    ASSERT_TRUE(c.events[0].has_device());
    const int d = static_cast<int>(c.events[0].device().serial().nb()) - 100;
    ASSERT_TRUE(d >= 0 && d < kDevices);
    seen[d] = true;
    for (int r = 0; r < kReadings; ++r) {
      expectReading(c.events[1 + r], {float(d), float(r)});
      EXPECT_EQ(c.events[1 + r].time_values().time().seconds(), 1632237861 + r);
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kDevices);
  EXPECT_EQ(log.count("", log::Level::Error), 0) << log.text();
}

}  // namespace
}  // namespace tervano::siteplex
