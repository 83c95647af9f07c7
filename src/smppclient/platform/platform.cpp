#include "smppclient/platform/platform.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace smpp::platform {

namespace {
std::atomic<double> g_scale{1.0};

void DefaultHook(const std::exception& error) {
  std::fprintf(stderr, "smppclient: unhandled error: %s\n", error.what());
}

std::atomic<TExceptionHook> g_hook{&DefaultHook};
}  // namespace

void SetTimeScale(double scale) { g_scale = scale > 0 ? scale : 1.0; }

double TimeScale() { return g_scale; }

int ScaledInterval(int milliseconds) {
  if (milliseconds <= 0) return 0;
  const double scaled = std::round(milliseconds * g_scale.load());
  return scaled < 1 ? 1 : static_cast<int>(scaled);
}

void Sleep(int milliseconds) {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(ScaledInterval(milliseconds)));
}

TExceptionHook SetExceptionHook(TExceptionHook hook) {
  return g_hook.exchange(hook ? hook : &DefaultHook);
}

void HandleException(const std::exception& error) { g_hook.load()(error); }

}  // namespace smpp::platform
