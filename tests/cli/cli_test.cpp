// Runs the real program and checks its standard output, standard error and exit status exactly.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/build_info.h"
#include "support/listening_socket.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

// The program opens the page in the browser and shows a tray icon; neither belongs in these runs.
// A stand-in xdg-open that only notes its argument in "opened" goes first on PATH, and without a
// display there is no tray.
std::string openedFile;

class QuietDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/tervano-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string opener = std::string(dir) + "/xdg-open";
    openedFile = std::string(dir) + "/opened";
    FILE* f = std::fopen(opener.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/opened\"\n", f);
    std::fclose(f);
    ::chmod(opener.c_str(), 0755);
    ::setenv("PATH", (std::string(dir) + ":" + std::getenv("PATH")).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
};
const auto* const quietDesktop = ::testing::AddGlobalTestEnvironment(new QuietDesktop);

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;  // only guards against a hung child

struct Outcome {
  std::string out, err;
  int status = -1;  // the exit status; 128 + n when ended by signal n
};

std::string usage(const std::string& name) {
  return "Usage of " + name + ":\n" +
         "      --alarm rule         Alarm when rule holds: [SERIAL/]CHANNEL>LIMIT or "
         "<LIMIT[,hysteresis=H][,for=30s][,repeat=5m]; repeatable\n"
         "      --broker string      The broker URI. ex: tcp://DOMAIN:1883 (default "
         "\"tcp://localhost:1883\")\n"
         "      --broker-ca file     Trust the CA certificates in file (PEM) for a TLS broker instead of the "
         "system's\n"
         "      --metrics address    Serve metrics for Prometheus at address (HOST:PORT)\n"
         "      --mqtt               Publish value to mqtt broker\n"
         "      --mqtt-discovery     Announce channels for home automation (=PREFIX, default prefix "
         "\"homeassistant\")\n"
         "      --no-browser         Do not start the webbrowser\n"
         "      --on-alarm command   Run command (no shell) when an alarm fires, repeats or clears; it reads "
         "TERVANO_* variables\n"
         "      --record dir         Record every reading to CSV files in dir\n"
         "      --siteplex address   Publish value to a KVOSiteplex instance at address\n"
         "  -v, --verbose count      Increase verbosity\n"
         "      --version            Print version and exit\n";
}

// True once the process holds a listening TCP socket, its web server's: start-up is as good as
// done, and an interrupt from now on finds a program that has logged its start-up lines.
bool listens(pid_t pid) {
  std::set<std::string> sockets;  // "socket:[inode]" of its descriptors
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fdDir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char target[64];
      const ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 0) sockets.insert(std::string(target, static_cast<std::size_t>(n)));
    }
    ::closedir(d);
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[10];
      for (auto& x : f) fields >> x;
      // f[3] is the state (0A: listening), f[9] the socket's inode.
      if (f[3] == "0A" && sockets.count("socket:[" + f[9] + "]")) return true;
    }
  }
  return false;
}

