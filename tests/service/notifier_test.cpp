/*
 * Runs the notifier against a real datagram socket that plays the service manager. A notifier
 * comes either from an explicit address, where a bad one gives an error, or from the environment,
 * where it gives null. Send then delivers one datagram per call or returns the reason it could
 * not. The environment test changes variables of the whole process, and FromEnvironment itself
 * removes them again.
 */
#include "service/notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "notify_socket.h"

namespace tervano::service {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;

TEST(Notifier, SendsEachStateAsOneDatagramToAPathOrAnAbstractName) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    NotifySocket manager(abstract);
    ASSERT_TRUE(manager.ok());
    auto n = Notifier::Create(manager.address(), std::nullopt);
    ASSERT_TRUE(n) << n.error().msg;
    EXPECT_FALSE((*n)->Send("READY=1\nSTATUS=serving"));
    EXPECT_FALSE((*n)->Send("WATCHDOG=1"));
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=serving");
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    // Two sends must give exactly two datagrams. The wait is short because nothing should come;
    // the default would hold up each pass for ten seconds.
    EXPECT_EQ(manager.next(50ms), std::nullopt);
  }
}

TEST(Notifier, RefusesAddressesThatAreNoSocketAddress) {
  // The last one is an absolute path of 201 characters, more than the 108 bytes Linux has for a
  // socket path.
  for (const std::string& address :
       {std::string("relative/notify"), std::string(""), "/" + std::string(200, 'x')}) {
    SCOPED_TRACE(address);
    auto n = Notifier::Create(address, std::nullopt);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().msg.find("notify socket"), std::string::npos) << n.error().msg;
  }
}

TEST(Notifier, ASendToAManagerThatIsGoneFailsWithTheReason) {
  std::string address;
  {
    // Closed at the end of this block, before the notifier exists. Create still succeeds, so a
    // missing manager shows only when something is sent.
    NotifySocket manager;
    address = manager.address();
  }
  auto n = Notifier::Create(address, std::nullopt);
  ASSERT_TRUE(n);
  const auto err = (*n)->Send("READY=1");
  ASSERT_TRUE(err);
  EXPECT_NE(err->msg.find(address), std::string::npos) << err->msg;
}

// Sets or (nullptr) removes an environment variable for the length of a test.
void setVariable(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(Notifier, TakesItsSettingsFromTheEnvironmentAndClearsThem) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* socket;
    const char* usec;
    const char* pid;
    bool notifier;
    std::optional<std::chrono::microseconds> watchdog;
  };
  // The cases keep pointers into path, self and other, so these strings must outlive the table and
  // stay unchanged.
  const std::string path = manager.address();
  const Case cases[] = {
      {nullptr, "2000000", nullptr, false, std::nullopt},            // not under a manager
      {"", nullptr, nullptr, false, std::nullopt},                   // empty: the same
      {path.c_str(), nullptr, nullptr, true, std::nullopt},          // no watchdog
      {path.c_str(), "2000000", nullptr, true, 2s},                  // watchdog, for whoever reads it
      {path.c_str(), "2000000", self.c_str(), true, 2s},             // watchdog for this process
      {path.c_str(), "2000000", other.c_str(), true, std::nullopt},  // for another process
      {path.c_str(), "0", nullptr, true, std::nullopt},              // no positive interval
      {path.c_str(), "2s", nullptr, true, std::nullopt},             // not a number
      {"relative", "2000000", nullptr, false, std::nullopt},         // unusable address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? c.socket : "(unset)") + " " + (c.usec ? c.usec : "") + " " +
                 (c.pid ? c.pid : ""));
    // Each case sets or removes all three variables, so none depends on the one before.
    setVariable("NOTIFY_SOCKET", c.socket);
    setVariable("WATCHDOG_USEC", c.usec);
    setVariable("WATCHDOG_PID", c.pid);
    // The watchdog value is in microseconds: 2000000 gives 2 s. The variables must be gone
    // afterwards even where no notifier results, as with the relative address.
    const auto n = Notifier::FromEnvironment();
    EXPECT_EQ(n != nullptr, c.notifier);
    if (n) {
      EXPECT_EQ(n->WatchdogInterval(), c.watchdog);
    }
    // Nothing the program starts afterwards may speak for it.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  }
}

}  // namespace
}  // namespace tervano::service
