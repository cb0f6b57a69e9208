// Chan<T>: the one queue between threads. A bounded FIFO whose every operation says what it does
// when the queue is full, empty or closed. Capacity 0 is a hand-over: a value passes only to a
// receiver that is waiting at that moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tervano {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits while the queue is full (capacity 0: until a receiver has taken the value).
  // Returns false, dropping the value, once the queue is closed.
  bool send(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || hasRoom(); });
    if (closed_) return false;
    items_.push_back(std::move(v));
    ++sent_;
    const auto ticket = sent_;
    notEmpty_.notify_one();
    if (capacity_ == 0) taken_cv_.wait(lk, [&] { return closed_ || taken_ >= ticket; });
    return true;
  }

  // Like send, but waits for room only until the deadline: returns false, dropping the value, on
  // time-out or once the queue is closed.
  template <class Clock, class Dur>
  bool sendUntil(T v, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    if (!notFull_.wait_until(lk, deadline, [&] { return closed_ || hasRoom(); }) || closed_) return false;
    items_.push_back(std::move(v));
    ++sent_;
    const auto ticket = sent_;
    notEmpty_.notify_one();
    // A hand-over found a waiting receiver, which takes the value as soon as it runs.
    if (capacity_ == 0) taken_cv_.wait(lk, [&] { return closed_ || taken_ >= ticket; });
    return true;
  }

  // Never waits. Full queue (capacity 0: no receiver waiting right now) or closed: returns false
  // and the value is dropped.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || !hasRoom()) return false;
    items_.push_back(std::move(v));
    ++sent_;
    notEmpty_.notify_one();
    return true;
  }

  // Waits for a value; nullopt once the queue is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    ++waiting_;
    notFull_.notify_all();  // a hand-over sender may now pass
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return takeLocked();
  }

  // Never waits; nullopt when empty.
  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  // Waits until the deadline; nullopt on time-out or when closed and drained.
  template <class Clock, class Dur>
  std::optional<T> recvUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    ++waiting_;
    notFull_.notify_all();
    notEmpty_.wait_until(lk, deadline, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return takeLocked();
  }

  template <class Rep, class Per>
  std::optional<T> recvFor(std::chrono::duration<Rep, Per> d) {
    return recvUntil(std::chrono::steady_clock::now() + d);
  }

  // Wakes every waiter; later sends fail, values already queued can still be received.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  // A hand-over queue has room for as many values as there are receivers waiting for one.
  bool hasRoom() const { return items_.size() < capacity_ + (capacity_ == 0 ? waiting_ : 0); }

  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    notFull_.notify_one();
    taken_cv_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, taken_cv_;
  std::deque<T> items_;  // guarded by mu_
  std::size_t waiting_ = 0;
  unsigned long long sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace tervano
