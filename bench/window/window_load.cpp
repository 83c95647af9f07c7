// The demo window's own load test: the real TForm1, shown offscreen, binds
// to the minimal blocking SMSC (on its own threads) and runs its SUBMIT_SM
// load test for --ms, log included. k comes from the window's report line.
// While it runs, probes measure how late the event loop answers timers and
// posted input, and how often Memo1 repaints. Memory is read idle after
// bind, after the test, and after the log is cleared.
//
//   QT_QPA_PLATFORM=offscreen window_load [--ms 3000] [--idle-ms 500]
#include <malloc.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "load_common.h"
#include "usmppclientdemo.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int Flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * v.size()));
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Calls `on` for every event of `type` a watched object receives, before
// the object handles it.
class TEventTap : public QObject {
 public:
  TEventTap(QEvent::Type type, std::function<void(QEvent*)> on)
      : type_(type), on_(std::move(on)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == type_) on_(event);
    return QObject::eventFilter(watched, event);
  }

 private:
  QEvent::Type type_;
  std::function<void(QEvent*)> on_;
};

// The window's report line (after its time of day), searched from the end of
// the log so the whole log is never copied.
bool FindReport(const TLogView& log, int& sent, int& ms) {
  static const QRegularExpression re(
      QStringLiteral("^(?:\\d\\d:\\d\\d:\\d\\d\\.\\d{3} )?"
                     "Send (\\d+) in (\\d+) milisecond\\(s\\) $"));
  for (int r = log.RowCount() - 1; r >= 0 && r >= log.RowCount() - 64; --r) {
    const auto m = re.match(log.Row(r).text);
    if (m.hasMatch()) {
      sent = m.captured(1).toInt();
      ms = m.captured(2).toInt();
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int ms = Flag(argc, argv, "--ms", 3000);
  const int idle_ms = Flag(argc, argv, "--idle-ms", 500);
  if (ms < 1 || ms > 600000 || idle_ms < 0 || idle_ms > 60000) {
    std::fprintf(stderr, "window_load: bad --ms or --idle-ms\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");

  // Declared first so it outlives the window, which closes without notice.
  load::TBlockingSmsc server;
  if (!server.Start()) {
    std::perror("window_load: listen");
    return 1;
  }

  QApplication app(argc, argv);
  int rc = 0;
  // No ini file: the minimal server takes any password.
  TForm1 form(nullptr, QStringLiteral("/nonexistent/window_load.ini"));
  form.ShowMessage = [&](const QString& text) {
    std::fprintf(stderr, "window_load: message: %s\n", qPrintable(text));
    rc = 1;
    app.quit();
  };
  form.edHost->setText(QStringLiteral("127.0.0.1"));
  form.edPort->setText(QString::number(server.Port()));
  form.Edit1->setText(QString::number(ms));
  form.show();

  // Probes, active only while the load test runs.
  bool probing = false;
  std::vector<double> lateness, input_latency, paint_gaps, flush_ms;
  int paints = 0, keys_posted = 0, keys_seen = 0, clicks_posted = 0,
      clicks_seen = 0;
  Clock::time_point last_paint, flush_start, input_posted;
  bool input_pending = false;

  TEventTap paint_tap(QEvent::Paint, [&](QEvent*) {
    if (!probing) return;
    const auto now = Clock::now();
    if (paints > 0) paint_gaps.push_back(Ms(now - last_paint));
    last_paint = now;
    ++paints;
  });
  form.Memo1->viewport()->installEventFilter(&paint_tap);

  auto input_seen = [&](int& counter) {
    if (!probing) return;
    ++counter;
    if (input_pending) input_latency.push_back(Ms(Clock::now() - input_posted));
    input_pending = false;
  };
  TEventTap key_tap(QEvent::KeyPress, [&](QEvent*) { input_seen(keys_seen); });
  TEventTap click_tap(QEvent::MouseButtonPress,
                      [&](QEvent*) { input_seen(clicks_seen); });
  form.edPhone->installEventFilter(&key_tap);
  form.edPhone->installEventFilter(&click_tap);

  // The log's batching timer; its timeout runs FlushLog first and then the
  // slot connected here.
  auto* flush_timer = form.findChild<QTimer*>(QStringLiteral("LogFlushTimer"),
                                              Qt::FindDirectChildrenOnly);
  if (!flush_timer) {
    std::fprintf(stderr, "window_load: no LogFlushTimer\n");
    return 1;
  }
  TEventTap flush_tap(QEvent::Timer,
                      [&](QEvent*) { flush_start = Clock::now(); });
  flush_timer->installEventFilter(&flush_tap);
  QObject::connect(flush_timer, &QTimer::timeout, &app, [&] {
    if (probing) flush_ms.push_back(Ms(Clock::now() - flush_start));
  });

  // A 50 ms tick that notes how late it fires and, every other tick, posts a
  // key press or a click to edPhone (which the load test does not read).
  constexpr int kTickMs = 50;
  int ticks = 0;
  std::function<void()> tick;
  Clock::time_point due;
  auto schedule_tick = [&] {
    due = Clock::now() + std::chrono::milliseconds(kTickMs);
    QTimer::singleShot(kTickMs, Qt::PreciseTimer, &app, tick);
  };
  tick = [&] {
    if (!probing) return;
    lateness.push_back(std::max(0.0, Ms(Clock::now() - due)));
    if (++ticks % 2 == 0) {
      input_pending = true;
      input_posted = Clock::now();
      if ((ticks / 2) % 2 == 0) {
        ++keys_posted;
        QCoreApplication::postEvent(
            form.edPhone, new QKeyEvent(QEvent::KeyPress, Qt::Key_A,
                                        Qt::NoModifier, QStringLiteral("a")));
        QCoreApplication::postEvent(
            form.edPhone, new QKeyEvent(QEvent::KeyRelease, Qt::Key_A,
                                        Qt::NoModifier, QStringLiteral("a")));
      } else {
        ++clicks_posted;
        const QPointF at(form.edPhone->width() / 2.0,
                         form.edPhone->height() / 2.0);
        const QPointF global = form.edPhone->mapToGlobal(at);
        QCoreApplication::postEvent(
            form.edPhone,
            new QMouseEvent(QEvent::MouseButtonPress, at, global,
                            Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(
            form.edPhone,
            new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
      }
    }
    schedule_tick();
  };

  // SentCount() each second shows whether the growing log slows the test.
  std::vector<int> per_second;
  QTimer second;
  second.setTimerType(Qt::PreciseTimer);
  second.setInterval(1000);
  int last_count = 0;
  QObject::connect(&second, &QTimer::timeout, &app, [&] {
    if (!form.LoadTestRunning()) return second.stop();
    per_second.push_back(form.SentCount() - last_count);
    last_count = form.SentCount();
  });

  load::TMemory idle{}, end{}, cleared{};
  int idle_blocks = 0, end_blocks = 0, end_chars = 0;
  int sent = 0, report_ms = 0;
  double cpu0 = 0, cpu1 = 0;
  Clock::time_point t0, t1;
  const QString phone_before = form.edPhone->text();

  // Polls `done` every 10 ms for at most `limit_ms`, then runs `next`.
  auto wait_for = [&](std::function<bool()> done, int limit_ms,
                      const char* what, std::function<void()> next) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    auto* poll = new QTimer(&app);
    poll->setInterval(10);
    QObject::connect(
        poll, &QTimer::timeout, poll, [&, poll, done, next, deadline, what] {
          if (done()) {
            poll->deleteLater();
            poll->stop();
            return next();
          }
          if (Clock::now() > deadline) {
            poll->stop();
            std::fprintf(stderr, "window_load: timed out waiting for %s\n",
                         what);
            rc = 1;
            app.quit();
          }
        });
    poll->start();
  };

  auto report = [&] {
    const double seconds = Ms(t1 - t0) / 1000;
    const double lines = end_blocks - idle_blocks;
    const double heap_growth = static_cast<double>(end.heap_in_use) -
                               static_cast<double>(idle.heap_in_use);
    std::printf(
        "window sent=%d report_ms=%d seconds=%.3f rate=%.0f cpu_us_per_rt=%.2f "
        "ticks=%zu late_p99_ms=%.2f late_max_ms=%.2f "
        "input_posted=%d input_seen=%d input_p99_ms=%.2f input_max_ms=%.2f "
        "phone_chars_added=%lld "
        "paints=%d paint_gap_p99_ms=%.2f paint_gap_max_ms=%.2f "
        "flushes=%zu flush_total_ms=%.1f flush_p99_ms=%.2f flush_max_ms=%.2f "
        "idle_rss_kb=%ld idle_hwm_kb=%ld end_rss_kb=%ld end_hwm_kb=%ld "
        "cleared_rss_kb=%ld heap_idle=%zu heap_end=%zu heap_cleared=%zu "
        "log_lines_added=%.0f log_chars=%d heap_bytes_per_msg=%.1f "
        "heap_bytes_per_line=%.1f rss_bytes_per_msg=%.1f per_second=%s\n",
        sent, report_ms, seconds, sent / (report_ms / 1000.0),
        sent ? (cpu1 - cpu0) * 1e6 / sent : 0.0, lateness.size(),
        Percentile(lateness, 0.99), Max(lateness), keys_posted + clicks_posted,
        keys_seen + clicks_seen, Percentile(input_latency, 0.99),
        Max(input_latency),
        static_cast<long long>(form.edPhone->text().size() -
                               phone_before.size()),
        paints, Percentile(paint_gaps, 0.99), Max(paint_gaps), flush_ms.size(),
        [&] {
          double s = 0;
          for (double f : flush_ms) s += f;
          return s;
        }(),
        Percentile(flush_ms, 0.99), Max(flush_ms), idle.vm_rss_kb,
        idle.vm_hwm_kb, end.vm_rss_kb, end.vm_hwm_kb, cleared.vm_rss_kb,
        idle.heap_in_use, end.heap_in_use, cleared.heap_in_use, lines,
        end_chars, sent ? heap_growth / sent : 0.0,
        lines > 0 ? heap_growth / lines : 0.0,
        sent ? (end.vm_rss_kb - idle.vm_rss_kb) * 1024.0 / sent : 0.0,
        [&] {
          QStringList parts;
          for (int n : per_second) parts << QString::number(n);
          return parts.join(',').toStdString();
        }()
            .c_str());
    std::fflush(stdout);
    app.quit();
  };

  auto clear_log = [&] {
    // Shows where the growth lives: the log's document gives it back.
    form.ClearLog();
    QTimer::singleShot(200, &app, [&] {
      ::malloc_trim(0);
      cleared = load::ReadMemory();
      report();
    });
  };

  auto after_test = [&] {
    // Lets the last answer arrive, as the headless host does.
    QTimer::singleShot(300, &app, [&] {
      form.FlushLog();
      if (!FindReport(*form.Memo1, sent, report_ms)) {
        std::fprintf(stderr, "window_load: no report line in the log\n");
        rc = 1;
        return app.quit();
      }
      end_blocks = form.Memo1->LineCount();
      end_chars = 0;
      for (int r = 0; r < form.Memo1->RowCount(); ++r)
        end_chars += static_cast<int>(form.Memo1->Row(r).text.size()) + 1;
      end = load::ReadMemory();
      clear_log();
    });
  };

  auto start_test = [&] {
    form.FlushLog();
    idle = load::ReadMemory();
    idle_blocks = form.Memo1->LineCount();
    probing = true;
    schedule_tick();
    cpu0 = load::ProcessCpuSeconds();
    t0 = Clock::now();
    form.Button4->click();
    second.start();
    wait_for([&] { return !form.LoadTestRunning(); }, ms + 10000,
             "the end of the load test",
             [&] {
               t1 = Clock::now();
               cpu1 = load::ProcessCpuSeconds();
               probing = false;
               after_test();
             });
  };

  auto bound = [&] {
    form.FlushLog();
    const QString log = form.LogText();
    return log.contains(QStringLiteral("bind Tcx OK")) &&
           log.contains(QStringLiteral("bind Rcx OK"));
  };

  // Bounded overall: nothing here waits for a human or a lost answer.
  QTimer::singleShot(idle_ms + ms + 30000, &app, [&] {
    std::fprintf(stderr, "window_load: did not finish in time\n");
    rc = 1;
    app.quit();
  });
  QTimer::singleShot(0, &app, [&] {
    form.Button2->click();
    wait_for(bound, 5000, "both binds",
             [&] { QTimer::singleShot(idle_ms, &app, start_test); });
  });
  app.exec();
  return rc;
}
