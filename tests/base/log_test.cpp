#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/log_sink.h"
#include "base/output_queue.h"
#include "support/descriptor_sink.h"
#include "support/time_zone.h"

// Logging calls at known places; defined at the end of this file under a #line directive.
void Dial();
struct DeviceLoop {
  void deviceHandler();
};
void fromLambda();

namespace tervano::log {
namespace {

using namespace std::chrono_literals;

std::string readAvailable(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, n);
  }
}

// Reads from a terminal master until `lines` line ends have arrived (or 10 s pass).
std::string readLines(int fd, int lines) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::count(out.begin(), out.end(), '\n') < lines && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

// Lines go into a pipe, which is no terminal: the key=value layout.
class KeyValueLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    sink_.emplace(fds_[1]);
    setLevel(Level::Trace);
  }
  void TearDown() override {
    sink_.reset();
    setLevel(Level::Warning);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string output() { return readAvailable(fds_[0]); }
  // Everything after the time pair, which depends on the clock.
  std::string afterTime() {
    const std::string s = output();
    const auto at = s.find(" level=");
    return at == std::string::npos ? "no level pair in: " + s : s.substr(at);
  }

  int fds_[2] = {-1, -1};
  std::optional<testing::DescriptorSink> sink_;
};

using testing::ScopedTimeZone;

TEST_F(KeyValueLog, TimeIsLocalRfc3339WithZoneOffset) {
  const struct {
    const char* tz;
    const char* zone;
    long offsetSeconds;
  } cases[] = {
      {"UTC0", "Z", 0},
      {"XST-05:30", "+05:30", 5 * 3600 + 30 * 60},
      {"YST+03", "-03:00", -3 * 3600},
  };
  const std::regex line(
      R"re(time="(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|[+-]\d\d:\d\d)" level=warning msg=hello file="x\.cpp:001:       f:"
)re");
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.tz);
    const std::time_t before = std::time(nullptr);
    write(Level::Warning, "x.cpp", 1, "f", "hello");
    const std::time_t after = std::time(nullptr);
    const std::string s = output();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, line)) << c.tz << ": " << s;
    EXPECT_EQ(m[7], c.zone);
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const std::time_t shown = ::timegm(&tm) - c.offsetSeconds;
    EXPECT_GE(shown, before) << s;
    EXPECT_LE(shown, after) << s;
  }
}

TEST_F(KeyValueLog, ValuesAreBareOrQuoted) {
  const struct {
    std::string_view msg;
    std::string_view want;  // the msg pair with its leading blank; empty when it is left out
  } cases[] = {
      {"wait", " msg=wait"},
      {"", ""},
      {"a-b.c/d@e^f_g+h09XZ", " msg=a-b.c/d@e^f_g+h09XZ"},
      {"two words", R"( msg="two words")"},
      {"k=v", R"( msg="k=v")"},
      {"host:1883", R"( msg="host:1883")"},
      {"50%", R"( msg="50%")"},
      {"a,b", R"( msg="a,b")"},
      {"say \"hi\"", R"( msg="say \"hi\"")"},
      {"back\\slash", R"( msg="back\\slash")"},
      {"line\n", R"( msg="line\n")"},
      {"\a\b\f\r\t\v", R"( msg="\a\b\f\r\t\v")"},
      {"\x01\x7f", R"( msg="\x01\x7f")"},
      {"caf\xc3\xa9", " msg=\"caf\xc3\xa9\""},
      {"\xff", R"( msg="\xff")"},
      {"\xc2\xa0", R"( msg="\u00a0")"},
      {"\xf3\xa0\x80\x81", R"( msg="\U000e0001")"},
  };
  for (const auto& c : cases) {
    write(Level::Info, "x.cpp", 1, "f", c.msg);
    EXPECT_EQ(afterTime(), " level=info" + std::string(c.want) + R"( file="x.cpp:001:       f:")" + "\n")
        << "message: " << c.msg;
  }
}

TEST_F(KeyValueLog, LevelNames) {
  const struct {
    Level level;
    const char* name;
  } cases[] = {
      {Level::Panic, "panic"}, {Level::Fatal, "fatal"}, {Level::Error, "error"}, {Level::Warning, "warning"},
      {Level::Info, "info"},   {Level::Debug, "debug"}, {Level::Trace, "trace"},
  };
  for (const auto& c : cases) {
    write(c.level, "x.cpp", 1, "f", "m");
    EXPECT_EQ(afterTime(), strprintf(" level=%s msg=m file=\"x.cpp:001:       f:\"\n", c.name));
  }
}

