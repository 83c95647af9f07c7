// Process-wide services of the platform layer: time, and the place where an
// exception that reaches the event loop ends up.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace smpp::platform {

// Scales every timer interval and Sleep of the platform layer. 1.0 is real
// time. Tests set a small factor so a 5000 ms retry takes milliseconds.
void SetTimeScale(double scale);
double TimeScale();
int ScaledInterval(int milliseconds);

// A monotonic clock in milliseconds on the same scale as the timers: with
// a scale of 0.01 it runs 100 times faster than real time.
int64_t NowMs();

// Why a link went down and other session facts, on the Qt logging category
// "smpp.link" (off by default: QT_LOGGING_RULES="smpp.link.debug=true").
void LogLink(std::string_view text);

// Blocks the calling thread; nothing else is handled meanwhile.
void Sleep(int milliseconds);

// The current local date and time as the user's locale writes them by
// default: short date, one blank, long time.
std::string LocalDateTimeText();
// The current local time of day in the locale's long format.
std::string LocalTimeText();

// An exception raised inside a notification has nowhere to go but the event
// loop; it is handed to this hook instead (default: a warning on stderr).
using TExceptionHook = void (*)(const std::exception& error);
TExceptionHook SetExceptionHook(TExceptionHook hook);
void HandleException(const std::exception& error);

}  // namespace smpp::platform
