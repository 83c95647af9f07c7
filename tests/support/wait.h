// Bounded waiting on the event loop for tests.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <functional>

namespace smpp::test {

// Runs the event loop until `done` holds or `timeout_ms` has passed. It
// dispatches as QEventLoop::exec does, sleeping while nothing happens.
inline bool WaitUntil(const std::function<bool()>& done,
                      int timeout_ms = 5000) {
  QDeadlineTimer deadline(timeout_ms);
  QTimer tick;  // wakes the loop to look at `done` and the deadline
  tick.start(5);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Runs the event loop for `ms` milliseconds (to show that nothing comes).
inline void Pump(int ms) {
  WaitUntil([] { return false; }, ms);
}

}  // namespace smpp::test
