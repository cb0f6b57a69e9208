// DescriptorSink: the log's lines laid out exactly as the program lays them out for standard output
// (the layout chosen by what the descriptor is, a terminal or not), but written straight to a
// descriptor of the test's own: a pipe to read them back, a terminal, standard error in a death
// test. While it lives it is the log's sink; afterwards the lines go to standard output again.
#pragma once

#include "base/log.h"
#include "base/log_sink.h"
#include "base/write_all.h"

namespace tervano::testing {

class DescriptorSink final : public log::Sink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd), layout_(log::layoutFor(fd)) { log::setSink(this); }
  ~DescriptorSink() override { log::setSink(nullptr); }
  DescriptorSink(const DescriptorSink&) = delete;
  DescriptorSink& operator=(const DescriptorSink&) = delete;

  void consume(const log::Record& r) override { (void)writeAll(fd_, log::formatLine(layout_, r)); }

 private:
  const int fd_;
  const log::Layout layout_;
};

}  // namespace tervano::testing