TEST_F(KeyValueLog, CallerField) {
  const struct {
    const char* file;
    int line;
    const char* func;
    std::string_view want;
  } cases[] = {
      {"/src/app/main.cpp", 7, "main", "main.cpp:007:    main:"},
      {"poll.cpp", 250, "deviceHandler", "poll.cpp:250:deviceHa:"},
      {"grpc.cpp", 72, "Dial", "grpc.cpp:072:    Dial:"},
      {"big.cpp", 1234, "exactly8", "big.cpp:1234:exactly8:"},
      {"dir/sub/", 5, "f", "sub:005:       f:"},
      {"", 5, "f", ".:005:       f:"},
      {nullptr, 5, nullptr, ".:005:        :"},
  };
  for (const auto& c : cases) {
    write(Level::Info, c.file, c.line, c.func, "m");
    EXPECT_EQ(afterTime(), " level=info msg=m file=" + quote(c.want) + "\n") << (c.file ? c.file : "(null)");
  }
}

TEST_F(KeyValueLog, MacrosReportTheirCallSite) {
  setLevel(Level::Info);
  Dial();
  EXPECT_EQ(afterTime(), R"( level=info msg=dial file="caller_site.cpp:007:    Dial:")"
                         "\n");
  DeviceLoop().deviceHandler();
  EXPECT_EQ(afterTime(), R"( level=warning msg="handled 3" file="caller_site.cpp:008:deviceHa:")"
                         "\n");
  fromLambda();  // an unnamed function reports the name the compiler gave it
  EXPECT_EQ(afterTime(), R"( level=error msg=lambda file="caller_site.cpp:010:operator:")"
                         "\n");
}

TEST_F(KeyValueLog, LevelFiltersLinesAndSkipsFormatting) {
  int formatted = 0;
  const auto arg = [&] { return ++formatted; };
  setLevel(Level::Info);
  LOG_DEBUG("debug %d", arg());
  LOG_TRACE("trace %d", arg());
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(output(), "");
  LOG_INFO("info %d", arg());
  LOG_WARNING("warn %d", arg());
  LOG_ERROR("error %d", arg());
  EXPECT_EQ(formatted, 3);
  const std::string s = output();
  EXPECT_NE(s.find(R"(level=info msg="info 1")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(level=warning msg="warn 2")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(level=error msg="error 3")"), std::string::npos) << s;

  for (int logger = 0; logger <= 6; ++logger) {
    setLevel(static_cast<Level>(logger));
    for (int line = 0; line <= 6; ++line) EXPECT_EQ(enabled(static_cast<Level>(line)), line <= logger);
  }
}

// The seam: while a sink is set it gets every line (as logged, before layout) and nothing else does.
TEST_F(KeyValueLog, ASinkTakesTheLinesInsteadOfTheOutput) {
  struct Kept : Sink {
    void consume(const Record& r) override {
      seen.push_back(strprintf("%d|%.*s|%.*s", static_cast<int>(r.level), static_cast<int>(r.caller.size()),
                               r.caller.data(), static_cast<int>(r.msg.size()), r.msg.data()));
    }
    std::vector<std::string> seen;
  } sink;
  setSink(&sink);
  setLevel(Level::Info);
  write(Level::Error, "dir/x.cpp", 3, "f", "to the sink\n");
  LOG_DEBUG("below the level");
  setSink(&*sink_);
  write(Level::Info, "x.cpp", 4, "f", "to the pipe");
  EXPECT_EQ(sink.seen, std::vector<std::string>{"2|x.cpp:003:       f:|to the sink\n"});
  EXPECT_EQ(afterTime(), " level=info msg=\"to the pipe\" file=\"x.cpp:004:       f:\"\n");
}

// Without a sink, the program's way: laid out for standard output and queued in front of it.
TEST(LogWithoutSink, LinesGoToStandardOutputsQueue) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  ASSERT_TRUE(standardOutput().flushUntil(std::chrono::steady_clock::now() + 10s));
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  write(Level::Error, "x.cpp", 9, "f", "to standard output");
  const bool flushed = standardOutput().flushUntil(std::chrono::steady_clock::now() + 10s);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  ASSERT_TRUE(flushed);
  const std::string got = readLines(fds[0], 1);
  ::close(fds[0]);
  // The layout was chosen at the first line this process wrote there; the test runs on a pipe or a
  // terminal, so either may show.
  EXPECT_TRUE(got.find("msg=\"to standard output\" file=\"x.cpp:009:       f:\"\n") != std::string::npos ||
              got.find("x.cpp:009:       f: to standard output") != std::string::npos)
      << got;
}

TEST(LogLevel, FromVerbosity) {
  const struct {
    long long count;
    Level want;
  } cases[] = {
      {-3, Level::Warning}, {0, Level::Warning}, {1, Level::Info}, {2, Level::Debug}, {40, Level::Debug}};
  for (const auto& c : cases) EXPECT_EQ(levelFromVerbosity(c.count), c.want) << c.count;
}

