// Fan-out cost of the websocket hub: one publisher sends "rt-data"-sized messages to many browsers on
// loopback at a fixed rate. Reports the publish-to-receipt latency, the messages lost by browsers that
// keep reading (must be 0), and the CPU time per delivery.
//
//   bench_fanout [--clients 100] [--rate 200] [--seconds 10] [--deflate]
//
// --rate is messages per second per browser (every message goes to every browser); --deflate makes the
// browsers offer per-message compression as real browsers do. Exit status 1 when a browser lost a message
// or was closed by the hub (a queue of ten is 50 ms of slack at 200 msg/s: a descheduled server shows up
// here), 0 otherwise.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ws_loopback.h"
#include "web/wshandler/wshandler.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using tervano::wshandler::WsHandler;

// With the defaults 200 msg/s for 10 s make 2000 messages, and 100 browsers make that 200000
// expected deliveries.
struct Options {
  int clients = 100;
  int rate = 200;
  int seconds = 10;
  bool deflate = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    // Takes the value after the flag by advancing i, so the loop does not see it as a flag of its
    // own. A missing or non-numeric value becomes 0, which the check after the loop rejects.
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (!std::strcmp(argv[i], "--clients"))
      o.clients = next();
    else if (!std::strcmp(argv[i], "--rate"))
      o.rate = next();
    else if (!std::strcmp(argv[i], "--seconds"))
      o.seconds = next();
    else if (!std::strcmp(argv[i], "--deflate"))
      o.deflate = true;
    else {
      std::fprintf(stderr, "usage: %s [--clients N] [--rate MSG/S] [--seconds S] [--deflate]\n", argv[0]);
      std::exit(2);
    }
  }
  if (o.clients <= 0 || o.rate <= 0 || o.seconds <= 0) {
    std::fprintf(stderr, "--clients, --rate and --seconds must be positive\n");
    std::exit(2);
  }
  return o;
}

// Sender and receivers share this process and this monotonic clock, so receipt minus send time
// needs no clock adjustment.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Reads another thread's CPU clock through its handle, so the thread must not have been joined
// yet. A failed read counts as 0.
double threadCpuSeconds(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// An "rt-data" envelope of the usual size with the sequence number and send time appended.
std::string rtData(int64_t seq, int64_t sentNs) {
  // The fixed text is about 140 characters and each number takes at most 20, so the message fits
  // without being cut.
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"type\":\"rt-data\",\"data\":{\"serial\":2164392,\"values\":{\"1\":[{\"value\":21.53125,"
                "\"time\":\"2021-09-21T17:24:21.123456789+02:00\"}]}},\"seq\":%lld,\"sent\":%lld}",
                static_cast<long long>(seq), static_cast<long long>(sentNs));
  return buf;
}

// Finds the key as plain text, without parsing JSON; the key includes its quotes and colon, and
// atoll stops at the next comma or brace. `"seq":42,` gives 42, a missing key -1.
int64_t field(const std::string& s, const char* key) {
  auto at = s.find(key);
  return at == std::string::npos ? -1 : std::atoll(s.c_str() + at + std::strlen(key));
}

// One browser: reads for as long as the connection lasts and keeps every latency it measured.
struct Browser : std::enable_shared_from_this<Browser> {
  // One thread runs the io_context, so the handlers use the plain fields without a lock; main
  // reads those after joining that thread.
  Browser(net::io_context& ioc, bool deflate) : ws(net::make_strand(ioc)), deflate(deflate) {}

