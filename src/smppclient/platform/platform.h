// Process-wide services of the platform layer: time, and the place where an
// exception that reaches the event loop ends up.
#pragma once

#include <exception>
#include <string>

namespace smpp::platform {

// Scales every timer interval and Sleep of the platform layer. 1.0 is real
// time. Tests set a small factor so a 5000 ms retry takes milliseconds.
void SetTimeScale(double scale);
double TimeScale();
int ScaledInterval(int milliseconds);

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
