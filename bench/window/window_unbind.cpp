// The demo window's "Unbind" click against the bundled simulator, run as a
// process of its own. The real TForm1, shown offscreen, binds; then, round
// after round, a mouse press and release are posted to Button3 and timed:
// from the release reaching the button to the click handler returning
// (a slot connected after the form's runs right after it), and from the
// post. A 50 ms probe timer notes how late the event loop answers it
// around each click, as window_load does. "Bind" rebinds for the next
// round. Target: the handler returns within 100 ms.
//
//   QT_QPA_PLATFORM=offscreen window_unbind [--rounds 20]
//       [--smscsim build/tools/smscsim/smscsim]
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <chrono>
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

const char* Arg(int argc, char** argv, const char* name, const char* dflt) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return dflt;
}

double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

double Min(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Calls `on` for every event of `type` the watched object receives, before
// the object handles it.
class TEventTap : public QObject {
 public:
  TEventTap(QEvent::Type type, std::function<void()> on)
      : type_(type), on_(std::move(on)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == type_) on_();
    return QObject::eventFilter(watched, event);
  }

 private:
  QEvent::Type type_;
  std::function<void()> on_;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int rounds = std::atoi(Arg(argc, argv, "--rounds", "20"));
  const QString simulator = QString::fromLocal8Bit(Arg(
      argc, argv, "--smscsim",
      qPrintable(app.applicationDirPath() + "/../../tools/smscsim/smscsim")));
  if (rounds < 1 || rounds > 1000) {
    std::fprintf(stderr, "window_unbind: --rounds from 1 to 1000\n");
    return 2;
  }

  QProcess smsc;
  smsc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  smsc.start(simulator, {"--port", "0", "--quiet"});
  int port = 0;
  static const QRegularExpression listening(
      "listening on 127\\.0\\.0\\.1:(\\d+)");
  for (int i = 0; i < 50 && port == 0 && smsc.waitForReadyRead(100);) {
    const auto m = listening.match(QString::fromLatin1(smsc.readLine()));
    if (m.hasMatch()) port = m.captured(1).toInt();
    ++i;
  }
  if (port == 0) {
    std::fprintf(stderr, "window_unbind: no port from %s\n",
                 qPrintable(simulator));
    return 1;
  }

  int rc = 0;
  TForm1 form(nullptr, QStringLiteral("/nonexistent/window_unbind.ini"));
  form.ShowMessage = [&](const QString& text) {
    std::fprintf(stderr, "window_unbind: message: %s\n", qPrintable(text));
    rc = 1;
    app.quit();
  };
  form.edHost->setText(QStringLiteral("127.0.0.1"));
  form.edPort->setText(QString::number(port));
  form.show();
  smpp::TSmppClient& client = *form.SmppClient1;

  // The probe: a 50 ms tick noting how late it fires.
  constexpr int kTickMs = 50;
  std::vector<double> late_round;  // lateness of ticks in this round
  std::vector<double> late_all;
  Clock::time_point due;
  std::function<void()> tick = [&] {
    const double late = std::max(0.0, Ms(Clock::now() - due));
    late_round.push_back(late);
    late_all.push_back(late);
    due = Clock::now() + std::chrono::milliseconds(kTickMs);
    QTimer::singleShot(kTickMs, Qt::PreciseTimer, &app, tick);
  };

  Clock::time_point posted, released, returned;
  bool closed_on_return = false;
  TEventTap release_tap(QEvent::MouseButtonRelease,
                        [&] { released = Clock::now(); });
  form.Button3->installEventFilter(&release_tap);
  // Connected after the form's own slot, so it runs once Button3Click
  // has returned.
  QObject::connect(form.Button3, &QPushButton::clicked, &app, [&] {
    returned = Clock::now();
    closed_on_return = client.RcxState() == smpp::TLinkState::Closed &&
                       client.TcxState() == smpp::TLinkState::Closed &&
                       !client.Rcx().ClientSocket().Active() &&
                       !client.Tcx().ClientSocket().Active();
  });

  std::vector<double> handler_ms, posted_ms, late_max_ms;
  int round = 0;

  // Polls `done` every 5 ms for at most `limit_ms`, then runs `next`.
  std::function<void(std::function<bool()>, int, const char*,
                     std::function<void()>)>
      wait_for = [&](std::function<bool()> done, int limit_ms, const char* what,
                     std::function<void()> next) {
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(limit_ms);
        auto* poll = new QTimer(&app);
        poll->setInterval(5);
        QObject::connect(poll, &QTimer::timeout, poll,
                         [&, poll, done, next, deadline, what] {
                           if (done()) {
                             poll->stop();
                             poll->deleteLater();
                             return next();
                           }
                           if (Clock::now() > deadline) {
                             poll->stop();
                             std::fprintf(stderr,
                                          "window_unbind: timed out waiting "
                                          "for %s\n",
                                          what);
                             rc = 1;
                             app.quit();
                           }
                         });
        poll->start();
      };
  auto bound = [&] {
    return client.RcxState() == smpp::TLinkState::Bound &&
           client.TcxState() == smpp::TLinkState::Bound;
  };

  std::function<void()> next_round;
  auto click_unbind = [&] {
    late_round.clear();
    returned = released = Clock::time_point{};
    const QPointF at(form.Button3->width() / 2.0, form.Button3->height() / 2.0);
    const QPointF global = form.Button3->mapToGlobal(at);
    posted = Clock::now();
    QCoreApplication::postEvent(
        form.Button3,
        new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        form.Button3,
        new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier));
    // Ticks go on for 150 ms after the click, then the round is noted.
    wait_for([&] { return returned != Clock::time_point{}; }, 5000,
             "the Unbind click",
             [&] {
               QTimer::singleShot(150, &app, [&] {
                 handler_ms.push_back(Ms(returned - released));
                 posted_ms.push_back(Ms(returned - posted));
                 late_max_ms.push_back(Max(late_round));
                 std::printf(
                     "round=%d handler_ms=%.3f posted_to_return_ms=%.3f "
                     "closed=%d tick_late_max_ms=%.2f\n",
                     round, handler_ms.back(), posted_ms.back(),
                     closed_on_return ? 1 : 0, late_max_ms.back());
                 std::fflush(stdout);
                 if (!closed_on_return) rc = 1;
                 next_round();
               });
             });
  };
  next_round = [&] {
    if (++round > rounds || rc != 0) {
      std::printf(
          "unbind handler_ms median=%.3f min=%.3f max=%.3f "
          "posted_to_return_ms median=%.3f max=%.3f tick_late_max_ms=%.2f "
          "rounds=%zu target_ms=100 %s\n",
          load::Median(handler_ms), Min(handler_ms), Max(handler_ms),
          load::Median(posted_ms), Max(posted_ms), Max(late_all),
          handler_ms.size(), Max(handler_ms) < 100 ? "met" : "missed");
      return app.quit();
    }
    form.Button2->click();
    wait_for(bound, 5000, "both binds",
             [&] { QTimer::singleShot(100, &app, click_unbind); });
  };

  // Bounded overall: nothing here waits for a human or a lost answer.
  QTimer::singleShot(rounds * 2000 + 10000, &app, [&] {
    std::fprintf(stderr, "window_unbind: did not finish in time\n");
    rc = 1;
    app.quit();
  });
  QTimer::singleShot(0, &app, [&] {
    due = Clock::now() + std::chrono::milliseconds(kTickMs);
    QTimer::singleShot(kTickMs, Qt::PreciseTimer, &app, tick);
    next_round();
  });
  app.exec();
  smsc.terminate();
  if (!smsc.waitForFinished(3000)) smsc.kill();
  smsc.waitForFinished(1000);
  return rc;
}
