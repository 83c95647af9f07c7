// Light repeating timers on the event loop of the thread that creates them.
// Every timer goes through one shared dispatcher, which lives while at least
// one timer lives.
#pragma once

#include <cstdint>
#include <memory>

namespace smpp {

using TSimpleTimerCallback = void (*)(void* UserData);

class TSimpleTimer;

// The shared dispatcher: receives the event loop's timer events and calls
// each timer's callback inside a guard.
class TSimpleTimerHandler {
 public:
  TSimpleTimerHandler();
  ~TSimpleTimerHandler();
  TSimpleTimerHandler(const TSimpleTimerHandler&) = delete;
  TSimpleTimerHandler& operator=(const TSimpleTimerHandler&) = delete;

  void AddRef() { ++RefCount; }
  void Release() {
    if (RefCount > 0) --RefCount;
  }

  // Sets (or resets) the repeating event for `timer`; false on failure.
  bool SetTimer(TSimpleTimer* timer, int milliseconds);
  // Removes it; false when it was not set.
  bool KillTimer(TSimpleTimer* timer);

  uint32_t RefCount = 0;

 private:
  class Window;
  std::unique_ptr<Window> window_;
};

// The one dispatcher, or null.
extern TSimpleTimerHandler* TimerHandler;
void AcquireTimerHandler();
void ReleaseTimerHandler();

class TSimpleTimer {
 public:
  TSimpleTimer(void* UserData, TSimpleTimerCallback Callback);
  ~TSimpleTimer();
  TSimpleTimer(const TSimpleTimer&) = delete;
  TSimpleTimer& operator=(const TSimpleTimer&) = delete;

  // Starts ticking every `Interval` ms; restarts a running timer.
  bool Start(int Interval);
  bool Stop();

  bool Running() const { return running_; }
  int Interval() const { return interval_; }
  void* UserData() const { return user_data_; }
  TSimpleTimerCallback Callback() const { return callback_; }

 private:
  friend class TSimpleTimerHandler;
  void* user_data_;
  TSimpleTimerCallback callback_;
  bool running_ = false;
  int interval_ = 0;
  int event_id_ = 0;  // the event loop's id while set
};

}  // namespace smpp
