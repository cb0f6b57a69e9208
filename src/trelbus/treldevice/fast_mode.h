// FastMode: continuous reading of the samples a device has buffered, each dated from the device's
// tick counter and delivered in order through Ch. Offered by the device model; the program itself
// polls by trigger, and the two must not run on one device at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "trelbus/packet.h"

namespace tervano::treldevice {

class TrelDevice;

// One delivered sample: one value per channel, index 0 first.
struct FastModeValue {
  trelbus::WallTime Time{};
  std::vector<float> Value;
};

// The wall-clock time of a sample: the request's write time minus the 16-bit tick distance from
// the answer's counter, at 31.25 us per tick. Older than 65535 ticks (about 2 s) aliases later.
trelbus::WallTime sampleTime(trelbus::WallTime requestTime, uint32_t answerTs, uint16_t sampleTs);

class FastMode {
 public:
  // The user's backlog. When it is full the reader waits (the device keeps buffering meanwhile)
  // until the user takes a value or Stop is called.
  static constexpr std::size_t kQueueRoom = 10;
  // Pause after an answer that says the device holds nothing more.
  static constexpr std::chrono::milliseconds kIdlePause{300};

  // Usually made by TrelDevice::FastMode(). Starts nothing.
  explicit FastMode(std::shared_ptr<const TrelDevice> d);
  // Stops the reader thread if it runs.
  ~FastMode();
  FastMode(const FastMode&) = delete;
  FastMode& operator=(const FastMode&) = delete;

  // The delivered samples, read by the user in order. Never closed: values queued before Stop
  // stay readable after it.
  Chan<std::shared_ptr<const FastModeValue>> Ch{kQueueRoom};

  // A failed read is logged ("FastMode: %v") and tried again at once while the link is up; once
  // the link is down the reader logs that failure and waits for Stop without reading again.
  // Starts the reader thread and returns at once. No effect while it runs, or for a device
  // without a link. Any thread; not concurrently with the destructor.
  void Start();
  // Hands the stop signal to the reader thread and waits for its acknowledgement; when it returns
  // the thread has ended and the value it held, if any, is dropped. A read in progress is
  // finished first (bounded by the transport's time limit). Returns at once when not running.
  void Stop();

 private:
  void reader();
  // Waits for room in Ch or for the stop signal; false when stopped.
  bool deliver(const std::shared_ptr<const FastModeValue>& v);
  // Takes the stop signal, which Stop is about to hand over, and acknowledges it.
  void acknowledgeStop();

  std::shared_ptr<const TrelDevice> d;
  // Hand-over of the stop signal, and of its acknowledgement back.
  Chan<bool> stop{0};
  // Set by Stop before it hands the signal over, so that the reader can see it between reads
  // without waiting on the hand-over.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards thread_ between Start and Stop
  std::thread thread_;
};

}  // namespace tervano::treldevice
