// TrelbusUsb: the Bus over one opened HID interface of a measuring device. Its own I/O worker
// thread does every read and write on the device; the transport closes itself when a read fails
// (unplug) or Close asks for it, and a closed transport is never reopened.
//
// How an answer finds its request. Every request carries its own reply slot (a one-entry Chan),
// which the worker fills and only that request's Transfer reads. The answer therefore waits in
// the slot however late the Transfer thread comes to take it: a device that answers at once, or
// a busy host that runs the worker first, cannot make it miss. Rejected: one hand-over place
// without room for all requests, which passes an answer only while a Transfer already waits on
// it; the worker can read an answer from a fast device before the caller has got there, and the
// answer was then lost.
// The worker keeps the requests it has written and not yet seen answered, oldest first (the
// device answers in order). A Transfer that gives up closes its slot. An answer that arrives for
// such a request is that request's late answer and is discarded, even when a later request is on
// the wire already: it is never handed to the next request, whose own answer follows it.
//
// Why the worker waits on the request queue while idle. A worker that only ever sits in
// 100 ms reads writes a queued request when its current read ends, ~50 ms later on average,
// which caps a device at ~20 exchanges a second although it answers within a millisecond.
// hidapi cannot interrupt a blocking read, so the idle worker does not block in one: it waits
// on txChan for up to 100 ms (a request wakes it at once) and then takes what the device sent
// meanwhile with a read that does not wait. Once a request is out it reads in 10 ms slices,
// so the answer is handed over as it arrives and a close request is still seen promptly.
// Rejected: writing from the Transfer thread (a read may run beside a write on the same hidapi
// device): a second thread on the device for nothing, now that answers wait in their slots;
// short reads all the time: a thousand wake-ups a second per idle device. The device is still
// read about ten times a second when it sends nothing, so an unplug shows within ~100 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "trelbus/bus.h"
#include "trelbus/packet.h"
#include "trelbus/usb/hid_seam.h"

namespace tervano::usb {

class HotplugListener;

class TrelbusUsb final : public trelbus::Bus, public std::enable_shared_from_this<TrelbusUsb> {
 public:
  // Answers later than this, counted from queueing the request, fail with "rx timeout".
  static constexpr std::chrono::milliseconds kRxTimeout{200};
  // Longest read of the worker; bounds how late an unplug or an idle close request is seen.
  static constexpr int kReadPollMs = 100;
  // Read slice while an answer is due.
  static constexpr int kAwaitSliceMs = 10;
  // Input reports of the device are at most this long.
  static constexpr size_t kReportSize = 64;

  // Takes over the open device `dev` (closed by the transport). `li` is told when the transport
  // closes; it may be empty. The worker does not run yet: register the transport wherever it
  // must be found on closing, then call runIoWorker.
  static std::shared_ptr<TrelbusUsb> CreateTrelbusUsb(std::shared_ptr<HidBackend> backend, HidHandle* dev,
                                                      HidDeviceInfo info, std::weak_ptr<HotplugListener> li);
  ~TrelbusUsb() override;
  TrelbusUsb(const TrelbusUsb&) = delete;
  TrelbusUsb& operator=(const TrelbusUsb&) = delete;

  // Starts the I/O worker thread (once; later calls do nothing). The thread keeps the transport
  // alive until it has run the close steps.
  void runIoWorker();

  // Bus. Any thread. The callbacks (OnClose, the listener's removal callback) run on the worker
  // thread with the transport lock held: they must not call Transfer, IsOpen or Close of this
  // transport nor wait for anything that waits for it.

  // Never waits for the worker: queues the close request and returns. Closed (or closing)
  // already: does nothing.
  void Close() override;
  // Waits for a running Transfer (at most 200 ms).
  bool IsOpen() override;
  // Replaces any earlier callback; runs once, when the transport has closed.
  void OnClose(std::function<void()> cb) override;
  // Open from creation: does nothing, or logs an error when already closed.
  void Open() override;
  // The enumeration path, unchanged; also after closing.
  std::string Path() override { return info_.path; }
  // One exchange; a second caller waits for the first to return. Errors: "hid device closed"
  // (closed before the call, or while it waited: the device was pulled or Close was asked for,
  // and the call returns as soon as the worker stops reading), "rx timeout" (no answer within
  // 200 ms of queueing), "rx error" (a report that is no frame), "seq number error" (answer
  // dropped). The answer is the first report read after this request was written, unless it
  // is the late answer of a request that gave up before. req.Ts is the moment the write
  // returned (unchanged when the request was never written).
  Result<trelbus::TrelRxPkg> Transfer(trelbus::TrelTxPkg& req) override;

  // The enumeration record, as the listener found it. Immutable; any thread.
  const HidDeviceInfo& Info() const { return info_; }

 private:
  using AnswerRef = std::shared_ptr<const trelbus::TrelRxPkg>;  // empty: a report that is no frame

  // A queued request with its reply slot. The worker writes a copy, so a Transfer that gave up
  // may return while the write is still under way; Ts comes back through `mu`.
  struct Request {
    explicit Request(const trelbus::TrelTxPkg& p) : pkg(p) {}
    trelbus::TrelTxPkg pkg;
    // Filled at most once, by the worker. Room for the one answer, so the worker never waits
    // for the Transfer; closed by the Transfer when it gives up, after which the worker's
    // offer fails and the answer is discarded.
    Chan<AnswerRef> reply{1};
    std::mutex mu;
    bool written = false;  // guarded by mu, like pkg.Ts
  };
  using RequestRef = std::shared_ptr<Request>;  // empty: the close request

  // A written request whose answer has not come yet (worker thread only).
  struct Owed {
    RequestRef req;
    std::chrono::steady_clock::time_point writtenAt;
  };
  // An answer is taken for a request that gave up only this long after its write; a request
  // still owed beyond that is taken to have lost its answer, so that the requests behind it
  // are not kept waiting for an answer that will not come.
  static constexpr std::chrono::milliseconds kLateAnswerWindow{1000};
  // The device answers one request at a time, so more than a few unanswered requests mean
  // answers were lost; the oldest is forgotten first.
  static constexpr size_t kMaxOwed = 8;

  TrelbusUsb(std::shared_ptr<HidBackend> backend, HidHandle* dev, HidDeviceInfo info,
             std::weak_ptr<HotplugListener> li);

  void ioWorker();
  void ioLoop();
  void write(Request& req);
  AnswerRef parse(const uint8_t* data, size_t len);
  // Hands the answer to the oldest request still owed one, or discards it (worker thread).
  void deliver(const AnswerRef& ans);
  void close();

  const std::shared_ptr<HidBackend> backend_;
  const HidDeviceInfo info_;
  const std::weak_ptr<HotplugListener> li_;
  HidHandle* const device_;  // the worker's handle; only the worker and the close steps use it

  std::mutex lock_;  // held by Transfer for its whole run, by IsOpen and by the close steps
  HidHandle* hid_;   // guarded by lock_; nullptr once closed ("absent")
  // Requests for the worker, room for one: lock_ lets one Transfer in at a time, and the worker
  // takes a request within one cycle, so a sender practically never waits.
  Chan<RequestRef> txChan_{1};
  std::deque<Owed> owed_;  // worker thread only: written, unanswered, oldest first

  std::mutex cbMu_;  // guards onClose_ only, so OnClose never waits for a Transfer
  std::function<void()> onClose_;

  std::atomic<bool> started_{false};
  std::atomic<bool> closeRequested_{false};
};

}  // namespace tervano::usb