class Child {
 public:
  // Starts the program (`binary`, the real one by default) with the given argv[0]; stdout goes to
  // `outFd` when given (a terminal).
  Child(const std::string& argv0, const std::vector<std::string>& args, int outFd = -1,
        const char* binary = TERVANO_BINARY) {
    int out[2] = {-1, -1}, err[2];
    if (outFd < 0) {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      outFd = out[1];
    }
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, intr;
    sigemptyset(&none);
    sigemptyset(&intr);
    sigaddset(&intr, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &intr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, binary, &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (out[1] >= 0) ::close(out[1]);
    ::close(err[1]);
    outRead_ = out[0];
    errRead_ = err[0];
  }

  // Waits until the program serves its page, then interrupts it.
  void interrupt() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!listens(pid_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never listened";
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(::kill(pid_, SIGINT), 0);
  }

  // Collects both streams to their end and the exit status.
  Outcome finish() {
    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while ((outRead_ >= 0 || errRead_ >= 0) && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{outRead_, POLLIN, 0}, {errRead_, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      drain(p[0], outRead_, o.out);
      drain(p[1], errRead_, o.err);
    }
    int ws = 0;
    if (outRead_ >= 0 || errRead_ >= 0) {
      ADD_FAILURE() << "the program did not end";
      ::kill(pid_, SIGKILL);
    }
    ::waitpid(pid_, &ws, 0);
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return o;
  }

  ~Child() {
    if (outRead_ >= 0) ::close(outRead_);
    if (errRead_ >= 0) ::close(errRead_);
  }

 private:
  static void drain(const pollfd& p, int& fd, std::string& to) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      to.append(buf, n);
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int outRead_ = -1, errRead_ = -1;

 public:
  pid_t pid() const { return pid_; }
};

Outcome run(const std::vector<std::string>& args, const std::string& argv0 = "tervano") {
  return Child(argv0, args).finish();
}

// Runs a program that keeps serving until interrupted.
Outcome runAndInterrupt(const std::vector<std::string>& args) {
  Child child("tervano", args);
  child.interrupt();
  return child.finish();
}

std::string describe(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

TEST(CommandLine, ErrorsGoToBothStreamsWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"--version", "--nope"}, "unknown flag: --nope"},
      {{"ignored", "--nope"}, "unknown flag: --nope"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"-xv"}, "unknown shorthand flag: 'x' in -xv"},
      {{"-v="}, "unknown shorthand flag: '=' in -="},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--broker"}, "flag needs an argument: --broker"},
      {{"--mqtt", "--siteplex"}, "flag needs an argument: --siteplex"},
      {{"--simulate"}, "flag needs an argument: --simulate"},
      {{"--broker-ca"}, "flag needs an argument: --broker-ca"},
      {{"--mqtt-discovery="}, R"(invalid argument "" for "--mqtt-discovery" flag: empty value)"},
      {{"--record", ""}, R"(invalid argument "" for "--record" flag: empty value)"},
      {{"--record="}, R"(invalid argument "" for "--record" flag: empty value)"},
      {{"--verbose=abc"},
       R"(invalid argument "abc" for "-v, --verbose" flag: parsing "abc": invalid syntax)"},
      {{"-v=0x"}, R"(invalid argument "0x" for "-v, --verbose" flag: parsing "0x": invalid syntax)"},
      {{"-v=08"}, R"(invalid argument "08" for "-v, --verbose" flag: parsing "08": invalid syntax)"},
      {{"--verbose="}, R"(invalid argument "" for "-v, --verbose" flag: parsing "": invalid syntax)"},
      {{"--verbose=9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "-v, --verbose" flag: parsing "9223372036854775808": value out of range)"},
      {{"--mqtt=maybe"}, R"(invalid argument "maybe" for "--mqtt" flag: parsing "maybe": invalid syntax)"},
      {{"--dev=2"}, R"(invalid argument "2" for "--dev" flag: parsing "2": invalid syntax)"},
      // A rule or command that cannot work ends the start, naming it and what is wrong.
      {{"--alarm"}, "flag needs an argument: --alarm"},
      {{"--alarm", "Temperature>>30"},
       R"(invalid argument "Temperature>>30" for "--alarm" flag: the limit ">30" is no number)"},
      {{"--alarm=T>30,for=5"},
       R"(invalid argument "T>30,for=5" for "--alarm" flag: for=5: a duration is digits with a unit: 30s, 5m, 1h, )"
       R"(1h30m, 250ms)"},
      {{"--alarm", "T>1", "--alarm", "T"},
       R"(invalid argument "T" for "--alarm" flag: no comparison: CHANNEL>LIMIT or CHANNEL<LIMIT expected)"},
      {{"--alarm", "\"T\n>1"},
       R"(invalid argument "\"T\n>1" for "--alarm" flag: the quoted channel name is not closed)"},
      {{"--on-alarm"}, "flag needs an argument: --on-alarm"},
      {{"--on-alarm", "run 'x"},
       R"(invalid argument "run 'x" for "--on-alarm" flag: the quote ' at byte 5 is not closed)"},
      {{"--on-alarm="}, R"(invalid argument "" for "--on-alarm" flag: no command)"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2) << describe(c.args);
    EXPECT_EQ(o.err, c.message + "\n" + usage("tervano")) << describe(c.args);
    EXPECT_EQ(o.out, c.message + "\n") << describe(c.args);
  }
}

