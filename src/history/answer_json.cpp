/*
 * Turns the module list and the answer to one question into JSON text through a json::Writer. An
 * answer starts with the question's own fields; its kind then decides whether the points are
 * single readings or bucket summaries.
 */
#include "history/answer_json.h"

#include <charconv>
#include <cmath>

#include "json/json_writer.h"

namespace tervano::history {
namespace {

// (to - from) / count: an integer where it divides, else the shortest text of the double.
std::string widthText(const BucketGrid& g) {
  // The 128-bit span cannot overflow however far apart the times are. A span of 100 ms gives 25
  // for 4 buckets and 12.5 for 8.
  const __int128 span = g.span();
  if (span % g.count == 0) return std::to_string(static_cast<long long>(span / g.count));
  char buf[32];
  const auto r =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(span) / static_cast<double>(g.count));
  return std::string(buf, r.ptr);
}

}  // namespace

std::string ModulesJSON(const std::vector<ModuleInfo>& modules) {
  json::Writer w;
  w.beginObject().key("modules").beginArray();
  for (const auto& m : modules) {
    w.beginObject().key("serial").number(m.serial).key("name").string(m.name).key("channels").beginArray();
    for (const auto& c : m.channels) {
      w.beginObject()
          .key("nb")
          .number(static_cast<std::int64_t>(c.nb))
          .key("name")
          .string(c.name)
          .key("unit")
          .string(c.unit)
          .key("fmt")
          .string(c.fmt)
          .endObject();
    }
    w.endArray().key("first").number(static_cast<std::int64_t>(m.first));
    w.key("last").number(static_cast<std::int64_t>(m.last)).endObject();
  }
  w.endArray().endObject();
  return w.take().value_or("{\"modules\":[]}");
}

std::string AnswerJSON(const Question& q, const Answer& a) {
  json::Writer w;
  w.beginObject()
      .key("serial")
      .number(q.serial)
      .key("channel")
      .number(static_cast<std::int64_t>(q.channel))
      .key("from")
      .number(static_cast<std::int64_t>(q.from))
      .key("to")
      .number(static_cast<std::int64_t>(q.to));
  if (a.kind == Answer::Kind::Readings) {
    w.key("kind").string("readings").key("points").beginArray();
    for (const auto& [t, v] : a.readings) {
      w.beginArray().number(static_cast<std::int64_t>(t));
      // JSON has no NaN or infinity, so both become null and the point keeps its time.
      if (std::isfinite(v)) {
        w.float32(v);
      } else {
        w.null();
      }
      w.endArray();
    }
  } else {
    w.key("kind").string("buckets").key("width").raw(widthText(a.grid)).key("points").beginArray();
    for (std::size_t i = 0; i < a.buckets.size(); ++i) {
      const Summary& s = a.buckets[i];
      // The start is rounded down while the width is exact: from 0 with width 12.5, bucket 1
      // starts at 12.
      w.beginArray().number(static_cast<std::int64_t>(a.grid.start(static_cast<std::int64_t>(i))));
      // An empty bucket keeps its row, so point i stays bucket i.
      if (s.count == 0) {
        w.null().null().null();
      } else {
        w.float32(s.min).float32(s.max).float32(s.mean());
      }
      w.number(static_cast<std::uint64_t>(s.count)).endArray();
    }
  }
  w.endArray().endObject();
  // Without a result from the writer this returns an empty string, which is not JSON, whereas
  // ModulesJSON falls back to a valid empty list.
  return w.take().value_or("");
}

}  // namespace tervano::history
