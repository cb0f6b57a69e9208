// The history route over a recording folder (gen_recording makes a realistic one): how soon after
// start the first answers come, the memory the index takes, and the answer times per range, the
// first time after start and warm; then the same questions answered by two other designs, for the
// comparison that chose the index:
//   A  the history as built: per file and minute the byte offset of the rows and a min/max/sum/count
//      summary per channel; buckets from the summaries, single readings read from the file;
//   B  offsets only: every question reads and parses the rows of its range from the files;
//   C  everything in memory: every reading's time and values, parsed once at start.
//
//   bench_history DIR [--rounds 50] [--buckets 1000] [--designs]
//
// Answers go through the real web server on a loopback port (HTTP/1.0, one connection each), the way
// the page asks. "cold" is the first question of its range after a fresh start, with the files
// dropped from the page cache where the kernel allows (posix_fadvise DONTNEED), "warm" are
// questions of the same range at random places afterwards.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "history/answer_json.h"
#include "history/file_index.h"
#include "history/history.h"
#include "history/history_route.h"
#include "web/server/web_server.h"

using namespace tervano;
using namespace tervano::history;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU time of the whole process (the serving threads answer the questions): unlike the wall time,
// it does not grow when other programs share the cores.
double cpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The server with the history route on a free port, serving until it goes.
class Served {
 public:
  explicit Served(std::shared_ptr<History> h) {
    srv_.routes.history = RouteHandler(std::move(h));
    srv_.FirstPort = 20000 + static_cast<int>(::getpid() % 20000);
    srv_.LastPort = srv_.FirstPort + 500;
    thread_ = std::thread([this] { web::serve(srv_, ready_); });
    if (!ready_.recv().value_or(false)) {
      std::fprintf(stderr, "no port\n");
      std::exit(1);
    }
    port_ = std::stoi(srv_.Addr.substr(srv_.Addr.rfind(':') + 1));
  }
  ~Served() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  web::Server srv_;
  Chan<bool> ready_{0};
  std::thread thread_;
  int port_ = 0;
};

struct Reply {
  int status = 0;
  std::string body;
};

Reply get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  Reply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  const std::string req = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (all.size() > 12) r.status = std::atoi(all.c_str() + 9);
  const auto body = all.find("\r\n\r\n");
  if (body != std::string::npos) r.body = all.substr(body + 4);
  return r;
}

std::string question(std::uint32_t serial, int channel, Millis from, Millis to, long buckets) {
  return "/history?serial=" + std::to_string(serial) + "&channel=" + std::to_string(channel) +
         "&from=" + std::to_string(from) + "&to=" + std::to_string(to) +
         "&buckets=" + std::to_string(buckets);
}

// Drops the folder's files from the page cache (clean pages only; no privilege needed).
void dropCache(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  ::closedir(d);
}

struct Stats {
  double p50, p95, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  return {at(0.5), at(0.95), v.back()};
}

struct Range {
  const char* name;
  Millis length;  // 0: everything
};
constexpr Millis kHour = 3'600'000;
const Range kRanges[] = {{"1 h", kHour}, {"24 h", 24 * kHour}, {"30 d", 30 * 24 * kHour}, {"All", 0}};

std::string kindOf(const std::string& body) {
  const auto k = body.find("\"kind\":\"");
  return k == std::string::npos ? "?" : body.substr(k + 8, body.find('"', k + 8) - k - 8);
}
std::size_t pointsOf(const std::string& body) {
  // Every point is an array inside "points"; count the opening brackets after it.
  const auto p = body.find("\"points\":[");
  return p == std::string::npos ? 0
                                : static_cast<std::size_t>(
                                      std::count(body.begin() + static_cast<long>(p) + 10, body.end(), '['));
}

// ---- the designs compared ----

struct FileSet {
  std::map<std::uint32_t, std::vector<std::unique_ptr<FileIndex>>> byModule;
};

FileSet indexAll(const std::string& dir) {
  FileSet set;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d)) {
    const auto name = parseFileName(e->d_name);
    if (!name) continue;
    auto opened = FileIndex::Open(dir + "/" + e->d_name, *name);
    if (opened.index) set.byModule[name->serial].push_back(std::move(opened.index));
  }
  ::closedir(d);
  return set;
}

// B: buckets from the rows of the range, read and parsed for every question.
double askOffsetsOnly(const FileSet& set, std::uint32_t serial, std::size_t channel, const BucketGrid& g) {
  const double start = threadCpuMs();
  std::vector<Summary> buckets(static_cast<std::size_t>(g.count));
  for (const auto& f : set.byModule.at(serial)) {
    if (f->Channels().size() <= channel || !f->HasRows() || f->Last() < g.from || f->First() >= g.to)
      continue;
    const int fd = ::open(f->Path().c_str(), O_RDONLY | O_CLOEXEC);
    f->ReadRows(fd, channel, g.from, g.to, [&](Millis t, float v) {
      if (std::isfinite(v)) buckets[static_cast<std::size_t>(g.bucketOf(t))].add(v);
      return true;
    });
    ::close(fd);
  }
  return threadCpuMs() - start;
}