TEST(CommandLine, HelpRequest) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--help"}, {"-vh"}, {"--help", "--nope"}, {"x", "--help=1"}};
  for (const auto& args : cases) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 2) << describe(args);
    EXPECT_EQ(o.err, usage("tervano")) << describe(args);
    EXPECT_EQ(o.out, "help requested\n") << describe(args);
  }
}

TEST(CommandLine, ProgramNameFromArgvZero) {
  const struct {
    std::string argv0, name;
  } cases[] = {
      {"/usr/bin/tervano", "tervano"},
      {"tervano", "tervano"},
      {"./build/tervano-dev", "tervano-dev"},
      {"some/dir/", ""},
  };
  const std::regex built(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  ASSERT_TRUE(std::regex_match(std::string(tervano::app::buildTime), built)) << tervano::app::buildTime;
  for (const auto& c : cases) {
    const Outcome help = run({"--help"}, c.argv0);
    EXPECT_EQ(help.err, usage(c.name)) << c.argv0;

    const Outcome version = run({"--version"}, c.argv0);
    EXPECT_EQ(version.status, 0) << c.argv0;
    EXPECT_EQ(version.err, "") << c.argv0;
    EXPECT_EQ(version.out, c.name + ": v0.5 (WebUi: v2.1)\n" + std::string(tervano::app::copyrightLine) +
                               "\nBuilt at " + std::string(tervano::app::buildTime) + "\n")
        << c.argv0;
  }
}

TEST(CommandLine, VersionRunsNothingElse) {
  // Standard output is a pipe here, so the text only arrives if the exit path flushes it.
  const Outcome o = run({"--mqtt", "--broker", "tcp://127.0.0.1:1", "-vv", "--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.rfind("tervano: v0.5 (WebUi: v2.1)\n", 0), 0u) << o.out;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3) << o.out;
}

// The web server logs "try localhost:%d" at debug level before it listens, so its presence shows
// the level.
TEST(Running, VerbosityAndAcceptedOptionsThenInterrupt) {
  const std::string tryLine =
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=debug msg="try localhost:\d+" file="web_server\.cpp:\d{3}:   serve:"
)re";
  const struct {
    std::vector<std::string> args;
    bool debug;
  } cases[] = {
      {{}, false},
      {{"-v"}, false},
      {{"-v=1"}, false},
      {{"-vv"}, true},
      {{"-v", "-v"}, true},
      {{"--verbose", "--verbose"}, true},
      {{"--verbose=2"}, true},
      {{"-v=0x2"}, true},
      {{"--verbose=0b10"}, true},
      {{"--verbose=0o2"}, true},
      {{"-v=02"}, true},
      {{"-vvv"}, true},
      {{"-vv", "--verbose=0"}, false},
      {{"--verbose=-5"}, false},
      {{"--broker", "-vv"}, false},         // a text option takes the next argument whatever it looks like
      {{"--mqtt-discovery", "-vv"}, true},  // but one that may stand alone never does
      {{"-vv", "--", "--nope", "-h"}, true},
      {{"serve", "-vv", "more"}, true},
      {{"--mqtt=false"}, false},
      {{"--mqtt=0", "--no-browser=true"}, false},
      {{"--dev"}, false},
      {{"--simulate", "3"}, false},
      {{"--simulate=2"}, false},
      {{"--broker=tcp://127.0.0.1:1", "--siteplex", "127.0.0.1:1"}, false},
      {{"--siteplex=[::1]:1"}, false},
      {{"--alarm", "Temperature>30,hysteresis=0.5", "--alarm=4711/\"a, b\"<1,for=1h30m", "--on-alarm",
        "logger -t x"},
       false},
      {{"-"}, false},
  };
  for (const auto& c : cases) {
    const Outcome o = runAndInterrupt(c.args);
    EXPECT_EQ(o.status, 0) << describe(c.args);
    EXPECT_EQ(o.err, "") << describe(c.args);
    if (c.debug) {
      EXPECT_TRUE(std::regex_search(o.out, std::regex(tryLine))) << describe(c.args) << "\n" << o.out;
    } else {
      EXPECT_EQ(o.out.find("level=debug"), std::string::npos) << describe(c.args) << "\n" << o.out;
    }
  }
}

TEST(Running, TerminalGetsTheColouredLayout) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t;
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  std::string out;
  {
    Child child("tervano", {"-vv"}, slave);
    child.interrupt();
    const Outcome o = child.finish();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
  }
  ::close(slave);
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, n);  // EIO once drained
  ::close(master);
  // The message is padded to 44 columns: "try localhost:" and a port of 4 or 5 digits.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\x1b\\[37mDEBU\x1b\\[0m\\[\\d{4}\\]web_server\\.cpp:\\d{3}:   serve: "
                      "try localhost:(\\d{4} {26}|\\d{5} {25}) \n")))
      << out;
}

