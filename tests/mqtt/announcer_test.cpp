// The announcer against a recording outlet: which retained messages go out for each event, in
// which order, and what it leaves alone (a serial still in use, our own live status, anything
// after shutdown).
#include "exports/mqtt/announcer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/device_records.h"

namespace tervano::mqtt {
namespace {

using namespace std::chrono_literals;

// Records what the announcer sends: "topic payload" for a publish, "subscribe f1 f2" and
// "unsubscribe f1 f2" for the subscriptions.
class Recorder {
 public:
  Announcer::Outlet outlet() {
    return {[this](const std::string& topic, const std::string& payload) { add(topic + " " + payload); },
            [this](const std::vector<std::string>& filters) { add(join("subscribe", filters)); },
            [this](const std::vector<std::string>& filters) { add(join("unsubscribe", filters)); }};
  }
  // Everything recorded since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  static std::string join(std::string line, const std::vector<std::string>& words) {
    for (const auto& w : words) line += " " + w;
    return line;
  }
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

readings::DevicePtr module(uint32_t serial, std::string channel) {
  return testing::testDevice(serial, {{std::move(channel), "V"}});
}

// Strips a config's payload to its topic, or to "<topic> cleared" for an empty one: the payload is
// the discovery test's business.
std::vector<std::string> shortened(std::vector<std::string> lines) {
  for (auto& l : lines) {
    if (!l.starts_with("ha/sensor/")) continue;
    const auto blank = l.find(' ');
    l = l.substr(0, blank) + (blank + 1 == l.size() ? " cleared" : "");
  }
  return lines;
}

TEST(Announcer, RetainedMessagesPerEvent) {
  Recorder rec;
  Announcer a(rec.outlet(), "tervano/t", "ha");
  using L = std::vector<std::string>;

  // Notices from the network thread are handled in order before a later request from a loop, so
  // each step's waiting call also flushes the notices before it.
  a.Started();
  a.Announce(module(4711, "U"));
  EXPECT_EQ(shortened(rec.take()),
            (L{"tervano/t/status online", "subscribe tervano/t/+/status ha/status",
               "/kvo/4711 {\"Serial\":4711}", "ha/sensor/tervano_4711/U-V/config",
               "tervano/t/4711/status online", "subscribe ha/sensor/tervano_4711/+/config"}));

  // A second device with the same serial, then one of the two leaves: it is still present.
  a.Announce(module(4711, "U"));
  a.Gone(4711);
  EXPECT_EQ(shortened(rec.take()),
            (L{"/kvo/4711 {\"Serial\":4711}", "ha/sensor/tervano_4711/U-V/config",
               "tervano/t/4711/status online", "subscribe ha/sensor/tervano_4711/+/config"}));

  // A stale "online" kept from an earlier run is corrected; one for a present module, our own
  // live echo and other payloads are not. The server's birth brings the configs again.
  a.OnMessage("tervano/t/4711/status", "online", true);
  a.OnMessage("tervano/t/99/status", "online", true);
  a.OnMessage("tervano/t/98/status", "online", false);
  a.OnMessage("tervano/t/97/status", "offline", true);
  a.OnMessage("ha/status", "offline", false);
  a.Gone(12345);  // unknown: nothing, but waits for the notices before it
  EXPECT_EQ(rec.take(), L{"tervano/t/99/status offline"});
  a.OnMessage("ha/status", "online", false);
  a.Gone(4711);
  EXPECT_EQ(shortened(rec.take()), (L{"ha/sensor/tervano_4711/U-V/config", "tervano/t/4711/status offline"}));

  // A reconnect sends everything of the modules present, and nothing of the one gone.
  a.Announce(module(5, "I"));
  rec.take();
  a.Connected();
  a.Gone(12345);
  EXPECT_EQ(shortened(rec.take()),
            (L{"tervano/t/status online", "subscribe tervano/t/+/status ha/status", "/kvo/5 {\"Serial\":5}",
               "ha/sensor/tervano_5/I-V/config", "tervano/t/5/status online",
               "subscribe ha/sensor/tervano_5/+/config"}));

  a.Shutdown(5s);
  EXPECT_EQ(rec.take(), (L{"unsubscribe tervano/t/+/status ha/status", "tervano/t/5/status offline",
                           "tervano/t/status offline"}));
  a.Announce(module(6, "X"));
  a.Connected();
  a.Gone(5);
  a.Shutdown(5s);
  EXPECT_EQ(rec.take(), L{});
}

// The configs the broker keeps for a present module that are not current go: those the
// subscription brings back retained (earlier runs, earlier versions' "ch<N>"), and those of the
// module's previous layout in this run. What is current, live, already empty, or of a module that
// is not here stays.
TEST(Announcer, ClearsConfigsThatAreNotCurrent) {
  Recorder rec;
  Announcer a(rec.outlet(), "tervano/t", "ha");
  using L = std::vector<std::string>;
  const std::string degC =
      "\xc2\xb0"
      "C";
  a.Started();
  a.Announce(testing::testDevice(4711, {{"T", degC}, {"H", "%"}}));
  rec.take();

  a.OnMessage("ha/sensor/tervano_4711/ch1/config", "{\"name\":\"T\"}", true);        // an earlier version's
  a.OnMessage("ha/sensor/tervano_4711/P-hPa/config", "{\"name\":\"P\"}", true);      // an earlier layout's
  a.OnMessage("ha/sensor/tervano_4711/T-_c2_b0C/config", "{\"name\":\"T\"}", true);  // current
  a.OnMessage("ha/sensor/tervano_4711/ch2/config", "{\"name\":\"H\"}", false);       // live, not kept
  a.OnMessage("ha/sensor/tervano_4711/ch3/config", "", true);                        // cleared already
  a.OnMessage("ha/sensor/tervano_99/ch1/config", "{\"name\":\"X\"}", true);          // not present here
  a.OnMessage("ha/sensor/tervano_4711/a/b/config", "{}", true);                      // not a config topic
  a.OnMessage("other/sensor/tervano_4711/ch1/config", "{}", true);                   // another prefix
  a.Gone(12345);  // waits for the notices before it
  EXPECT_EQ(shortened(rec.take()),
            (L{"ha/sensor/tervano_4711/ch1/config cleared", "ha/sensor/tervano_4711/P-hPa/config cleared"}));

  // The module comes with another layout: the channel that is gone goes at once.
  a.Announce(testing::testDevice(4711, {{"T", degC}, {"P", "hPa"}}));
  EXPECT_EQ(shortened(rec.take()),
            (L{"/kvo/4711 {\"Serial\":4711}", "ha/sensor/tervano_4711/T-_c2_b0C/config",
               "ha/sensor/tervano_4711/P-hPa/config", "ha/sensor/tervano_4711/H-_25/config cleared",
               "tervano/t/4711/status online", "subscribe ha/sensor/tervano_4711/+/config"}));

  // Once it is gone, its entities stay (unavailable) whatever the broker sends.
  a.Gone(4711);
  a.Gone(4711);
  rec.take();
  a.OnMessage("ha/sensor/tervano_4711/ch1/config", "{}", true);
  a.Gone(12345);
  EXPECT_EQ(rec.take(), L{});
}

// Without a discovery prefix: no configs and no birth subscription.
TEST(Announcer, WithoutDiscovery) {
  Recorder rec;
  Announcer a(rec.outlet(), "tervano/t", "");
  a.Started();
  a.Announce(module(7, "U"));
  a.OnMessage("homeassistant/status", "online", false);
  a.Gone(7);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"tervano/t/status online", "subscribe tervano/t/+/status",
                                                  "/kvo/7 {\"Serial\":7}", "tervano/t/7/status online",
                                                  "tervano/t/7/status offline"}));
}

}  // namespace
}  // namespace tervano::mqtt
