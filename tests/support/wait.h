// waitFor: polls a condition that another thread makes true, for tests. The limit only ends a
// failing test; a passing one returns as soon as the condition holds.
#pragma once

#include <chrono>
#include <thread>

namespace tervano::testing {

template <class Pred>
bool waitFor(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tervano::testing