TEST(CommandLine, BadSiteplexAddressEndsTheStartWithStatusTwo) {
  const struct {
    std::string value, why;
  } cases[] = {
      {"127.0.0.1:99999", "the port must be a number from 1 to 65535"},
      {"http://siteplex:443", "HOST:PORT expected, without scheme or path"},
  };
  for (const auto& c : cases) {
    const Outcome o = run({"-vv", "--siteplex", c.value});
    EXPECT_EQ(o.status, 2) << c.value;
    EXPECT_EQ(o.err, "invalid --siteplex address \"" + c.value + "\": " + c.why + "\n");
    EXPECT_EQ(o.out, "") << c.value << ": nothing started, nothing logged";
  }
}

using tervano::testing::readFile;

using tervano::testing::ListeningSocket;

// A broker that takes the connection and never answers keeps the MQTT connect waiting for up to a
// minute; a shutdown signal meanwhile ends the program at once, before any page, browser or tray.
// (The deadline of finish() is shorter than the connect time-out, so a signal left waiting fails.)
TEST(Running, ShutdownSignalsDuringTheBrokerConnectEndTheProgramAtOnce) {
  ListeningSocket silentBroker;
  ASSERT_TRUE(silentBroker.ok());
  const std::string openedBefore = readFile(openedFile);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Child child("tervano",
                {"-vv", "--mqtt", "--broker=tcp://127.0.0.1:" + std::to_string(silentBroker.port())});
    const int connection = silentBroker.accept(kDeadline);
    ASSERT_GE(connection, 0) << "signal " << sig << ": the program never connected";
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    const Outcome o = child.finish();
    ::close(connection);
    EXPECT_EQ(o.status, 0) << "signal " << sig;
    EXPECT_EQ(o.err, "") << "signal " << sig;
    EXPECT_EQ(o.out, "") << "signal " << sig << ": start-up went on";
  }
  EXPECT_EQ(readFile(openedFile), openedBefore) << "a browser was opened";
}

// Every port of the range is taken (in a build whose bind always finds the address in use): a
// failure of its own, said on standard error, after every port was tried.
TEST(Running, NoFreePortIsAFailureSaidOnStandardError) {
  const Outcome o = Child("tervano", {"--no-browser"}, -1, TERVANO_EVERY_PORT_TAKEN_BINARY).finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "no free port on localhost from 8787 to 55400\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
