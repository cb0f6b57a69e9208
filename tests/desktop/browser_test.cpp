// openBrowser against stand-in openers: real child processes found through PATH.
#include "desktop/browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tervano::desktop {
namespace {

namespace fs = std::filesystem;
using testing::waitFor;
using namespace std::chrono_literals;

// Generous: the tests share the machine with parallel builds; a passing test never waits this long.
constexpr auto kDeadline = 15s;

// {pid: state letter} of this process's children, zombies included.
std::map<int, char> children() {
  std::map<int, char> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == self) found[std::stoi(name)] = state;
  }
  return found;
}

std::string describe(const std::map<int, char>& procs) {
  std::string s;
  for (auto [pid, state] : procs) s += std::to_string(pid) + ":" + state + " ";
  return s;
}

using testing::readFile;

// A directory whose bin/ holds the stand-in "xdg-open" and is the whole PATH for one test.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    fs::create_directory(dir_ / "bin");
    savedPath_ = std::getenv("PATH");
    // Only the stand-in: the machine's own xdg-open must not be found.
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }

  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  // The stand-in (opener_stub) records its arguments and signal state, then exits with `status`.
  void installOpener(int status) {
    fs::create_symlink(TERVANO_OPENER_STUB, dir_ / "bin" / "xdg-open");
    ::setenv("OPENER_STUB_DIR", dir_.c_str(), 1);
    ::setenv("OPENER_STUB_STATUS", std::to_string(status).c_str(), 1);
  }

  std::vector<std::string> openedRecords() {
    std::vector<std::string> records;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename();
      if (name.starts_with("opened-") && !name.ends_with(".tmp")) records.push_back(readFile(e.path()));
    }
    return records;
  }

  testing::TempDir tmp_{"browser-test"};
  const fs::path dir_ = tmp_.path();
  std::string savedPath_;
};

// The signal-state bit of `sig` in a /proc status mask line ("SigBlk:\t0000000000000002").
bool maskHas(const std::string& record, const std::string& field, int sig) {
  const auto at = record.find(field + ":");
  if (at == std::string::npos) return true;
  const auto mask = std::stoull(record.substr(at + field.size() + 1), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

TEST_F(BrowserTest, StartsTheOpenerWithThePageAddressAndAPlainSignalState) {
  installOpener(0);
  // As in the program: SIGINT blocked in every thread, SIGPIPE possibly ignored by a library.
  sigset_t intr, saved;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &intr, &saved), 0);
  const auto savedPipe = ::signal(SIGPIPE, SIG_IGN);

  openBrowser("localhost:12345");

  ::signal(SIGPIPE, savedPipe);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(waitFor([&] { return openedRecords().size() == 1; }, kDeadline));
  const std::string record = openedRecords().front();
  EXPECT_TRUE(record.starts_with("argc=1 argv=http://localhost:12345\n")) << record;
  EXPECT_FALSE(maskHas(record, "SigBlk", SIGINT)) << record;
  EXPECT_FALSE(maskHas(record, "SigIgn", SIGPIPE)) << record;
}

TEST_F(BrowserTest, ReapsEveryOpenerSoNoZombieStays) {
  installOpener(0);
  constexpr int kClicks = 5;
  for (int i = 0; i < kClicks; ++i) openBrowser("localhost:8787");
  ASSERT_TRUE(waitFor([&] { return openedRecords().size() == kClicks; }, kDeadline));
  EXPECT_TRUE(waitFor([] { return children().empty(); }, kDeadline))
      << "children left: " << describe(children());
}

TEST_F(BrowserTest, AnOpenerThatCannotRunLogsThePageAddress) {
  struct Case {
    const char* name;
    int openerStatus;  // -1: no opener on PATH
    const char* expected;
  };
  const Case cases[] = {
      {"not installed", -1, "cannot start xdg-open"},
      {"no browser on this machine", 3, "xdg-open ended with status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "bin" / "xdg-open");
    if (c.openerStatus >= 0) installOpener(c.openerStatus);
    testing::RecordingSink logs(log::Level::Warning);

    openBrowser("localhost:8799");

    ASSERT_TRUE(waitFor([&] { return !logs.lines().empty(); }, kDeadline));
    const auto lines = logs.lines();
    EXPECT_EQ(lines[0].level, log::Level::Warning);
    EXPECT_NE(lines[0].msg.find(c.expected), std::string::npos) << lines[0].msg;
    EXPECT_NE(lines[0].msg.find("open the page at http://localhost:8799"), std::string::npos) << lines[0].msg;
    EXPECT_TRUE(waitFor([] { return children().empty(); }, kDeadline))
        << "children left: " << describe(children());
  }
}

}  // namespace
}  // namespace tervano::desktop
