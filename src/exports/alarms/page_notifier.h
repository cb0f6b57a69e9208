// PageNotifier: keeps the table of every (rule, module, channel) known so far and hands the whole
// "alarms" message (page_alarms.h) to an outlet whenever it changes, once per burst of changes
// (a module with many alarms that all fire at once sends one message); a browser that connects
// later gets the current one with its greeting.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "exports/alarms/notifier.h"
#include "exports/alarms/page_alarms.h"

namespace tervano::alarms {

class PageNotifier final : public Notifier {
 public:
  using Outlet = std::function<void(const std::string& message)>;

  // `outlet` is called on this notifier's thread with every new message.
  explicit PageNotifier(Outlet outlet);
  ~PageNotifier() override;

  // The current message (with an empty list before any module appeared). Any thread.
  std::string Message() const;
  // Calls `f` with the current message while no new one can reach the outlet, so that a browser
  // greeted with it and entered into the broadcasts within `f` misses no change. `f` must not wait
  // (it may queue a message and take the hub's lock). Any thread.
  void WithMessage(const std::function<void(const std::string& message)>& f) const;

 private:
  void handle(const AlarmEvent& e) override;
  void drained() override;

  const Outlet outlet_;
  // By rule (its index, so in the order of the command line), serial and channel. The worker only.
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>, PageEntry> entries_;
  RuleSetPtr rules_;      // keeps the entries' rules alive; the worker only
  bool changed_ = false;  // since the last message; the worker only
  // Held while the message changes and goes to the outlet, and while a greeting takes it: after
  // the lock of the greeting's caller (the registry's), before the hub's.
  mutable std::mutex mu_;
  std::string message_;  // guarded by mu_
};

}  // namespace tervano::alarms
