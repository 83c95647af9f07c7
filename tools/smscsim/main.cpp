// smscsim: the bundled SMSC simulator on loopback.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <cstdio>

#include "smscsim.h"

namespace {

// Leaves `value` untouched when the option was not typed, so the caller's variable supplies the
// default; isSet is false for a default declared in addOptions. A non-number or a value outside
// min..max (e.g. --port 70000) prints the allowed range and returns false.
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

// A command status as 0x-prefixed hex or decimal.
bool ParseStatus(const QCommandLineParser& parser, const QString& name,
                 uint32_t& value) {
  // Same contract as ParseInt. Text starting with 0x or 0X is read as hex after the prefix and
  // anything else as decimal, so 0x58 and 88 give the same status. A bare 0x leaves nothing to
  // convert and is refused.
  if (!parser.isSet(name)) return true;
  const QString text = parser.value(name);
  bool ok = false;
  const uint32_t v = text.startsWith("0x", Qt::CaseInsensitive)
                         ? text.mid(2).toUInt(&ok, 16)
                         : text.toUInt(&ok, 10);
  if (!ok) {
    std::fprintf(stderr, "smscsim: --%s wants a status such as 0x58 or 88\n",
                 name.toLatin1().constData());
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
      "SMPP 3.4 SMSC simulator on loopback. Prints \"listening on "
      "<address>:<port>\" (and \" (TLS)\") once it accepts connections.");
  parser.addHelpOption();
  parser.addOptions({
      {"port", "TCP port; 0 picks a free one (default 2775).", "N", "2775"},
      {{"listen", "host"},
       "Loopback address to listen on: 127.0.0.1 (default), another 127.x "
       "address or ::1; any other address or a host name is refused.",
       "ADDR",
       "127.0.0.1"},
      {"tls-cert", "Serve SMPP over TLS with this PEM certificate (chain).",
       "FILE"},
      {"tls-key", "The TLS certificate's PEM private key, unencrypted.",
       "FILE"},
      {"system-id", "Accept only this system_id (default: any).", "X"},
      {"password", "Accept only this password (default: any).", "Y"},
      {"receipt-delay", "Delay before a delivery receipt (default 200).", "MS",
       "200"},
      {"receipt-layout",
       "short: text in short_message (default); payload: sm_length 0 and "
       "the text in message_payload.",
       "short|payload", "short"},
      {"mo-every", "Send an MO deliver_sm to every receiver every MS.", "MS"},
      {"mo-coding",
       "data_coding of the timed MO: 0 GSM, 1 IA5, 3 Latin-1, 8 "
       "UCS-2 (default 0).",
       "N", "0"},
      {"mo-parts", "Send the timed MO as N concatenated parts (8-bit UDH).",
       "N", "1"},
      {"quiet", "No per-PDU log lines (for load runs)."},
      {"refuse-bind", "Refuse every bind with status S (e.g. 0x0E).", "S"},
      {"refuse-bind-close", "Close the connection after a refused bind."},
      {"refuse-submit-every",
       "Refuse every Nth submit_sm/submit_multi/data_sm (counted over all "
       "sessions).",
       "N"},
      {"refuse-submit-status",
       "Status of those refusals (default 0x45; 0x58 throttles); alone, "
       "refuses every submit.",
       "S"},
      {"refuse-dest",
       "Refuse destinations matching this regular expression from their "
       "start (a plain number is a prefix).",
       "PATTERN"},
      {"refuse-dest-status", "Status for --refuse-dest (default 0x0B).", "S"},
      {"no-enquire-link-resp", "Never answer enquire_link."},
      {"drop-mid-pdu",
       "After N PDUs sent to a session, send half of the next and close.", "N"},
      {"max-rate",
       "Accept at most N submits per second per bind; beyond: "
       "ESME_RTHROTTLED.",
       "N"},
      {"submit-log",
       "Append source, destination and text of every accepted submit_sm to "
       "FILE, one tab-separated line each.",
       "FILE"},
  });
  // QCommandLineParser handles --help here and stops on unknown options, before any value below is
  // read.
  parser.process(app);

  smscsim::TSmscOptions options;
  int port = 2775;
  int moCoding = 0;
  // The chain stops at the first bad option, which has already printed its message. Exit status 2
  // marks a command-line error here and below, and 1 marks a failure to listen.
  if (!ParseInt(parser, "port", 0, 65535, port) ||
      !ParseInt(parser, "receipt-delay", 0, 3600000, options.receiptDelayMs) ||
      !ParseInt(parser, "mo-every", 0, 3600000, options.moEveryMs) ||
      !ParseInt(parser, "mo-coding", 0, 8, moCoding) ||
      !ParseInt(parser, "mo-parts", 1, 255, options.moParts) ||
      !ParseInt(parser, "refuse-submit-every", 1, 1000000,
                options.refuseSubmitEvery) ||
      !ParseInt(parser, "drop-mid-pdu", 1, 1000000, options.dropMidPdu) ||
      !ParseInt(parser, "max-rate", 1, 1000000, options.maxRatePerBind) ||
      !ParseStatus(parser, "refuse-bind", options.refuseBindStatus) ||
      !ParseStatus(parser, "refuse-submit-status",
                   options.refuseSubmitStatus) ||
      !ParseStatus(parser, "refuse-dest-status", options.refuseDestStatus))
    return 2;
  // ParseInt only bounds --mo-coding to 0..8; this narrows it to the four codings the simulator
  // encodes, so 2, for example, is refused.
  if (moCoding != 0 && moCoding != 1 && moCoding != 3 && moCoding != 8) {
    std::fprintf(stderr, "smscsim: --mo-coding is 0, 1, 3 or 8\n");
    return 2;
  }
  options.moDataCoding = static_cast<uint8_t>(moCoding);
  // Status 0 is ESME_ROK, which would make the refusal indistinguishable from a successful bind.
  if (parser.isSet("refuse-bind") && options.refuseBindStatus == 0) {
    std::fprintf(stderr, "smscsim: --refuse-bind wants a non-zero status\n");
    return 2;
  }
  // With a status but no period every submit is refused: a period of 1 makes each submit the Nth.
  if (parser.isSet("refuse-submit-status") && options.refuseSubmitEvery == 0)
    options.refuseSubmitEvery = 1;
  // Both files or neither; one alone is refused.
  if (parser.isSet("tls-cert") != parser.isSet("tls-key")) {
    std::fprintf(stderr, "smscsim: --tls-cert and --tls-key go together\n");
    return 2;
  }
  // When an option is absent, value() returns its declared default, or an empty string for options
  // without one, so an empty tlsCertFile means plain TCP.
  options.listenAddress = parser.value("listen");
  options.tlsCertFile = parser.value("tls-cert");
  options.tlsKeyFile = parser.value("tls-key");
  options.refuseBindClose = parser.isSet("refuse-bind-close");
  options.refuseDestPattern = parser.value("refuse-dest");
  options.noEnquireLinkResp = parser.isSet("no-enquire-link-resp");
  options.systemId = parser.value("system-id");
  options.password = parser.value("password");
  options.quiet = parser.isSet("quiet");
  options.submitLog = parser.value("submit-log");
  const QString layout = parser.value("receipt-layout");
  if (layout == "payload") {
    options.receiptLayout = smscsim::TReceiptLayout::Payload;
  } else if (layout != "short") {
    std::fprintf(stderr, "smscsim: --receipt-layout is short or payload\n");
    return 2;
  }

  smscsim::TSmscSimulator simulator(options);
  // Launch scripts read the address and port from this line: the address
  // as connected to, "127.0.0.1" for a typed "127.1".
  const QHostAddress parsed(options.listenAddress);
  // A host name does not parse and is printed as typed. An IPv6 address is bracketed, e.g.
  // [::1]:2775, so the port stays separable from the colons.
  const QString address =
      parsed.isNull() ? options.listenAddress : parsed.toString();
  const QByteArray where =
      (address.contains(':') ? "[" + address + "]" : address).toLocal8Bit();
  // serverPort() is printed rather than `port` because --port 0 lets the system pick the port.
  if (!simulator.listen(static_cast<quint16>(port))) {
    std::fprintf(stderr, "smscsim: cannot listen on %s:%d: %s\n",
                 where.constData(), port,
                 simulator.errorString().toLocal8Bit().constData());
    return 1;
  }
  std::printf("listening on %s:%u%s\n", where.constData(),
              simulator.serverPort(),
              options.tlsCertFile.isEmpty() ? "" : " (TLS)");
  // stdout to a pipe is usually block-buffered; flushing lets a launch script read the line while
  // the event loop runs, not only at exit.
  std::fflush(stdout);
  return app.exec();
}
