// The text a scrape of /metrics answers: the program's own figures, then every module and the last
// value of each of its channels, one family after the other, with no time stamps (the scraper
// stamps them with the time of the scrape).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "exports/metrics/metrics_sink.h"

namespace tervano::metrics {

// Figures of the program that live elsewhere, asked for at every scrape on the metrics thread.
// Each getter must return at once (a counter or a flag read). An empty getter leaves its metric out.
struct ProgramFigures {
  std::string version;       // "v0.5"
  std::string webUiVersion;  // "v2.1"
  std::string buildTime;     // "2021-09-21T15:24:21Z"
  WallTime started{};
  std::function<std::uint64_t()> browsersConnected;
  // nullopt: MQTT is not in use, and the metric is left out.
  std::function<std::optional<bool>()> mqttConnected;
  std::function<std::uint64_t()> stdoutDroppedLines;
  std::function<std::uint64_t()> sinkDroppedReadings;
};

// The whole exposition. `modules` as MetricsSink::Snapshot gives them (ordered by serial).
std::string RenderMetrics(const ProgramFigures& program, const std::vector<MetricsSink::Module>& modules);

}  // namespace tervano::metrics
