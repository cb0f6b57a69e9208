// waitFor: polls a condition that another thread makes true, for tests.
#pragma once

#include <chrono>
#include <thread>

namespace tervano::usb::testing {

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tervano::usb::testing
