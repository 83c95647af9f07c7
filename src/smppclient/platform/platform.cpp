#include "smppclient/platform/platform.h"

#include <QDateTime>
#include <QLocale>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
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

int64_t NowMs() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const double scale = g_scale.load(std::memory_order_relaxed);
  // Read on every step: the unscaled clock takes no division by a double.
  if (scale == 1.0)
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  const double ms = std::chrono::duration<double, std::milli>(since).count();
  return static_cast<int64_t>(ms / scale);
}

namespace {
Q_LOGGING_CATEGORY(lcLink, "smpp.link", QtInfoMsg)
}

void LogLink(std::string_view text) {
  qCDebug(lcLink, "%.*s", static_cast<int>(text.size()), text.data());
}

void Sleep(int milliseconds) {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(ScaledInterval(milliseconds)));
}

TExceptionHook SetExceptionHook(TExceptionHook hook) {
  return g_hook.exchange(hook ? hook : &DefaultHook);
}

namespace {
// The locale's long time format without its time zone, which a desktop's
// "long time" does not show.
QString LongTimeFormat(const QLocale& locale) {
  static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
  return locale.timeFormat(QLocale::LongFormat).remove(zone).trimmed();
}
}  // namespace

std::string LocalDateTimeText() {
  // The text only changes once a second, and formatting it through the
  // locale is most of an incoming message's cost: keep the last one.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t second = std::time(nullptr);
  if (second == cached_second) return cached;
  const QDateTime now = QDateTime::fromSecsSinceEpoch(second);
  const QLocale locale = QLocale::system();
  cached = (locale.toString(now.date(), QLocale::ShortFormat) + ' ' +
            locale.toString(now.time(), LongTimeFormat(locale)))
               .toStdString();
  cached_second = second;
  return cached;
}

std::string LocalTimeText() {
  const QLocale locale = QLocale::system();
  return locale.toString(QTime::currentTime(), LongTimeFormat(locale))
      .toStdString();
}

void HandleException(const std::exception& error) { g_hook.load()(error); }

}  // namespace smpp::platform
