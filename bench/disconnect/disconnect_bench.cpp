// Disconnect on a healthy loopback SMSC: how long the call takes to return,
// and how each TCP connection ends as the SMSC sees it (FIN or RST). The
// SMSC is a separate process: unbind_smsc beside this program by default,
// which reports every close. Not part of ctest.
//
//   disconnect_bench [--rounds 20] [--server PATH]
//   disconnect_bench --smscsim PATH    # the bundled simulator: time only
//
// Each round: Connect, wait until both links are bound, let them rest
// 20 ms, time Disconnect(), then collect the SMSC's two close lines.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "load_common.h"
#include "smppclient/smppclient.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks done before the deadline, so a predicate that is already true returns at once. Each pass
// runs Qt events for up to 5 ms and then sleeps 100 µs. An always-false predicate turns this into
// an event-pumping wait.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(100);
  }
  return true;
}

// Only a flag followed by a value matches, and the first occurrence wins.
const char* Arg(int argc, char** argv, const char* name, const char* dflt) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return dflt;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // A non-numeric --rounds gives 0, which the range check rejects.
  const int rounds = std::atoi(Arg(argc, argv, "--rounds", "20"));
  const QString smscsim =
      QString::fromLocal8Bit(Arg(argc, argv, "--smscsim", ""));
  // --smscsim overrides --server; the default is unbind_smsc in this program's own directory.
  const QString server =
      smscsim.isEmpty()
          ? QString::fromLocal8Bit(
                Arg(argc, argv, "--server",
                    qPrintable(app.applicationDirPath() + "/unbind_smsc")))
          : smscsim;
  if (rounds < 1 || rounds > 1000) {
    std::fprintf(stderr, "disconnect_bench: --rounds from 1 to 1000\n");
    return 2;
  }
  const bool sees_closes = smscsim.isEmpty();

  QProcess smsc;
  smsc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // unbind_smsc is asked to run for 600 seconds, while the simulator listens on a free port and
  // keeps quiet. Both report their port on a "listening on" line.
  smsc.start(server, sees_closes ? QStringList{"--seconds", "600"}
                                 : QStringList{"--port", "0", "--quiet"});
  if (!smsc.waitForStarted(5000)) {
    std::fprintf(stderr, "disconnect_bench: cannot start %s\n",
                 qPrintable(server));
    return 1;
  }
  // Every line the SMSC prints, as it comes.
  QStringList lines;
  QByteArray partial;
  // Output is buffered until a newline arrives, so only complete lines reach `lines` and any tail
  // waits for the next read.
  auto read_lines = [&] {
    partial += smsc.readAllStandardOutput();
    for (qsizetype nl; (nl = partial.indexOf('\n')) >= 0;) {
      lines << QString::fromLatin1(partial.left(nl));
      partial.remove(0, nl + 1);
    }
  };
  QObject::connect(&smsc, &QProcess::readyReadStandardOutput, read_lines);
  int port = 0;
  static const QRegularExpression listening(
      "listening on 127\\.0\\.0\\.1:(\\d+)");
  if (!PumpUntil(
          [&] {
            for (const QString& l : lines)
              if (auto m = listening.match(l); m.hasMatch())
                port = m.captured(1).toInt();
            return port > 0;
          },
          5000)) {
    std::fprintf(stderr, "disconnect_bench: no port from %s\n",
                 qPrintable(server));
    return 1;
  }
  // Startup output is dropped so that the close scans see only lines written during the rounds.
  lines.clear();

  smpp::TSmppClient client;
  client.ClientInfo().Host = "127.0.0.1";
  client.ClientInfo().Port = port;
  client.ClientInfo().UserID = "bench";
  client.ClientInfo().Password = "bench";
  client.ClientInfo().SystemType = "tcp";

  std::vector<double> times;
  std::map<std::string, int> closes;  // "fin", "rst", ...
  int rc = 0;
  // Captures the close kind, the bind value in hex, the unbound flag and the microseconds from
  // unbind_resp to close.
  static const QRegularExpression close_line(
      "^close (\\S+) conn=\\d+ bind=0x(\\S+) unbound=(\\d) "
      "close_after_unbind_resp_us=(-?\\d+)");
  std::vector<double> close_after_us;
  // The loop stops after the first round that fails to bind or to close.
  for (int r = 1; r <= rounds && rc == 0; ++r) {
    client.Connect();
    if (!PumpUntil(
            [&] {
              return client.RcxState() == smpp::TLinkState::Bound &&
                     client.TcxState() == smpp::TLinkState::Bound;
            },
            5000)) {
      std::fprintf(stderr, "disconnect_bench: round %d: no bind\n", r);
      rc = 1;
      break;
    }
    PumpUntil([] { return false; }, 20);  // at rest
    // Only the Disconnect call is timed. The state checks below run after it returns, without
    // pumping events.
    const auto t0 = Clock::now();
    client.Disconnect();
    const auto t1 = Clock::now();
    const double ms =
        std::chrono::duration<double, std::milli>(t1 - t0).count();
    times.push_back(ms);
    const bool closed = client.RcxState() == smpp::TLinkState::Closed &&
                        client.TcxState() == smpp::TLinkState::Closed &&
                        !client.Rcx().ClientSocket().Active() &&
                        !client.Tcx().ClientSocket().Active();
    std::string rcx = "?", tcx = "?";
    if (sees_closes) {
      // A bind value ending in 1 is credited to rcx and any other to tcx. Closes without an unbind
      // get a -no-unbind suffix. If 2000 ms pass without both, a "?" is tallied.
      PumpUntil(
          [&] {
            for (const QString& l : lines) {
              const auto m = close_line.match(l);
              if (!m.hasMatch()) continue;
              const std::string how =
                  m.captured(3) == "1"
                      ? m.captured(1).toStdString()
                      : m.captured(1).toStdString() + "-no-unbind";
              (m.captured(2).endsWith('1') ? rcx : tcx) = how;
              close_after_us.push_back(m.captured(4).toDouble());
            }
            lines.clear();
            return rcx != "?" && tcx != "?";
          },
          2000);
      ++closes[rcx];
      ++closes[tcx];
    }
    std::printf(
        "round=%d disconnect_ms=%.3f closed=%d rcx_close=%s tcx_close=%s\n", r,
        ms, closed ? 1 : 0, rcx.c_str(), tcx.c_str());
    if (!closed) rc = 1;
  }
  if (!times.empty()) {
    std::printf("disconnect_ms median=%.3f min=%.3f max=%.3f rounds=%zu",
                load::Median(times),
                *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), times.size());
    for (const auto& [how, n] : closes) std::printf(" %s=%d", how.c_str(), n);
    if (!close_after_us.empty())
      std::printf(" close_after_unbind_resp_us_median=%.0f",
                  load::Median(close_after_us));
    std::printf("\n");
  }
  // unbind_smsc ends when its input closes; the simulator is told to.
  if (sees_closes)
    smsc.closeWriteChannel();
  else
    smsc.terminate();
  // If the SMSC has not exited after 3 seconds, it is terminated and waited for again.
  if (!smsc.waitForFinished(3000)) {
    smsc.terminate();
    smsc.waitForFinished(3000);
  }
  return rc;
}
