// smppgw: a headless gateway that takes requests from a Redis stream shared
// with other gateways, sends them through its SMSC accounts and writes back
// results, receipts and incoming messages. See docs/SCALING.md.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>

#include "config.h"
#include "gateway.h"
#include "metrics.h"

namespace {

// The handler only records which signal came. The watch timer in main picks it up on the event
// loop and does the work there.
volatile std::sig_atomic_t g_signal = 0;
void OnSignal(int sig) { g_signal = sig; }

// Exit status 2 covers both bad settings and a metrics address that cannot be listened on.
int Usage(const QString& message) {
  std::fprintf(stderr, "smppgw: %s\nTry 'smppgw --help'.\n",
               message.toUtf8().constData());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("smppgw");

  QCommandLineParser p;
  p.setApplicationDescription(
      "A gateway between Redis Streams and SMSC accounts. Requests come from\n"
      "<prefix>:submit (one consumer group for every gateway), results go to\n"
      "<prefix>:result, receipts to <prefix>:receipt, incoming messages to\n"
      "<prefix>:mo. Accounts come from --config (JSON) or, for one account,\n"
      "from --smsc and --system-id; passwords from a file or SMPP_PASSWORD.\n"
      "SIGTERM or SIGINT: stop reading, finish or hand back, unbind, exit 0.");
  smppgw::AddOptions(p);
  p.process(app);

  smppgw::TGatewayConfig config;
  QString error;
  if (!smppgw::ReadSettings(p, config, error)) return Usage(error);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Ignoring SIGPIPE makes a write to a closed socket fail with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  smppgw::TGateway gateway(config);
  // The server is always built but listens only when a metrics host is set.
  smppgw::TMetricsServer metrics([&gateway] { return gateway.Metrics(); });
  if (!config.metrics_host.empty()) {
    std::string why;
    if (!metrics.Listen(config.metrics_host, config.metrics_port, why))
      return Usage(QString::fromStdString(why));
  }
  QTimer watch;
  // Polls every 50 ms. Stopping the timer on the first signal means Shutdown runs only once,
  // however many signals follow, and the process exits 0 when the gateway calls back.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (g_signal == 0) return;
    watch.stop();
    gateway.Shutdown([] { QCoreApplication::exit(0); });
  });
  watch.start(50);
  gateway.Start();
  return QCoreApplication::exec();
}
