/*
 * Events update a table of alarm states, and drained() turns the whole table into one message
 * after each batch. The finished text is kept under the lock for readers on other threads, while
 * the table itself is used by the worker alone.
 */
#include "exports/alarms/page_notifier.h"

namespace tervano::alarms {

PageNotifier::PageNotifier(Outlet outlet)
    : Notifier("alarms page"), outlet_(std::move(outlet)), message_(AlarmsMessage({})) {
  startWorker();
}

PageNotifier::~PageNotifier() { stopWorker(); }

std::string PageNotifier::Message() const {
  std::lock_guard lk(mu_);
  return message_;
}

void PageNotifier::WithMessage(const std::function<void(const std::string& message)>& f) const {
  std::lock_guard lk(mu_);
  // Runs with the lock held, so no newer message can replace this one or reach the outlet until f
  // returns.
  f(message_);
}

void PageNotifier::handle(const AlarmEvent& e) {
  const ModuleAlarms& m = *e.module;
  const std::uint32_t serial = m.device->serial;
  rules_ = m.rules;
  const auto entry = [&](std::size_t i) -> PageEntry& {
    const Instance& inst = m.instances[i];
    // Creates the entry on first sight, inactive by default; later events for the same alarm find
    // it again.
    PageEntry& p = entries_[{inst.rule, serial, inst.channel}];
    p.rule = &m.ruleOf(i);
    p.serial = serial;
    p.channel = inst.channel;
    return p;
  };
  switch (e.kind) {
    case AlarmEvent::Kind::Appeared:
      for (std::size_t i = 0; i < m.instances.size(); ++i) {
        PageEntry& p = entry(i);
        p.active = m.instances[i].activeAtStart;
        p.since = m.instances[i].sinceAtStart;
        p.gone = false;
      }
      break;
    case AlarmEvent::Kind::Fired:
    case AlarmEvent::Kind::Repeated: {
      PageEntry& p = entry(e.instance);
      // A repeat for an inactive entry goes on: its Fired event may have been dropped from a full
      // queue, and this makes up for it.
      if (e.kind == AlarmEvent::Kind::Repeated && p.active) return;  // nothing new for the page
      p.active = true;
      p.since = e.since;
      break;
    }
    case AlarmEvent::Kind::Cleared:
      entry(e.instance).active = false;
      break;
    case AlarmEvent::Kind::LeftActive:
      return;  // the Gone that follows tells it
    case AlarmEvent::Kind::Gone:
      // The active flag is left alone, so an alarm can be both active and gone.
      for (std::size_t i = 0; i < m.instances.size(); ++i) entry(i).gone = true;
      break;
  }
  changed_ = true;
}

void PageNotifier::drained() {
  // A batch of mere repeats sends nothing.
  if (!changed_) return;
  changed_ = false;
  std::vector<PageEntry> list;
  list.reserve(entries_.size());
  for (const auto& [key, p] : entries_) list.push_back(p);
  std::string message = AlarmsMessage(list);
  // Encoding is done before the lock is taken; storing and sending share it, so readers see
  // messages in the order sent.
  std::lock_guard lk(mu_);
  message_ = std::move(message);
  outlet_(message_);
}

}  // namespace tervano::alarms