  // Connect, handshake and the first read follow one another, each callback holding a shared_ptr
  // that keeps the browser alive. The object must therefore already be owned by a shared_ptr.
  void start(unsigned short port) {
    // Compression is negotiated in the upgrade request, so the option has to be set before the
    // handshake.
    if (deflate) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      ws.set_option(pmd);
    }
    beast::get_lowest_layer(ws).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                              [self = shared_from_this(), port](beast::error_code ec) {
                                                if (ec) return self->fail(ec);
                                                self->ws.async_handshake("127.0.0.1:" + std::to_string(port),
                                                                         "/ws", [self](beast::error_code ec) {
                                                                           if (ec) return self->fail(ec);
                                                                           self->read();
                                                                         });
                                              });
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      // Taken before the copy and the parsing, so that this message's own handling does not count
      // as latency.
      const int64_t now = nowNs();
      std::string m = beast::buffers_to_string(self->buffer.data());
      // async_read appends to the buffer; without clearing it, field() would keep finding the
      // first message's numbers.
      self->buffer.clear();
      const int64_t seq = field(m, "\"seq\":"), sent = field(m, "\"sent\":");
      // Expecting 5 and getting 8 adds 3 to the gaps (5, 6 and 7), and 9 is expected next.
      // Messages missing at the very end leave no gap here; main adds them.
      if (seq != self->nextSeq) self->gaps += seq - self->nextSeq;
      self->nextSeq = seq + 1;
      self->latenciesNs.push_back(now - sent);
      // Relaxed is enough: main uses the count just to decide when to stop waiting, and reads the
      // latencies after the join.
      self->received.fetch_add(1, std::memory_order_relaxed);
      self->read();
    });
  }

  // Keeps the first failure. No new read is started after it, which ends this browser's chain.
  void fail(beast::error_code ec) {
    if (failed.exchange(true)) return;
    if (ec == websocket::error::closed) {
      closeReason = std::to_string(ws.reason().code) + " \"" + ws.reason().reason.c_str() + "\"";
    } else {
      closeReason = ec.message();
    }
  }

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  bool deflate;
  int64_t nextSeq = 0;
  int64_t gaps = 0;
  std::vector<int64_t> latenciesNs;
  std::atomic<int64_t> received{0};
  std::atomic<bool> failed{false};
  std::string closeReason;  // why the connection ended early, written on the browser thread
};

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  WsHandler hub;
  // The server side as the program runs it: an acceptor, a small I/O pool, a strand per connection.
  tervano::testing::HubServer server(hub);

  net::io_context browserIoc;
  std::vector<std::shared_ptr<Browser>> browsers;
  for (int i = 0; i < opt.clients; ++i) {
    browsers.push_back(std::make_shared<Browser>(browserIoc, opt.deflate));
    browsers.back()->start(server.port());
  }
  // Keeps run() from returning when no operation is pending, for instance after all browsers have
  // failed.
  auto work = net::make_work_guard(browserIoc);
  std::thread browserThread([&] { browserIoc.run(); });

  const auto joinDeadline = Clock::now() + std::chrono::seconds(10);
  // Sequence numbers are expected from 0, so publishing waits for all browsers: one that joined
  // late would count the messages it missed as lost.
  while (hub.subscriberCount() < static_cast<std::size_t>(opt.clients) && Clock::now() < joinDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (hub.subscriberCount() < static_cast<std::size_t>(opt.clients)) {
    std::fprintf(stderr, "only %zu of %d browsers subscribed\n", hub.subscriberCount(), opt.clients);
    return 1;
  }

  const auto period = std::chrono::nanoseconds(1'000'000'000LL / opt.rate);
  double publisherCpu = 0;
  std::size_t messageSize = 0;

  // The baselines are read after the browsers have subscribed, which leaves the cost of connecting
  // out of the figures.
  double serverCpu0 = 0;
  for (auto& t : server.ioThreads()) serverCpu0 += threadCpuSeconds(t);
  const double processCpu0 = processCpuSeconds();
  const auto wall0 = Clock::now();

  int64_t total = 0, missedTicks = 0;
  std::thread publisher([&] {
    auto next = Clock::now();
    const auto stop = next + std::chrono::seconds(opt.seconds);
    while (next < stop) {
      std::this_thread::sleep_until(next);
      // Like the device loops' tickers, drop the ticks missed while descheduled instead of catching up
      // in a burst that no queue of ten absorbs.
      for (const auto now = Clock::now(); next + period <= now; next += period) ++missedTicks;
      // With a 5 ms period and a wake-up 12 ms late, the loop above skips two ticks, this message
      // goes out for the one at 10 ms, and the next is due at 15 ms.
      next += period;
      auto msg = tervano::wshandler::makeMessage(rtData(total++, nowNs()));
      // Read before Publish, since the move gives the pointer away.
      messageSize = msg->size();
      hub.Publish(std::move(msg));
    }
    // The thread reads its own clock as its last step, because after the join it can no longer be
    // read from outside.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    publisherCpu = ts.tv_sec + ts.tv_nsec / 1e9;
  });
  publisher.join();

  // Let the last messages arrive.
  const auto drainDeadline = Clock::now() + std::chrono::seconds(3);
  // A browser that lost a message or failed never reaches the total, so the deadline is what ends
  // the wait then.
  auto allIn = [&] {
    for (auto& b : browsers)
      if (b->received.load() < total) return false;
    return true;
  };
  while (!allIn() && Clock::now() < drainDeadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  double serverCpu1 = 0;
  for (auto& t : server.ioThreads()) serverCpu1 += threadCpuSeconds(t);
  const double processCpu1 = processCpuSeconds();
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const std::size_t stillSubscribed = hub.subscriberCount();

  // stop() drops the pending reads without calling their handlers, so shutting down is not
  // recorded as a failure. The join must come before the browsers' plain fields are read.
  work.reset();
  browserIoc.stop();
  browserThread.join();

  std::vector<int64_t> all;
  int64_t delivered = 0, lost = 0;
  int closed = 0;
  std::string firstReason;
  for (auto& b : browsers) {
    delivered += static_cast<int64_t>(b->latenciesNs.size());
    all.insert(all.end(), b->latenciesNs.begin(), b->latenciesNs.end());
    if (b->failed) {
      if (closed++ == 0) firstReason = b->closeReason;
      // A closed browser is reported as closed, not as lost messages, though what it received
      // still counts as delivered.
      continue;
    }
    // The second part is the missing tail: with 2000 sent and 1997 the last number seen, nextSeq
    // is 1998 and 2 more are lost.
    lost += b->gaps + (total - b->nextSeq);
  }
  std::sort(all.begin(), all.end());
  // Picks from the sorted latencies and turns ns into ms: p 0.50 of 200000 samples is index
  // 100000. The min keeps the index inside the vector.
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))] / 1e6;
  };
  // The publisher thread started after the baseline, so its whole CPU time counts.
  const double serverCpu = serverCpu1 - serverCpu0 + publisherCpu;
  const double processCpu = processCpu1 - processCpu0;

  std::printf("browsers %d, %d msg/s each, %d s, message %zu bytes, deflate offered: %s\n", opt.clients,
              opt.rate, opt.seconds, messageSize, opt.deflate ? "yes" : "no");
  std::printf(
      "deliveries %lld of %lld; lost by the %d browsers still connected: %lld; still subscribed %zu\n",
      static_cast<long long>(delivered), static_cast<long long>(total * opt.clients), opt.clients - closed,
      static_cast<long long>(lost), stillSubscribed);
  if (missedTicks > 0)
    std::printf("publisher ticks missed while descheduled: %lld\n", static_cast<long long>(missedTicks));
  if (closed > 0) std::printf("closed early: %d browsers, the first with %s\n", closed, firstReason.c_str());
  std::printf("latency ms: p50 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", pct(0.50), pct(0.99), pct(0.999),
              all.empty() ? 0.0 : all.back() / 1e6);
  // Guards the divisions; 3 s of CPU over 200000 deliveries would print as 15 us.
  if (delivered > 0) {
    std::printf(
        "cpu per delivery: hub side %.2f us (publisher + server I/O threads, %.2f s), "
        "whole process %.2f us (%.2f s, browsers included), over %.1f s\n",
        serverCpu / delivered * 1e6, serverCpu, processCpu / delivered * 1e6, processCpu, wall);
  }
  // Missed ticks and high latency are reported but do not change the exit status.
  return lost == 0 && closed == 0 ? 0 : 1;
}
