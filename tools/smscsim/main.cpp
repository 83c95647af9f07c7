// smscsim: the bundled SMSC simulator on 127.0.0.1.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

#include "smscsim.h"

namespace {

bool ParseInt(const QCommandLineParser& parser, const QString& name, int min,
              int max, int& value) {
  if (!parser.isSet(name)) return true;
  bool ok = false;
  const int v = parser.value(name).toInt(&ok);
  if (!ok || v < min || v > max) {
    std::fprintf(stderr, "smscsim: --%s wants a number from %d to %d\n",
                 name.toLatin1().constData(), min, max);
    return false;
  }
  value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("smscsim");

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "SMPP 3.4 SMSC simulator on 127.0.0.1. Prints \"listening on "
      "127.0.0.1:<port>\" once it accepts connections.");
  parser.addHelpOption();
  parser.addOptions({
      {"port", "TCP port; 0 picks a free one (default 2775).", "N", "2775"},
      {"system-id", "Accept only this system_id (default: any).", "X"},
      {"password", "Accept only this password (default: any).", "Y"},
      {"receipt-delay", "Delay before a delivery receipt (default 200).", "MS",
       "200"},
      {"receipt-layout",
       "short: text in short_message (default); payload: sm_length 0 and "
       "the text in message_payload.",
       "short|payload", "short"},
      {"mo-every", "Send an MO deliver_sm to every receiver every MS.", "MS"},
      {"quiet", "No per-PDU log lines (for load runs)."},
  });
  parser.process(app);

  smscsim::TSmscOptions options;
  int port = 2775;
  if (!ParseInt(parser, "port", 0, 65535, port) ||
      !ParseInt(parser, "receipt-delay", 0, 3600000, options.receiptDelayMs) ||
      !ParseInt(parser, "mo-every", 0, 3600000, options.moEveryMs))
    return 2;
  options.systemId = parser.value("system-id");
  options.password = parser.value("password");
  options.quiet = parser.isSet("quiet");
  const QString layout = parser.value("receipt-layout");
  if (layout == "payload") {
    options.receiptLayout = smscsim::TReceiptLayout::Payload;
  } else if (layout != "short") {
    std::fprintf(stderr, "smscsim: --receipt-layout is short or payload\n");
    return 2;
  }

  smscsim::TSmscSimulator simulator(options);
  if (!simulator.listen(static_cast<quint16>(port))) {
    std::fprintf(stderr, "smscsim: cannot listen on 127.0.0.1:%d: %s\n", port,
                 simulator.errorString().toLocal8Bit().constData());
    return 1;
  }
  // Launch scripts read the port from this line.
  std::printf("listening on 127.0.0.1:%u\n", simulator.serverPort());
  std::fflush(stdout);
  return app.exec();
}
