#include "smppclient/platform/simpletimer.h"

#include <QObject>
#include <QTimerEvent>
#include <unordered_map>

#include "smppclient/platform/platform.h"

namespace smpp {

TSimpleTimerHandler* TimerHandler = nullptr;

// Stands in for a hidden window: a QObject that only receives timer events.
class TSimpleTimerHandler::Window : public QObject {
 public:
  std::unordered_map<int, TSimpleTimer*> timers;

 protected:
  void timerEvent(QTimerEvent* event) override {
    const auto it = timers.find(event->timerId());
    if (it == timers.end()) return;
    TSimpleTimer* timer = it->second;
    if (!timer->callback_) return;
    try {
      timer->callback_(timer->user_data_);
    } catch (...) {
      // A failing callback must not stop its timer or reach the loop.
    }
  }
};

TSimpleTimerHandler::TSimpleTimerHandler() : window_(new Window) {}

TSimpleTimerHandler::~TSimpleTimerHandler() {
  for (const auto& [id, timer] : window_->timers) {
    window_->killTimer(id);
    timer->event_id_ = 0;
    timer->running_ = false;
  }
}

bool TSimpleTimerHandler::SetTimer(TSimpleTimer* timer, int milliseconds) {
  KillTimer(timer);
  const int id = window_->startTimer(platform::ScaledInterval(milliseconds),
                                     Qt::PreciseTimer);
  if (id == 0) return false;
  timer->event_id_ = id;
  window_->timers[id] = timer;
  return true;
}

bool TSimpleTimerHandler::KillTimer(TSimpleTimer* timer) {
  if (timer->event_id_ == 0) return false;
  window_->killTimer(timer->event_id_);
  window_->timers.erase(timer->event_id_);
  timer->event_id_ = 0;
  return true;
}

void AcquireTimerHandler() {
  if (!TimerHandler) TimerHandler = new TSimpleTimerHandler;
  TimerHandler->AddRef();
}

void ReleaseTimerHandler() {
  if (!TimerHandler) return;
  TimerHandler->Release();
  if (TimerHandler->RefCount == 0) {
    delete TimerHandler;
    TimerHandler = nullptr;
  }
}

namespace {
// A dispatcher still alive at program end is freed then.
struct HandlerFinalizer {
  ~HandlerFinalizer() {
    delete TimerHandler;
    TimerHandler = nullptr;
  }
} g_finalizer;
}  // namespace

TSimpleTimer::TSimpleTimer(void* UserData, TSimpleTimerCallback Callback)
    : user_data_(UserData), callback_(Callback) {
  AcquireTimerHandler();
}

TSimpleTimer::~TSimpleTimer() {
  // Stop first: it needs the dispatcher, which the release may free.
  if (running_) Stop();
  ReleaseTimerHandler();
}

bool TSimpleTimer::Start(int Interval) {
  if (running_) Stop();
  interval_ = Interval;
  if (!TimerHandler || !TimerHandler->SetTimer(this, Interval)) return false;
  running_ = true;
  return true;
}

bool TSimpleTimer::Stop() {
  running_ = false;
  return TimerHandler && TimerHandler->KillTimer(this);
}

}  // namespace smpp