// C: every reading in memory.
struct InMemory {
  struct Module {
    std::vector<Millis> times;
    std::vector<std::vector<float>> values;  // per channel
  };
  std::map<std::uint32_t, Module> modules;
};

InMemory loadAll(const FileSet& set) {
  InMemory m;
  for (const auto& [serial, files] : set.byModule) {
    auto& mod = m.modules[serial];
    mod.values.resize(4);
    std::vector<std::tuple<Millis, std::vector<float>>> rows;
    for (const auto& f : files) {
      const int fd = ::open(f->Path().c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<std::pair<Millis, std::vector<float>>> fileRows;
      for (std::size_t c = 0; c < std::min<std::size_t>(4, f->Channels().size()); ++c) {
        std::size_t i = 0;
        f->ReadRows(fd, c, f->First(), f->Last() + 1, [&](Millis t, float v) {
          if (c == 0) fileRows.push_back({t, std::vector<float>(4, NAN)});
          fileRows[i++].second[c] = v;
          return true;
        });
      }
      ::close(fd);
      for (auto& r : fileRows) rows.emplace_back(r.first, std::move(r.second));
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (auto& [t, v] : rows) {
      mod.times.push_back(t);
      for (std::size_t c = 0; c < 4; ++c) mod.values[c].push_back(v[c]);
    }
    mod.times.shrink_to_fit();
    for (auto& v : mod.values) v.shrink_to_fit();
  }
  return m;
}

double askInMemory(const InMemory& m, std::uint32_t serial, std::size_t channel, const BucketGrid& g) {
  const double start = threadCpuMs();
  const auto& mod = m.modules.at(serial);
  std::vector<Summary> buckets(static_cast<std::size_t>(g.count));
  auto i = static_cast<std::size_t>(std::lower_bound(mod.times.begin(), mod.times.end(), g.from) -
                                    mod.times.begin());
  for (; i < mod.times.size() && mod.times[i] < g.to; ++i) {
    const float v = mod.values[channel][i];
    if (std::isfinite(v)) buckets[static_cast<std::size_t>(g.bucketOf(mod.times[i]))].add(v);
  }
  return threadCpuMs() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_history DIR [--rounds 50] [--buckets 1000] [--designs]\n");
    return 2;
  }
  const std::string dir = argv[1];
  int rounds = 50;
  long buckets = 1000;
  bool designs = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else if (a == "--buckets" && i + 1 < argc)
      buckets = std::atol(argv[++i]);
    else if (a == "--designs")
      designs = true;
  }
  log::setLevel(std::getenv("BENCH_DEBUG") ? log::Level::Debug : log::Level::Warning);
  std::mt19937 rng(7);

  // ---- start: the page's first questions ----
  dropCache(dir);
  malloc_trim(0);
  const long rss0 = rssKiB();
  const double cpu0 = cpuMs();
  const auto t0 = Clock::now();
  auto h = History::Create({dir});
  auto served = std::make_unique<Served>(h);
  const Reply modules = get(served->port(), "/history/modules");
  const double tModules = msSince(t0);
  // The page opens in Live: every channel's recent past (20 minutes).
  struct Mod {
    std::uint32_t serial;
    int channels;
    Millis first, last;
  };
  std::vector<Mod> mods;
  for (const auto& m : h->Modules())
    mods.push_back({m.serial, static_cast<int>(m.channels.size()), m.first, m.last});
  double tFirstLive = 0;
  std::size_t liveCount = 0;
  for (const auto& m : mods)
    for (int c = 1; c <= m.channels; ++c, ++liveCount) {
      const Reply r = get(served->port(), question(m.serial, c, m.last - 20 * 60'000, m.last + 1, 1200));
      if (r.status != 200) std::fprintf(stderr, "live: status %d\n", r.status);
      if (tFirstLive == 0) tFirstLive = msSince(t0);
    }
  const double tLiveAll = msSince(t0);
  h->WaitIndexed();
  const double tIndexed = msSince(t0), cpuIndexed = cpuMs() - cpu0;
  malloc_trim(0);
  const long rss1 = rssKiB();
  std::printf("folder %s: %zu modules\n", dir.c_str(), mods.size());
  std::printf(
      "start: /history/modules answered after %.0f ms (status %d, %zu bytes); first Live answer %.0f ms, "
      "all %zu Live answers %.0f ms; whole folder indexed %.0f ms (%.0f ms CPU)\n",
      tModules, modules.status, modules.body.size(), tFirstLive, liveCount, tLiveAll, tIndexed, cpuIndexed);
  std::printf("memory: resident +%.1f MB after indexing (index itself %.1f MB)\n",
              static_cast<double>(rss1 - rss0) / 1024, static_cast<double>(h->IndexBytes()) / 1e6);

  Millis first = mods.front().first, last = mods.front().last;
  for (const auto& m : mods) {
    first = std::min(first, m.first);
    last = std::max(last, m.last);
  }
  const auto pick = [&](const Range& r, bool atEnd, std::uint32_t& serial, int& channel, Millis& from,
                        Millis& to) {
    const auto& m = mods[std::uniform_int_distribution<std::size_t>(0, mods.size() - 1)(rng)];
    serial = m.serial;
    channel = std::uniform_int_distribution<int>(1, m.channels)(rng);
    if (r.length == 0) {
      from = first;
      to = last + 1;
      return;
    }
    to =
        atEnd ? last + 1 : std::uniform_int_distribution<Millis>(std::min(first + r.length, last), last)(rng);
    from = to - r.length;
  };

  // ---- warm ----
  std::printf("\nanswer times, %ld buckets, through HTTP (ms):\n", buckets);
  std::printf("%-5s  %-26s  %-18s  %-22s  %s\n", "range", "warm p50 / p95 / max", "CPU p50 / p95",
              "first after start", "kind, points");
  std::map<std::string, std::string> coldText;
  for (const auto& r : kRanges) {
    // First after a fresh start: a new history, nothing indexed, the files out of the page cache.
    served.reset();
    h.reset();
    dropCache(dir);
    h = History::Create({dir});
    served = std::make_unique<Served>(h);
    std::uint32_t serial = 0;
    int channel = 0;
    Millis from = 0, to = 0;
    pick(r, true, serial, channel, from, to);
    auto start = Clock::now();
    Reply cold = get(served->port(), question(serial, channel, from, to, buckets));
    const double tCold = msSince(start);
    h->WaitIndexed();

    std::vector<double> times, cpu;
    std::string kind;
    std::size_t points = 0;
    for (int i = 0; i < rounds; ++i) {
      pick(r, false, serial, channel, from, to);
      start = Clock::now();
      const double c0 = cpuMs();
      const Reply warm = get(served->port(), question(serial, channel, from, to, buckets));
      times.push_back(msSince(start));
      cpu.push_back(cpuMs() - c0);
      if (warm.status != 200) std::fprintf(stderr, "status %d: %s\n", warm.status, warm.body.c_str());
      kind = kindOf(warm.body);
      points = pointsOf(warm.body);
    }
    const Stats s = stats(times), sc = stats(cpu);
    std::printf("%-5s  %6.1f / %6.1f / %6.1f    %6.1f / %6.1f     %8.1f                %s, %zu\n", r.name,
                s.p50, s.p95, s.max, sc.p50, sc.p95, tCold, kind.c_str(), points);
  }

  if (!designs) return 0;
  // ---- the designs compared, in-process (no HTTP, no JSON): the work of one question ----
  served.reset();
  h.reset();
  malloc_trim(0);
  std::printf("\ndesigns compared, in-process, %ld buckets, CPU ms p50 / p95 of %d questions:\n", buckets,
              rounds);
  const long rssB0 = rssKiB();
  const double cpuB = cpuMs();
  const FileSet set = indexAll(dir);
  const double buildB = cpuMs() - cpuB;
  malloc_trim(0);
  const long rssB1 = rssKiB();
  const double cpuC = cpuMs();
  InMemory mem = loadAll(set);
  const double buildC = cpuMs() - cpuC + buildB;
  malloc_trim(0);
  const long rssC1 = rssKiB();
  std::printf("A/B index build %.0f ms CPU, +%.1f MB resident; C load %.0f ms CPU, +%.1f MB resident more\n",
              buildB, static_cast<double>(rssB1 - rssB0) / 1024, buildC,
              static_cast<double>(rssC1 - rssB1) / 1024);
  std::printf("%-5s  %-20s  %-20s  %-20s\n", "range", "A summaries+offsets", "B offsets only",
              "C all in memory");
  for (const auto& r : kRanges) {
    std::vector<double> a, b, c;
    for (int i = 0; i < rounds; ++i) {
      std::uint32_t serial = 0;
      int channel = 0;
      Millis from = 0, to = 0;
      pick(r, false, serial, channel, from, to);
      const BucketGrid g{from, to, buckets};
      const auto ch = static_cast<std::size_t>(channel - 1);
      const double start = threadCpuMs();
      std::vector<Summary> out(static_cast<std::size_t>(buckets));
      for (const auto& f : set.byModule.at(serial)) {
        if (f->Channels().size() <= ch) continue;
        const int fd = ::open(f->Path().c_str(), O_RDONLY | O_CLOEXEC);
        f->AddToBuckets(fd, ch, g, out);
        ::close(fd);
      }
      a.push_back(threadCpuMs() - start);
      if (i < std::max(3, rounds / 10))
        b.push_back(askOffsetsOnly(set, serial, ch, g));  // slow: fewer rounds
      c.push_back(askInMemory(mem, serial, ch, g));
    }
    const Stats sa = stats(a), sb = stats(b), sc = stats(c);
    std::printf("%-5s  %7.2f / %7.2f     %7.1f / %7.1f     %7.2f / %7.2f\n", r.name, sa.p50, sa.p95, sb.p50,
                sb.p95, sc.p50, sc.p95);
  }
  return 0;
}