TEST_F(KeyValueLog, ManyThreadsNeverInterleaveWithinALine) {
  // Lines longer than the pipe's atomic-write size, so only the logger's lock keeps them whole.
  constexpr int kThreads = 8, kLines = 100;
  const std::string body(6000, 'x');
  std::string collected;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      pollfd p{fds_[0], POLLIN, 0};
      ::poll(&p, 1, 20);
      collected += readAvailable(fds_[0]);
    }
    collected += readAvailable(fds_[0]);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) LOG_INFO("t%d-%d-%s", t, i, body.c_str());
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  // Every line: time="..." level=info msg=t<thread>-<index>-<body> file="<one caller field>"
  std::set<std::pair<int, int>> seen;
  std::string fileField;
  std::size_t start = 0;
  while (start < collected.size()) {
    const auto end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    const std::string_view one(collected.data() + start, end - start);
    start = end + 1;
    int t = -1, i = -1, used = 0;
    const auto msg = one.find(" level=info msg=t");
    ASSERT_TRUE(one.starts_with("time=\"") && msg != std::string_view::npos) << one.substr(0, 200);
    ASSERT_EQ(std::sscanf(one.data() + msg, " level=info msg=t%d-%d-%n", &t, &i, &used), 2)
        << one.substr(0, 200);
    const std::string_view rest = one.substr(msg + used);
    ASSERT_TRUE(rest.starts_with(body + " file=\"")) << "mixed line: " << one.substr(0, 200);
    const std::string_view file = rest.substr(body.size());
    if (fileField.empty()) fileField = file;
    EXPECT_EQ(file, fileField);
    EXPECT_TRUE(seen.emplace(t, i).second);
  }
  EXPECT_TRUE(std::regex_match(fileField, std::regex(R"re( file="log_test\.cpp:\d{3}:operator:")re")))
      << fileField;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(LogFatal, WritesTheLineAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::DescriptorSink toStandardError(STDERR_FILENO);
        LOG_FATAL("no CA %d", 7);
      },
      ::testing::ExitedWithCode(1), R"(level=fatal msg="no CA 7" file="log_test\.cpp:[0-9]{3}:)");
}

// Lines go to a terminal in raw mode, so the bytes arrive exactly as written.
class TerminalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios t;
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
    sink_.emplace(slave_);
    setLevel(Level::Trace);
  }
  void TearDown() override {
    sink_.reset();
    setLevel(Level::Warning);
    ::close(master_);
    ::close(slave_);
  }
  // One line with its elapsed-seconds field checked for four digits and replaced by "[E]".
  std::string line() {
    const std::string s = readLines(master_, 1);
    static const std::regex elapsed("\x1b\\[0m\\[\\d{4}\\]");
    EXPECT_TRUE(std::regex_search(s, elapsed)) << s;
    return std::regex_replace(s, elapsed, "\x1b[0m[E]", std::regex_constants::format_first_only);
  }

  int master_ = -1, slave_ = -1;
  std::optional<testing::DescriptorSink> sink_;
};

TEST_F(TerminalLog, ColouredTagCallerAndPaddedMessage) {
  const struct {
    Level level;
    const char* head;
  } cases[] = {
      {Level::Panic, "\x1b[31mPANI"},   {Level::Fatal, "\x1b[31mFATA"}, {Level::Error, "\x1b[31mERRO"},
      {Level::Warning, "\x1b[33mWARN"}, {Level::Info, "\x1b[36mINFO"},  {Level::Debug, "\x1b[37mDEBU"},
      {Level::Trace, "\x1b[37mTRAC"},
  };
  for (const auto& c : cases) {
    write(c.level, "dir/x.cpp", 7, "f", "hello");
    EXPECT_EQ(line(),
              std::string(c.head) + "\x1b[0m[E]x.cpp:007:       f: hello" + std::string(39, ' ') + " \n");
  }
}

TEST_F(TerminalLog, MessageLineEndsAndWidth) {
  const std::string wide(50, 'w');
  const struct {
    std::string msg, shown;
  } cases[] = {
      {"one\n", "one" + std::string(41, ' ')},                // one line end is dropped
      {"", std::string(44, ' ')},                             // padded even when empty
      {wide, wide},                                           // longer: no padding, never cut
      {"caf\xc3\xa9", "caf\xc3\xa9" + std::string(40, ' ')},  // padded by characters, not bytes
  };
  for (const auto& c : cases) {
    write(Level::Info, "x.cpp", 12, "run", c.msg);
    EXPECT_EQ(line(), "\x1b[36mINFO\x1b[0m[E]x.cpp:012:     run: " + c.shown + " \n");
  }
}

TEST_F(TerminalLog, ElapsedSecondsSinceInit) {
  const auto before = std::chrono::steady_clock::now();
  init();
  std::this_thread::sleep_for(1100ms);
  write(Level::Info, "x.cpp", 1, "f", "later");
  const std::string s = readLines(master_, 1);
  const auto upper =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - before);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s, m, std::regex("\x1b\\[0m\\[(\\d{4})\\]"))) << s;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LE(std::stoi(m[1]), upper.count() + 1);
}

}  // namespace
}  // namespace tervano::log

// Keep these at the end: the #line directive renumbers everything after it.
#line 7 "some/dir/caller_site.cpp"
void Dial() { LOG_INFO("dial"); }
void DeviceLoop::deviceHandler() { LOG_WARNING("handled %d", 3); }
void fromLambda() {
  [] { LOG_ERROR("lambda"); }();
}
