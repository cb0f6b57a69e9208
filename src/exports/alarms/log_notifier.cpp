/*
 * handle() picks the log level from the event's kind and writes what Lines() returns for it.
 * Lines() has two paths: a module that appears gives a line for each instance already active,
 * while the other kinds with something to tell give one line about e.instance. Both share the
 * helpers for place and limit, so the wording stays the same across events.
 */
#include "exports/alarms/log_notifier.h"

#include "base/log.h"

namespace tervano::alarms {

namespace {

// "module 4711 "SIM Thermo-Hygro" channel 1 "Temperature"".
std::string where(const ModuleAlarms& m, std::size_t i) {
  return strprintf("module %u %s channel %u %s", m.device->serial, quote(m.device->name).c_str(),
                   static_cast<unsigned>(m.instances[i].channel), quote(m.channelName(i)).c_str());
}

// "above the limit 30" or "below the limit -5".
std::string beyondLimit(const Rule& r) {
  // Says which side of the limit counts as the alarm, not how the current value compares with it.
  return strprintf("%s the limit %s", r.op == Comparison::Above ? "above" : "below",
                   NumberText(r.limit).c_str());
}

}  // namespace

LogNotifier::LogNotifier() : Notifier("alarms log") { startWorker(); }

LogNotifier::~LogNotifier() { stopWorker(); }

std::vector<std::string> LogNotifier::Lines(const AlarmEvent& e) {
  const ModuleAlarms& m = *e.module;
  if (e.kind == AlarmEvent::Kind::Gone) return {};
  if (e.kind == AlarmEvent::Kind::Appeared) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < m.instances.size(); ++i) {
      // Instances that are not active are passed over, so a module that appears without active
      // alarms logs nothing.
      if (!m.instances[i].activeAtStart) continue;
      out.push_back(strprintf("alarm still active, module back: %s, active since %s (rule %s)",
                              where(m, i).c_str(), rfc3339(m.instances[i].sinceAtStart).c_str(),
                              quote(m.ruleOf(i).text).c_str()));
    }
    return out;
  }
  // From here on the event concerns a single instance; the kinds about the whole module have
  // returned above, before e.instance is used.
  const Rule& r = m.ruleOf(e.instance);
  const std::string place = where(m, e.instance);
  const std::string value = ValueText(m, e.instance, e.value);
  const std::string rule = quote(r.text);
  switch (e.kind) {
    case AlarmEvent::Kind::Fired:
      return {strprintf("alarm: %s reads %s, %s (rule %s)", place.c_str(), value.c_str(),
                        beyondLimit(r).c_str(), rule.c_str())};
    case AlarmEvent::Kind::Repeated:
      return {strprintf("alarm still active: %s reads %s, %s since %s (rule %s)", place.c_str(),
                        value.c_str(), beyondLimit(r).c_str(), rfc3339(e.since).c_str(), rule.c_str())};
    case AlarmEvent::Kind::Cleared:
      // The direction is the reverse of beyondLimit(): a rule above 30 with hysteresis 0.5 clears
      // "below the clear level 29.5".
      return {strprintf("alarm cleared: %s reads %s, %s the clear level %s (rule %s)", place.c_str(),
                        value.c_str(), r.op == Comparison::Above ? "below" : "above",
                        NumberText(r.clearLevel).c_str(), rule.c_str())};
    case AlarmEvent::Kind::LeftActive:
      return {strprintf("alarm stays active, module gone: %s last read %s, %s since %s (rule %s)",
                        place.c_str(), value.c_str(), beyondLimit(r).c_str(), rfc3339(e.since).c_str(),
                        rule.c_str())};
    default:
      return {};
  }
}

void LogNotifier::handle(const AlarmEvent& e) {
  const bool info = e.kind == AlarmEvent::Kind::Cleared || e.kind == AlarmEvent::Kind::Appeared;
  // Checked before Lines() so that no text is formatted for a level that is switched off. Gone
  // counts as a warning here but yields no lines.
  if (!log::enabled(info ? log::Level::Info : log::Level::Warning)) return;
  for (const std::string& line : Lines(e)) {
    if (info) {
      // The line goes in as an argument, never as the format, since a name or rule may hold a
      // percent sign.
      LOG_INFO("%s", line.c_str());
    } else {
      LOG_WARNING("%s", line.c_str());
    }
  }
}

}  // namespace tervano::alarms
