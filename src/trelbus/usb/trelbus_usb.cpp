#include "trelbus/usb/trelbus_usb.h"

#include <exception>
#include <span>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/strfmt.h"
#include "trelbus/usb/hotplug_listener.h"

namespace tervano::usb {

using trelbus::TrelRxPkg;
using trelbus::TrelTxPkg;
using Clock = std::chrono::steady_clock;

std::shared_ptr<TrelbusUsb> TrelbusUsb::CreateTrelbusUsb(std::shared_ptr<HidBackend> backend, HidHandle* dev,
                                                         HidDeviceInfo info,
                                                         std::weak_ptr<HotplugListener> li) {
  return std::shared_ptr<TrelbusUsb>(new TrelbusUsb(std::move(backend), dev, std::move(info), std::move(li)));
}

TrelbusUsb::TrelbusUsb(std::shared_ptr<HidBackend> backend, HidHandle* dev, HidDeviceInfo info,
                       std::weak_ptr<HotplugListener> li)
    : backend_(std::move(backend)), info_(std::move(info)), li_(std::move(li)), device_(dev), hid_(dev) {}

TrelbusUsb::~TrelbusUsb() {
  // Only a transport whose worker never ran can still hold the device here: the worker keeps
  // the transport alive until its close steps are done.
  if (!started_ && hid_ != nullptr) backend_->close(hid_);
}

void TrelbusUsb::runIoWorker() {
  if (started_.exchange(true)) return;
  std::thread([self = shared_from_this()] { self->ioWorker(); }).detach();
}

void TrelbusUsb::Close() {
  // Not under lock_: a running Transfer must not delay Close. A second Close would only find
  // the queue holding the first request (or closed), so it returns at once.
  if (closeRequested_.exchange(true)) return;
  txChan_.send(nullptr);  // false once the transport has closed: nothing to do then
}

bool TrelbusUsb::IsOpen() {
  std::lock_guard lk(lock_);
  return hid_ != nullptr;
}

void TrelbusUsb::OnClose(std::function<void()> cb) {
  std::lock_guard lk(cbMu_);
  onClose_ = std::move(cb);
}

void TrelbusUsb::Open() {
  if (!IsOpen()) LOG_ERROR("TrelbusUsb can't be opened if already closed");
}

Result<TrelRxPkg> TrelbusUsb::Transfer(TrelTxPkg& req) {
  std::lock_guard lk(lock_);
  if (hid_ == nullptr) {
    LOG_DEBUG("hid device closed");
    return Failure{"hid device closed"};
  }
  auto r = std::make_shared<Request>(req);
  const auto deadline = Clock::now() + kRxTimeout;
  std::optional<AnswerRef> got;
  // The queue is normally free: lock_ keeps other requests out, and the worker takes a close
  // request within one cycle. But a worker that has just left its loop (unplug) takes nothing
  // more and waits for lock_ to close: waiting for room without a limit would deadlock it.
  if (txChan_.sendUntil(r, deadline)) got = r->reply.recvUntil(deadline);
  if (!got) {
    // Giving up: from here on the worker's offer fails, so a later answer is discarded rather
    // than left for anybody; one that came in this very instant is still taken.
    r->reply.close();
    got = r->reply.tryRecv();
  }
  {
    std::lock_guard rlk(r->mu);
    if (r->written) req.Ts = r->pkg.Ts;
  }
  if (!got) {
    if (txChan_.closed()) {  // the worker has ended (unplug, or Close): no answer will come
      LOG_DEBUG("hid device closed");
      return Failure{"hid device closed"};
    }
    LOG_DEBUG("[%s] rx timeout", info_.serialNumber.c_str());
    return Failure{"rx timeout"};
  }
  const AnswerRef& ans = *got;
  if (!ans) return Failure{"rx error"};
  if (ans->Seq != req.Seq) {
    LOG_DEBUG("[%s] seq number error: '%s' <-> '%s'", info_.serialNumber.c_str(), req.String().c_str(),
              ans->String().c_str());
    return Failure{"seq number error"};
  }
  return *ans;
}

void TrelbusUsb::ioWorker() {
  try {
    ioLoop();
  } catch (const std::exception& e) {
    LOG_ERROR("[%s] io worker failed: %s", info_.serialNumber.c_str(), e.what());
  } catch (...) {
    LOG_ERROR("[%s] io worker failed", info_.serialNumber.c_str());
  }
  // Nothing is read or written any more: a Transfer that waits for its answer, or for room in
  // the queue, learns it now rather than at its time limit, and fails as on a closed device.
  txChan_.close();
  while (auto queued = txChan_.tryRecv())
    if (*queued) (*queued)->reply.close();
  for (const Owed& o : owed_) o.req->reply.close();
  close();
}

void TrelbusUsb::ioLoop() {
  // The newest written request's Transfer still waits for its answer.
  const auto awaiting = [this] { return !owed_.empty() && !owed_.back().req->reply.closed(); };
  bool drained = true;  // the last read found nothing waiting in hidapi's queue
  for (;;) {
    std::optional<RequestRef> item;
    if (!awaiting() && drained)
      item = txChan_.recvFor(std::chrono::milliseconds(kReadPollMs));
    else
      item = txChan_.tryRecv();
    if (item || txChan_.closed()) {
      if (!item || !*item) return;  // the close request, or a closed queue
      const RequestRef& r = *item;
      // A Transfer that gave up while its request was queued needs nothing written.
      if (!r->reply.closed()) {
        write(*r);
        owed_.push_back({r, Clock::now()});
        if (owed_.size() > kMaxOwed) owed_.pop_front();
      }
    }

    const int ms = awaiting() ? kAwaitSliceMs : 0;
    // A new buffer per read: the answer handed over keeps its own bytes.
    std::vector<uint8_t> buf(kReportSize);
    const int n = backend_->readTimeout(device_, buf.data(), buf.size(), ms);
    if (n < 0) {
      LOG_ERROR("[%s] %s, close loop", info_.serialNumber.c_str(), backend_->error(device_).c_str());
      return;
    }
    drained = n == 0;
    if (n > 0) deliver(parse(buf.data(), static_cast<size_t>(n)));
  }
}

void TrelbusUsb::deliver(const AnswerRef& ans) {
  const auto now = Clock::now();
  while (!owed_.empty()) {
    const Owed o = std::move(owed_.front());
    owed_.pop_front();
    if (o.req->reply.trySend(ans)) return;
    // That Transfer gave up. The device answers in order, so this is its late answer, unless
    // the sequence numbers disagree (a report that is no frame cannot tell) or the answer comes
    // too long after: then that request's answer was lost, and this one belongs further on.
    const bool itsOwn = !ans || ans->Seq == o.req->pkg.Seq;
    if (itsOwn && now - o.writtenAt <= kLateAnswerWindow) return;
  }
  // Nothing written is waiting for an answer (a device talking on its own): dropped.
}

void TrelbusUsb::write(Request& req) {
  // The text form is built only when debug lines are on (LOG_DEBUG evaluates nothing otherwise).
  LOG_DEBUG("<<< [%s] %s", info_.serialNumber.c_str(), req.pkg.String().c_str());
  const trelbus::Bytes bytes = req.pkg.Pack();
  // Not examined: a failed write shows as a missing answer, "rx timeout".
  backend_->write(device_, bytes.data(), bytes.size());
  std::lock_guard lk(req.mu);
  req.pkg.Ts = std::chrono::system_clock::now();
  req.written = true;
}

TrelbusUsb::AnswerRef TrelbusUsb::parse(const uint8_t* data, size_t len) {
  std::optional<TrelRxPkg> pkg = trelbus::RxPkgFromData(std::span<const uint8_t>(data, len));
  if (!pkg) {
    LOG_WARNING("rx: could not parse data: %s", bytesString(std::span<const uint8_t>(data, len)).c_str());
    return nullptr;
  }
  pkg->Ts = std::chrono::system_clock::now();
  LOG_DEBUG(">>> [%s] %s", info_.serialNumber.c_str(), pkg->String().c_str());
  return std::make_shared<const TrelRxPkg>(std::move(*pkg));
}

void TrelbusUsb::close() {
  std::lock_guard lk(lock_);
  backend_->close(device_);
  // Lock order: this transport's lock, then the listener's table lock inside remove().
  if (std::shared_ptr<HotplugListener> li = li_.lock()) li->remove(*this);
  hid_ = nullptr;
  owed_.clear();
  std::function<void()> cb;
  {
    std::lock_guard clk(cbMu_);
    cb = onClose_;
  }
  if (cb) cb();
  LOG_DEBUG("closed");
}

}  // namespace tervano::usb
