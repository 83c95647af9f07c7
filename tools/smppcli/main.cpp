// smppcli: a command-line ESME on TSmppClient. `send` binds, submits through
// the windowed sender and waits for results (and receipts); `listen` prints
// what arrives; `query` asks the SMSC about a message. Exit codes are for
// scripts, so each failure kind has its own.
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "csv.h"
#include "smppclient/pdu/address.h"
#include "smppclient/pdu/describe.h"
#include "smppclient/pdu/smpp.h"
#include "smppclient/pdu/text.h"
#include "smppclient/smppclient.h"
#include "smppclient/version.h"

namespace {

// These values are the process's exit codes as listed in the help text; kFailure also covers a
// query that could not be sent.
enum Exit : int {
  kOk = 0,
  kFailure = 1,  // interrupted, or nothing else fits
  kUsage = 2,
  kUnreachable = 3,
  kBindRefused = 4,
  kRefused = 5,
  kTimeout = 6,
  kUndelivered = 7,
};

// Upper bounds Parse gives ParseInt for --count and --window.
constexpr int kMaxCount = 1000000;
constexpr int kMaxWindow = 1000;

// Written only by the signal handler and polled by TRun::Tick every 50 ms, so SIGINT and SIGTERM
// are acted on inside the event loop; it is never reset.
volatile std::sig_atomic_t g_signal = 0;
// Stores the signal number and nothing else, which keeps the handler within what a signal handler
// may do.
void OnSignal(int sig) { g_signal = sig; }

// Shown by --help through QCommandLineParser::setApplicationDescription.
const char* kDescription =
    "A command-line SMPP 3.4 ESME: binds a receiver and a transmitter link\n"
    "(or one transceiver link), sends messages, prints what arrives, or asks\n"
    "about a message.\n"
    "\n"
    "Commands:\n"
    "  send        bind, submit, wait for each submit result (and receipt\n"
    "              with --wait-receipt), unbind\n"
    "  listen      bind, print each incoming message and receipt until\n"
    "              SIGINT, SIGTERM or --count N of them, unbind; a lost and\n"
    "              restored link is said, and what arrived is summed up\n"
    "  query ID    bind, ask the SMSC for the state of message ID (query_sm,\n"
    "              with --from as the source it was sent from), unbind\n"
    "\n"
    "The password comes from --password-file or the SMPP_PASSWORD\n"
    "environment variable, never from the command line; one of them must be\n"
    "set (an empty one for an account without a password).\n"
    "\n"
    "Addresses: a leading + means international (TON 1, NPI 1 ISDN) and\n"
    "the + is not sent; a source with letters is alphanumeric (TON 5, NPI 0);\n"
    "digits alone go as TON 0, NPI 0. --src-ton, --src-npi, --dst-ton and\n"
    "--dst-npi set them instead.\n"
    "\n"
    "Messages leave through the windowed sender: --window parts in flight\n"
    "(1 by default), --rate submit_sm PDUs a second at most, and a submit\n"
    "answered ESME_RTHROTTLED or ESME_RMSGQFUL is sent again after a pause.\n"
    "The summary gives the round trip of the answered submit_sm PDUs:\n"
    "median, p99 and max.\n"
    "\n"
    "--trace prints every PDU sent and received on either link, in hex and\n"
    "field by field, the password hidden in both: what an SMSC's support\n"
    "asks for.\n"
    "\n"
    "CSV (--csv): RFC 4180, one message a record. Without a header the\n"
    "columns are destination,text (the text may hold unquoted commas); a\n"
    "header row (--csv-header, or found when every field names a column)\n"
    "names them: to, text and, for a source a line, from. Lines starting\n"
    "with # and empty lines are skipped.\n"
    "\n"
    "Examples:\n"
    "  SMPP_PASSWORD=secret smppcli send --host 127.0.0.1 --port 2775 \\\n"
    "      --system-id me --from MyShop --to +447700900123 --text 'Hello'\n"
    "  smppcli send --host 127.0.0.1 --port 2775 --system-id me \\\n"
    "      --password-file pw.txt --from 1234 --to 111,222 --text 'Prix 5 €' "
    "\\\n"
    "      --encoding ucs2 --split udh16 --count 100 --rate 10 "
    "--wait-receipt\n"
    "  smppcli send --host 127.0.0.1 --port 2775 --system-id me \\\n"
    "      --from 1234 --csv batch.csv --json --timeout 60\n"
    "  smppcli send --host 127.0.0.1 --port 2775 --system-id me \\\n"
    "      --from 1234 --to 620000001111 --text 'Hi' --count 1000 --window 10\n"
    "  smppcli listen --host 127.0.0.1 --port 2775 --system-id me --count 10 "
    "--json\n"
    "  smppcli query 4F2A --host 127.0.0.1 --port 2775 --system-id me --from "
    "1234\n"
    "\n"
    "Exit codes:\n"
    "  0  every message accepted (and delivered, with --wait-receipt);\n"
    "     listen: stopped by a signal or --count; query: answered\n"
    "  1  interrupted before the end (send), or an unexpected failure\n"
    "  2  bad options, no password source, unreadable password or CSV file,\n"
    "     text that is not UTF-8, an empty destination (nothing is sent)\n"
    "  3  cannot connect: host unreachable or no bind within --timeout\n"
    "  4  bind refused by the SMSC\n"
    "  5  some submit refused (by the SMSC, or a text that cannot be\n"
    "     carried); query: refused\n"
    "  6  time-out: no submit result or receipt within --timeout, or the\n"
    "     link lost before an answer\n"
    "  7  a receipt said not delivered (--wait-receipt)";

// Filled by Parse and only read afterwards; every run object keeps a reference to it, so it must
// outlive the event loop.
struct TOptions {
  QString command;
  QString host;
  int port = 0;
  QString system_id;
  std::string password;
  QString from;
  QString query_id;
  // Defaults for every submit; TSend::Fill copies them and overwrites the four TON/NPI fields per
  // request.
  smpp::TMessageOptions message;
  // Parse sets 1 for send and 0 otherwise; for listen, 0 means no limit.
  int count = 1;
  double rate = 0;  // submit_sm PDUs a second; 0: as fast as answers allow
  int window = 1;   // parts sent and not answered, at most
  bool wait_receipt = false;
  // An inactivity deadline, restarted by TRun::Touch, rather than a limit on the whole run.
  int timeout_s = 30;
  bool json = false;
  smpp::TTransportSettings transport;
  // -1: from how the address is written (smpp::AddressType).
  int src_ton = -1, src_npi = -1, dst_ton = -1, dst_npi = -1;
  // addr_ton, addr_npi and address_range of the binds.
  int bind_ton = 0, bind_npi = 0;
  // Parse refuses more than 40 characters.
  std::string address_range;
  bool trace = false;  // every PDU, in hex and field by field
};

// One submit request: a message to one destination.
struct TRequest {
  // Shared by all destinations of one message, so "--to 111,222" gives two requests with the same
  // item.
  int item = 0;      // 0-based index of the message (--count, CSV record)
  // Index into TSend's texts: always 0 for --text, the message's index for a CSV record.
  size_t text = 0;   // index of its text
  QString to;        // as typed
  QString where;     // "file:line" for a CSV record
  // The address as smpp::AddressType returned it, not as typed.
  std::string from;  // as it goes out
  std::string dest;
  // Already resolved: the --src/--dst options when set, otherwise what AddressType inferred.
  int src_ton = 0, src_npi = 0, dst_ton = 0, dst_npi = 0;
};

// Status name plus 8 uppercase hex digits, zero-padded: status 0x58 gives "<name> (0x00000058)".
QString StatusText(uint32_t status) {
  return QString("%1 (0x%2)")
      .arg(QString::fromLatin1(smpp::StatusName(status)))
      .arg(QString("%1").arg(status, 8, 16, QChar('0')).toUpper());
}

// The windowed sender's names for its final results, as one word each.
QString OutcomeWord(smpp::TQueuedOutcome o) {
  // Spaces become hyphens so the outcome is one token in plain lines and a compact value in JSON.
  std::string name = smpp::QueuedOutcomeName(o);
  std::replace(name.begin(), name.end(), ' ', '-');
  return QString::fromStdString(name);
}

// In transceiver mode both link ids are named "transceiver", since one link carries both
// directions.
const char* LinkName(smpp::TLinkId link, smpp::TBindMode mode) {
  if (mode == smpp::TBindMode::Transceiver) return "transceiver";
  return link == smpp::TLinkId::Rcx ? "receiver" : "transmitter";
}

// Lines on stdout: plain or one JSON object each; a progress line on a
// terminal, redrawn with \r and cleared before any other line.
class TOutput {
 public:
  // Whether stdout is a terminal is checked once; only then are progress lines drawn.
  explicit TOutput(bool json) : json_(json), tty_(isatty(STDOUT_FILENO)) {}

  // Clears any progress line first so the event starts at column 0; flushes after each line so a
  // script reading a pipe sees events as they happen.
  void Line(const QString& plain, const QJsonObject& object) {
    ClearProgress();
    const QByteArray bytes =
        json_ ? QJsonDocument(object).toJson(QJsonDocument::Compact)
              : plain.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()),
                stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // The message always goes to stderr; in JSON mode an "error" event with the exit code also goes
  // to stdout, so a JSON reader needs only one stream.
  void Error(int code, const QString& message) {
    ClearProgress();
    std::fprintf(stderr, "smppcli: %s\n", message.toUtf8().constData());
    std::fflush(stderr);
    if (json_)
      Line({}, {{"event", "error"}, {"exit", code}, {"message", message}});
  }
  // "\r\033[K" returns to column 0 and erases the line, so each call redraws in place with no
  // newline; JSON mode and non-terminals get no control codes.
  void Progress(const QString& text) {
    if (json_ || !tty_) return;
    const QByteArray bytes = ("\r\033[K" + text).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()),
                stdout);
    std::fflush(stdout);
    progress_shown_ = true;
  }

 private:
  // Erases the drawn progress line so the next Line or Error does not merge with it.
  void ClearProgress() {
    if (!progress_shown_) return;
    std::fputs("\r\033[K", stdout);
    progress_shown_ = false;
  }
  bool json_;
  bool tty_;
  bool progress_shown_ = false;
};

// The session every command shares: connect, notice a refused bind, a link
// that never connects or never binds, a lost and restored link, and stop
// with an exit code.
class TRun {
 public:
  // Keeps references to the options and the output, which main keeps alive until the run is
  // destroyed.
  TRun(const TOptions& o, TOutput& out) : o_(o), out_(out) {}
  virtual ~TRun() = default;

  // Called once, before the event loop runs. Every handler is installed before Connect so no event
  // of the first connection is missed.
  void Start() {
    auto& info = client_.ClientInfo();
    info.Host = o_.host.toStdString();
    info.Port = o_.port;
    info.UserID = o_.system_id.toStdString();
    info.Password = o_.password;
    info.BindAddress = {static_cast<uint8_t>(o_.bind_ton),
                        static_cast<uint8_t>(o_.bind_npi), o_.address_range};
    client_.Transport() = o_.transport;
    // Also after Finish: the unbind and its answer belong in a trace.
    client_.OnWire = [this](smpp::TSmppClient*, const smpp::TWireEvent& e) {
      if (o_.trace) Trace(e);
      OnWire(e);
    };
    client_.RcxOnData = [this](smpp::TSmppClient*) {
      // The component's text lines, which OnText scans for a refused bind or a failed first
      // connect.
      OnText(smpp::TLinkId::Rcx, client_.Rcx().rcxData);
    };
    client_.TcxOnData = [this](smpp::TSmppClient*) {
      OnText(smpp::TLinkId::Tcx, client_.Tcx().tcxData);
    };
    client_.OnLinkState = [this](smpp::TSmppClient*,
                                 const smpp::TLinkStateEvent& e) {
      OnLinkState(e);
    };
    client_.OnReceipt = [this](smpp::TSmppClient*,
                               const smpp::TDeliveryReceipt& r) {
      // After Finish, receipts and messages are dropped so nothing is printed after the summary or
      // the error.
      if (!done_) OnReceipt(r);
    };
    client_.OnMessage = [this](smpp::TSmppClient*,
                               const smpp::TDeliveredMessage& m) {
      if (!done_) OnMessage(m);
    };
    // The first deadline covers connecting and binding; Tick reports it as unreachable while no
    // bind has happened.
    deadline_ = QDeadlineTimer(o_.timeout_s * 1000LL);
    QObject::connect(&tick_, &QTimer::timeout, [this] { Tick(); });
    // Every 50 ms Tick polls the signal flag and the deadline.
    tick_.start(50);
    client_.Connect();
  }

 protected:
  // Unbinds and leaves the event loop with `code`, once.
  void Finish(int code) {
    // Only the first call counts, so a late result cannot replace the exit code already chosen.
    if (done_) return;
    done_ = true;
    tick_.stop();
    // An SMSC that let a bind or a submit go unanswered will not answer an
    // unbind either: --timeout is the longest wait, not the longest plus 2 s.
    if (code == kUnreachable || code == kTimeout)
      client_.Session().UnbindTimeoutMs = 100;
    // Later, so that no handler of the component is on the stack.
    QTimer::singleShot(0, [this, code] {
      // Disconnect runs before exit, so the unbind is sent while the event loop still runs.
      client_.Disconnect();
      QCoreApplication::exit(code);
    });
  }
  // From the events' states: during an OnLinkState the component's own
  // state may not say the new one yet.
  bool Bound() const {
    // In two-link mode both slots must be Bound; with one transceiver link only the slot indexed 1
    // must be.
    return (client_.BindMode() == smpp::TBindMode::Transceiver ||
            state_[0] == smpp::TLinkState::Bound) &&
           state_[1] == smpp::TLinkState::Bound;
  }
  // Restarts the whole --timeout from now; binds, submits, results and receipts call it, so the
  // timeout measures silence, not total time.
  void Touch() { deadline_ = QDeadlineTimer(o_.timeout_s * 1000LL); }

  // Called once, the first time all the links the bind mode needs are bound.
  virtual void OnBound() = 0;
  virtual void OnWire(const smpp::TWireEvent&) {}
  virtual void OnReceipt(const smpp::TDeliveryReceipt&) {}
  virtual void OnMessage(const smpp::TDeliveredMessage&) {}
  // Called from Tick when a signal was caught; it takes precedence over the deadline.
  virtual void OnSignal() = 0;
  // Called from Tick only after the first bind, and again on each later tick while the deadline
  // stays expired and Finish has not run.
  virtual void OnDeadline() = 0;

  const TOptions& o_;
  TOutput& out_;
  smpp::TSmppClient client_;
  bool done_ = false;
  bool bound_once_ = false;
  // Counts each bound link that closed, once per loss; listen reports it in its summary.
  int links_lost_ = 0;  // losses of a bound link

 private:
  // One PDU: a line saying which way and on which link, then its octets,
  // 16 a line, then its fields; one "pdu" object in JSON.
  void Trace(const smpp::TWireEvent& e) {
    const QString link = LinkName(e.link, client_.BindMode());
    const QString hex = QString::fromStdString(smpp::PduHex(e.pdu));
    const char* command =
        e.pdu.size() >= 8 ? smpp::CommandName(smpp::ReadBE32(e.pdu.data() + 4))
                          : "a cut PDU";
    QString plain = QString("%1 %2: %3, %4 octets")
                        .arg(e.outgoing ? "sent on" : "received on", link,
                             QString::fromLatin1(command))
                        .arg(e.pdu.size());
    for (qsizetype i = 0; i < hex.size(); i += 48)
      plain += "\n    " + hex.mid(i, 47);
    QJsonArray fields;
    // data_coding 0 reads as each side writes it: ours in the GSM
    // alphabet, the SMSC's as the component is set to read it.
    const smpp::TDefaultAlphabet alphabet =
        e.outgoing ? smpp::TDefaultAlphabet::Gsm7
                   : client_.Text().DefaultAlphabet;
    for (const std::string& line : smpp::DescribePdu(e.pdu, alphabet)) {
      const QString field = QString::fromStdString(line);
      plain += "\n  " + field;
      fields.append(field);
    }
    out_.Line(plain, {{"event", "pdu"},
                      {"link", link},
                      {"direction", e.outgoing ? "out" : "in"},
                      {"octets", static_cast<qint64>(e.pdu.size())},
                      {"hex", hex},
                      {"fields", fields}});
  }
  // Works by matching text. A "bind ... failed : reason" line means a refused bind, exit 4, and
  // `failed + 10` skips the 10 characters of " failed : ". A retry notice before that link ever
  // reached Binding, and before any bind, means the first connect failed, exit 3, with the last
  // Closed reason.
  void OnText(smpp::TLinkId link, const std::string& text) {
    if (done_) return;
    const QString line = QString::fromStdString(text);
    const int i = static_cast<int>(link);
    const qsizetype failed = line.indexOf(" failed : ");
    if (line.startsWith("bind ") && failed > 0) {
      out_.Error(kBindRefused, QString("%1 bind refused: %2")
                                   .arg(LinkName(link, client_.BindMode()))
                                   .arg(line.mid(failed + 10).trimmed()));
      Finish(kBindRefused);
    } else if (line.contains(" try Connect in ") && !connected_[i] &&
               !bound_once_) {
      // The first failed connect: retrying would only hide it.
      const QString why =
          reason_[i].isEmpty() ? QString() : " (" + reason_[i] + ")";
      out_.Error(kUnreachable, QString("cannot connect to %1:%2%3")
                                   .arg(o_.host)
                                   .arg(o_.port)
                                   .arg(why));
      Finish(kUnreachable);
    }
  }
  // The new state is stored first so Bound() below already sees it. Binding marks the TCP
  // connection as made, and a Closed reason is kept for connect errors.
  void OnLinkState(const smpp::TLinkStateEvent& e) {
    if (done_) return;
    const int i = static_cast<int>(e.link);
    state_[i] = e.state;
    if (e.state == smpp::TLinkState::Binding) connected_[i] = true;
    if (e.state == smpp::TLinkState::Closed)
      reason_[i] = QString::fromStdString(e.reason);
    // Once bound, each link's loss and return is said: a script watching
    // `listen` knows when messages may not arrive.
    const QString link = LinkName(e.link, client_.BindMode());
    // Said once per loss: lost_ stays set until that link is Bound again, and losses before the
    // first bind are never reported.
    if (bound_once_ && !lost_[i] && e.state == smpp::TLinkState::Closed) {
      lost_[i] = true;
      ++links_lost_;
      const QString reason = QString::fromStdString(e.reason);
      out_.Line(QString("%1 link lost: %2; reconnecting").arg(link, reason),
                {{"event", "link-lost"}, {"link", link}, {"reason", reason}});
    }
    if (lost_[i] && e.state == smpp::TLinkState::Bound) {
      lost_[i] = false;
      Touch();
      out_.Line(QString("%1 link restored: bound again").arg(link),
                {{"event", "link-restored"}, {"link", link}});
    }
    // The first bind: the deadline restarts, the "bound" event is printed, and the command starts.
    if (!bound_once_ && Bound()) {
      bound_once_ = true;
      Touch();
      out_.Line(QString("bound to %1:%2 as %3")
                    .arg(o_.host)
                    .arg(o_.port)
                    .arg(o_.system_id),
                {{"event", "bound"},
                 {"host", o_.host},
                 {"port", o_.port},
                 {"system_id", o_.system_id}});
      OnBound();
    }
  }
  // A caught signal is handled before the deadline. Before the first bind an expired deadline is
  // exit 3, with a hint when TCP did connect but no bind answer came, pointing to --tls when TLS
  // is off.
  void Tick() {
    if (done_) return;
    if (g_signal != 0) {
      OnSignal();
    } else if (deadline_.hasExpired()) {
      if (!bound_once_) {
        QString why;
        if ((connected_[0] || connected_[1]) && !o_.transport.Tls)
          why =
              ": connected, but the bind was never answered (a TLS port? "
              "try --tls)";
        else if (connected_[0] || connected_[1])
          why = ": connected, but the bind was never answered";
        out_.Error(kUnreachable, QString("no bind with %1:%2 within %3 s%4")
                                     .arg(o_.host)
                                     .arg(o_.port)
                                     .arg(o_.timeout_s)
                                     .arg(why));
        Finish(kUnreachable);
      } else {
        OnDeadline();
      }
    }
  }

  QTimer tick_;
  QDeadlineTimer deadline_;
  bool connected_[2] = {false, false};
  smpp::TLinkState state_[2] = {smpp::TLinkState::Closed,
                                smpp::TLinkState::Closed};
  bool lost_[2] = {false, false};
  QString reason_[2];
};

struct TRoundTrips {
  double median = 0, p99 = 0, max = 0;
};

// Nearest rank, as the window's load test gives them; sorts `ms`.
TRoundTrips Summarize(std::vector<double>& ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  const auto rank = [&](double q) {
    const auto n =
        static_cast<size_t>(std::ceil(q * static_cast<double>(ms.size())));
    return ms[std::max<size_t>(n, 1) - 1];
  };
  return {rank(0.5), rank(0.99), ms.back()};
}

// The receipt's state is one character, so it is emitted as a one-character string.
QJsonObject ReceiptJson(const smpp::TDeliveryReceipt& r) {
  return {{"event", "receipt"},
          {"message_id", QString::fromStdString(r.receipted_message_id)},
          {"from", QString::fromStdString(r.source_addr)},
          {"to", QString::fromStdString(r.destination_addr)},
          {"stat", QString::fromStdString(r.stat)},
          {"state", QString(QChar(r.state))},
          {"err", QString::fromStdString(r.err)}};
}

QString ReceiptPlain(const smpp::TDeliveryReceipt& r) {
  return QString("receipt %1 stat %2 err %3")
      .arg(QString::fromStdString(r.receipted_message_id),
           QString::fromStdString(r.stat), QString::fromStdString(r.err));
}

// Sends the requests Parse built. next_ walks them in order and request_of_ maps each number
// returned by Submit back to its request. Results come per part through OnQueuedResult, and per
// whole request through OnMessageResult, which frees window room.
class TSend : public TRun {
 public:
  TSend(const TOptions& o, TOutput& out, std::vector<TRequest> requests,
        std::vector<std::string> texts, int messages)
      : TRun(o, out),
        requests_(std::move(requests)),
        texts_(std::move(texts)),
        messages_(messages) {
    // Window and rate go to the component's windowed sender, which enforces them; Fill only limits
    // how many wait in its queue.
    auto& sending = client_.Sending();
    sending.Window = o_.window;
    sending.MaxPerSecond = o_.rate;
    client_.OnQueuedResult = [this](smpp::TSmppClient*,
                                    const smpp::TQueuedResult& r) {
      if (!done_) OnQueued(r);
    };
    client_.OnMessageResult = [this](smpp::TSmppClient*,
                                     const smpp::TMessageResult& m) {
      if (done_) return;
      // The request is finished, so its number is forgotten, and the queue is refilled before
      // checking whether everything is done.
      request_of_.erase(m.request);
      --pending_;
      Fill();
      CheckDone();
    };
  }

 private:
  // Round trips on the wire: from a submit_sm written to its answer read.
  void OnWire(const smpp::TWireEvent& e) override {
    if (e.pdu.size() < smpp::HEADER_LENGTH) return;
    const uint32_t id = smpp::ReadBE32(e.pdu.data() + 4);
    const uint64_t key = (static_cast<uint64_t>(e.link) << 32) |
                         smpp::ReadBE32(e.pdu.data() + 12);
    const auto now = std::chrono::steady_clock::now();
    if (e.outgoing && id == smpp::SUBMIT_SM) {
      sent_at_[key] = now;
    } else if (!e.outgoing && id == smpp::SUBMIT_SM_RESP) {
      const auto it = sent_at_.find(key);
      if (it == sent_at_.end()) return;
      round_trips_.push_back(
          std::chrono::duration<double, std::milli>(now - it->second).count());
      sent_at_.erase(it);
    }
  }
  // One part's final result, kept for its receipt.
  struct TPart {
    size_t request = 0;
    int part = 1, parts = 1;
    bool delivered = false;
  };

  // Starts sending on the first bind. With no requests at all, for example a CSV with only a
  // header, CheckDone ends at once with exit 0.
  void OnBound() override {
    if (started_) return;
    started_ = true;
    Fill();
    CheckDone();
  }
  // Keeps about a window of parts waiting behind those in flight, so a long
  // --count never fills the queue.
  void Fill() {
    // Submits while the component's queued count is below --window, so with --count 1000000 only
    // about a window waits at a time. Submit returning 0 means nothing was queued: the request
    // counts as refused and the loop goes on with the next one.
    while (!done_ && next_ < requests_.size() &&
           client_.QueuedCount() < static_cast<size_t>(o_.window)) {
      const size_t index = next_++;
      const TRequest& r = requests_[index];
      // One source and one destination a request, so each goes with its
      // own type of number.
      smpp::TMessageOptions options = o_.message;
      options.source_ton = r.src_ton;
      options.source_npi = r.src_npi;
      options.dest_ton = r.dst_ton;
      options.dest_npi = r.dst_npi;
      const uint64_t number =
          client_.Submit(r.from, r.dest, texts_[r.text], options);
      Touch();
      if (number == 0) {
        NotSent(r);
        continue;
      }
      request_of_[number] = index;
      ++pending_;
    }
    Progress();
  }
  void NotSent(const TRequest& r) {
    // Counted as refused, so the run ends with exit 5 even if every other submit is accepted.
    ++refused_;
    const QString why = QString::fromStdString(client_.LastSendError());
    QJsonObject json{{"event", "submit"},
                     {"index", r.item + 1},
                     {"to", r.to},
                     {"outcome", "not-sent"},
                     {"error", why}};
    if (!r.where.isEmpty()) json["where"] = r.where;
    out_.Line(QString("not sent %1 to %2: %3").arg(r.item + 1).arg(r.to, why),
              json);
  }
  // Numbers not in request_of_ are ignored. A non-final result is a throttle the sender retries by
  // itself; it is printed and counted, but not settled.
  void OnQueued(const smpp::TQueuedResult& r) {
    Touch();
    const auto it = request_of_.find(r.request);
    if (it == request_of_.end()) return;
    const TRequest& req = requests_[it->second];
    QJsonObject json{{"index", req.item + 1},
                     {"to", req.to},
                     {"part", r.part},
                     {"parts", r.parts},
                     {"seq", static_cast<qint64>(r.sequence_number)}};
    const QString part =
        r.parts > 1 ? QString(" part %1/%2").arg(r.part).arg(r.parts) : "";
    if (!r.Final()) {  // throttled: it goes again by itself
      ++throttled_;
      json["event"] = "throttled";
      json["status"] = static_cast<qint64>(r.command_status);
      json["error"] = StatusText(r.command_status);
      out_.Line(QString("throttled %1 to %2%3 seq %4: %5, sent again after "
                        "a pause")
                    .arg(req.item + 1)
                    .arg(req.to, part)
                    .arg(r.sequence_number)
                    .arg(StatusText(r.command_status)),
                json);
      return;
    }
    // Refused and Nacked both count as refused; any other final outcome counts as unanswered and
    // leads to exit 6.
    const bool ok = r.outcome == smpp::TQueuedOutcome::Accepted;
    const bool refused = r.outcome == smpp::TQueuedOutcome::Refused ||
                         r.outcome == smpp::TQueuedOutcome::Nacked;
    ++parts_settled_;
    if (ok) {
      ++accepted_;
    } else if (refused) {
      ++refused_;
      // Status 0 is left out of the per-status tally, which lists only real refusal codes.
      if (r.command_status != 0) ++refusals_[r.command_status];
    } else {
      ++lost_;
    }
    const QString outcome = OutcomeWord(r.outcome);
    json["event"] = "submit";
    json["outcome"] = outcome;
    json["status"] = static_cast<qint64>(r.command_status);
    QString plain = QString("%1 %2 to %3%4 seq %5")
                        .arg(outcome)
                        .arg(req.item + 1)
                        .arg(req.to, part)
                        .arg(r.sequence_number);
    if (ok) {
      json["message_id"] = QString::fromStdString(r.message_id);
      plain += " id " + QString::fromStdString(r.message_id);
    } else if (r.command_status != 0) {
      json["error"] = StatusText(r.command_status);
      plain += ": " + StatusText(r.command_status);
    }
    out_.Line(plain, json);
    // Accepted parts wait for a receipt keyed by message id. A receipt already in early_ is
    // replayed now, and the return skips Progress and CheckDone because OnReceipt does both.
    if (ok && o_.wait_receipt) {
      parts_.push_back({it->second, r.part, r.parts, false});
      by_id_[r.message_id] = parts_.size() - 1;
      const auto early = early_.find(r.message_id);
      if (early != early_.end()) {
        const smpp::TDeliveryReceipt receipt = early->second;
        early_.erase(early);
        OnReceipt(receipt);
        return;
      }
    }
    Progress();
    CheckDone();
  }
  // A receipt whose id is not yet known is kept in early_, up to 10000 of them, and later ones are
  // dropped. The by_id_ entry is erased, so a second receipt for the same id is not counted again;
  // it lands in early_ instead. Only a stat of exactly "DELIVRD" counts as delivered.
  void OnReceipt(const smpp::TDeliveryReceipt& r) override {
    if (!o_.wait_receipt) return;
    const auto it = by_id_.find(r.receipted_message_id);
    if (it == by_id_.end()) {
      // It may beat its submit_sm_resp, which comes on the other link.
      if (early_.size() < 10000) early_[r.receipted_message_id] = r;
      return;
    }
    TPart& part = parts_[it->second];
    by_id_.erase(it);
    const TRequest& req = requests_[part.request];
    part.delivered = r.stat == "DELIVRD";
    ++receipts_;
    if (!part.delivered) ++undelivered_;
    Touch();
    QJsonObject json = ReceiptJson(r);
    json["index"] = req.item + 1;
    json["part"] = part.part;
    json["parts"] = part.parts;
    const QString of =
        part.parts > 1 ? QString(" part %1/%2").arg(part.part).arg(part.parts)
                       : "";
    out_.Line(QString("%1 for %2 to %3%4")
                  .arg(ReceiptPlain(r))
                  .arg(req.item + 1)
                  .arg(req.to, of),
              json);
    Progress();
    CheckDone();
  }
  // Summary first, so an interrupted run still reports what was settled; exit 1.
  void OnSignal() override {
    Summary();
    out_.Error(kFailure, "interrupted");
    Finish(kFailure);
  }
  // The total is parts settled plus those queued and in flight. The note about another receiver is
  // added only when nothing is left to submit but fewer receipts than accepted parts have come.
  void OnDeadline() override {
    Summary();
    QString text = QString(
                       "time-out: nothing for %1 s with %2 of %3 "
                       "parts answered")
                       .arg(o_.timeout_s)
                       .arg(parts_settled_)
                       .arg(parts_settled_ + client_.QueuedCount() +
                            client_.InFlightCount());
    if (o_.wait_receipt) {
      text += QString(" and %1 receipts").arg(receipts_);
      if (client_.QueuedCount() + client_.InFlightCount() == 0 &&
          receipts_ < accepted_)
        text += QString(
                    "; the SMSC sends receipts to one receiver bound as %1: "
                    "if another program is bound with this account, it may "
                    "be getting them")
                    .arg(o_.system_id);
    }
    out_.Error(kTimeout, text);
    Finish(kTimeout);
  }

  // Shown only for two or more messages. "sent" is next_, the requests handed to Submit, whether
  // or not they were answered.
  void Progress() {
    if (messages_ < 2) return;
    QString text = QString("sent %1/%2, accepted %3, refused %4")
                       .arg(next_)
                       .arg(requests_.size())
                       .arg(accepted_)
                       .arg(refused_);
    if (throttled_ > 0) text += QString(", throttled %1").arg(throttled_);
    if (o_.wait_receipt) text += QString(", receipts %1").arg(receipts_);
    out_.Progress(text);
  }
  // Ends only when every request was handed out, none is still pending and, with --wait-receipt,
  // no accepted part still waits for a receipt. Refused outranks unanswered, which outranks
  // undelivered: one refusal and two undelivered parts give exit 5.
  void CheckDone() {
    if (done_ || next_ < requests_.size() || pending_ > 0) return;
    if (o_.wait_receipt && !by_id_.empty()) return;
    int code = kOk;
    if (refused_ > 0)
      code = kRefused;
    else if (lost_ > 0)
      code = kTimeout;
    else if (undelivered_ > 0)
      code = kUndelivered;
    Summary();
    if (code == kRefused) {
      QStringList why;
      for (const auto& [status, n] : refusals_)
        why << QString("%1 x %2").arg(n).arg(StatusText(status));
      out_.Error(code, QString("%1 submit%2 refused%3")
                           .arg(refused_)
                           .arg(refused_ == 1 ? "" : "s")
                           .arg(why.isEmpty() ? "" : ": " + why.join(", ")));
    } else if (code != kOk) {
      out_.Error(code, code == kTimeout ? "some submit not answered"
                                        : "some message not delivered");
    }
    Finish(code);
  }
  // "messages" counts messages (CSV records or --count), not destinations or parts; "delivered" is
  // receipts minus undelivered.
  void Summary() {
    QJsonObject json{{"event", "summary"},      {"messages", messages_},
                     {"parts", parts_settled_}, {"accepted", accepted_},
                     {"refused", refused_},     {"unanswered", lost_},
                     {"throttled", throttled_}};
    QString plain = QString(
                        "summary: %1 messages, %2 parts, %3 accepted, %4 "
                        "refused, %5 unanswered, %6 throttled and sent again")
                        .arg(messages_)
                        .arg(parts_settled_)
                        .arg(accepted_)
                        .arg(refused_)
                        .arg(lost_)
                        .arg(throttled_);
    if (o_.wait_receipt) {
      json["delivered"] = receipts_ - undelivered_;
      json["undelivered"] = undelivered_;
      plain += QString(", %1 delivered, %2 not delivered")
                   .arg(receipts_ - undelivered_)
                   .arg(undelivered_);
    }
    if (!round_trips_.empty()) {
      const TRoundTrips rtt = Summarize(round_trips_);
      json["round_trips"] = static_cast<qint64>(round_trips_.size());
      json["round_trip_ms"] = QJsonObject{
          {"median", rtt.median}, {"p99", rtt.p99}, {"max", rtt.max}};
      plain += QString("; round trip of %1: median %2 ms, p99 %3 ms, max %4 ms")
                   .arg(round_trips_.size())
                   .arg(rtt.median, 0, 'f', 2)
                   .arg(rtt.p99, 0, 'f', 2)
                   .arg(rtt.max, 0, 'f', 2);
    }
    out_.Line(plain, json);
  }

  std::vector<TRequest> requests_;
  std::vector<std::string> texts_;
  int messages_ = 0;
  // Indexes here stay valid because entries are only appended.
  std::vector<TPart> parts_;             // accepted parts, for receipts
  // Message id to index in parts_; emptied as receipts arrive.
  std::map<std::string, size_t> by_id_;  // parts waiting for a receipt
  // Receipts that arrived before their submit_sm_resp, by message id.
  std::map<std::string, smpp::TDeliveryReceipt> early_;
  std::map<uint64_t, size_t> request_of_;  // QueueMessage number -> request
  std::map<uint32_t, int> refusals_;       // status -> count
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point>
      sent_at_;                      // link and sequence -> written
  std::vector<double> round_trips_;  // ms, one an answered submit_sm
  // Incremented for each queued request and decremented by OnMessageResult; CheckDone waits for it
  // to reach 0.
  int pending_ = 0;                  // requests not summed up
  // Index of the next request to submit, which is also the "sent" count in progress lines.
  size_t next_ = 0;
  bool started_ = false;
  int parts_settled_ = 0, accepted_ = 0, refused_ = 0, lost_ = 0,
      throttled_ = 0, receipts_ = 0, undelivered_ = 0;
};

// Prints incoming messages and receipts until --count of them arrived or a signal came; both end
// with a summary and exit 0.
class TListen : public TRun {
 public:
  using TRun::TRun;

 private:
  void OnBound() override {}
  void OnReceipt(const smpp::TDeliveryReceipt& r) override {
    out_.Line(
        ReceiptPlain(r) + QString(" from %1 to %2")
                              .arg(QString::fromStdString(r.source_addr),
                                   QString::fromStdString(r.destination_addr)),
        ReceiptJson(r));
    ++receipts_;
    Count();
  }
  void OnMessage(const smpp::TDeliveredMessage& m) override {
    const QString from = QString::fromStdString(m.source_addr);
    const QString to = QString::fromStdString(m.destination_addr);
    // The text is printed from its UTF-16 form; binary messages also get their raw octets in hex
    // in JSON.
    const QString text = QString::fromStdU16String(m.unicode);
    QJsonObject json{{"event", "message"}, {"from", from},
                     {"to", to},           {"data_coding", m.data_coding},
                     {"parts", m.parts},   {"text", text}};
    if (m.binary)
      json["hex"] = QString::fromLatin1(
          QByteArray(m.text.data(), static_cast<qsizetype>(m.text.size()))
              .toHex());
    out_.Line(QString("message from %1 to %2 dcs %3: %4")
                  .arg(from, to)
                  .arg(m.data_coding)
                  .arg(text),
              json);
    ++messages_;
    Count();
  }
  // A count of 0, the default for listen, never stops it. Stop calls Finish, whose done_ makes
  // TRun drop anything that arrives later.
  void Count() {
    if (o_.count > 0 && messages_ + receipts_ >= o_.count) Stop();
  }
  // What arrived, whatever ended the listening.
  void Stop() {
    out_.Line(QString("summary: %1 messages, %2 receipts, %3 links lost")
                  .arg(messages_)
                  .arg(receipts_)
                  .arg(links_lost_),
              {{"event", "summary"},
               {"messages", messages_},
               {"receipts", receipts_},
               {"links_lost", links_lost_}});
    Finish(kOk);
  }
  // A signal is a normal end for listen, so it exits 0 with the summary.
  void OnSignal() override { Stop(); }
  // Tick calls OnDeadline only after the first bind, so a listen that never binds still fails with
  // exit 3.
  void OnDeadline() override {}  // listening has no deadline once bound

  int messages_ = 0, receipts_ = 0;
};

// query_sm for one message id.
class TQuery : public TRun {
 public:
  TQuery(const TOptions& o, TOutput& out) : TRun(o, out) {
    client_.OnQueryResult = [this](smpp::TSmppClient*,
                                   const smpp::TQueryResult& r) {
      if (!done_) OnResult(r);
    };
  }

 private:
  // The source TON/NPI are set on ClientInfo's submit source fields before QueryMessage; the --src
  // options win over what AddressType infers from --from. A query that cannot be sent ends with
  // exit 1.
  void OnBound() override {
    auto& info = client_.ClientInfo();
    const smpp::TAddress from = smpp::AddressType(o_.from.toStdString());
    info.submit_source_addr_ton = o_.src_ton >= 0 ? o_.src_ton : from.ton;
    info.submit_source_addr_npi = o_.src_npi >= 0 ? o_.src_npi : from.npi;
    if (!client_.QueryMessage(o_.query_id.toStdString(), from.address)) {
      out_.Error(kFailure, "the query could not be sent: " +
                               QString::fromStdString(client_.LastSendError()));
      Finish(kFailure);
    }
  }
  void OnResult(const smpp::TQueryResult& r) {
    // Names for message_state values 1 to 8; 0 and anything from 9 up print an empty name.
    static const char* kStates[] = {"",         "ENROUTE", "DELIVERED",
                                    "EXPIRED",  "DELETED", "UNDELIVERABLE",
                                    "ACCEPTED", "UNKNOWN", "REJECTED"};
    const QString id = QString::fromStdString(r.message_id);
    // Accepted exits 0, Refused or Nacked exit 5, and any other outcome counts as unanswered, exit
    // 6. When the answer carries no message id, the id that was queried is shown.
    if (r.outcome == smpp::TSubmitOutcome::Accepted) {
      const QString state = r.message_state < 9 ? kStates[r.message_state] : "";
      out_.Line(QString("message %1: %2 (%3), final date '%4', error %5")
                    .arg(id.isEmpty() ? o_.query_id : id, state)
                    .arg(r.message_state)
                    .arg(QString::fromStdString(r.final_date))
                    .arg(r.error_code),
                {{"event", "query"},
                 {"message_id", id.isEmpty() ? o_.query_id : id},
                 {"state", state},
                 {"message_state", r.message_state},
                 {"final_date", QString::fromStdString(r.final_date)},
                 {"error_code", r.error_code}});
      Finish(kOk);
    } else if (r.outcome == smpp::TSubmitOutcome::Refused ||
               r.outcome == smpp::TSubmitOutcome::Nacked) {
      out_.Error(kRefused, QString("query of %1 refused: %2")
                               .arg(o_.query_id)
                               .arg(StatusText(r.command_status)));
      Finish(kRefused);
    } else {
      out_.Error(kTimeout,
                 QString("query of %1 not answered").arg(o_.query_id));
      Finish(kTimeout);
    }
  }
  void OnSignal() override {
    out_.Error(kFailure, "interrupted");
    Finish(kFailure);
  }
  void OnDeadline() override {
    out_.Error(kTimeout, QString("time-out: no answer to the query within %1 s")
                             .arg(o_.timeout_s));
    Finish(kTimeout);
  }
};

// Always returns exit 2, so callers can `return Usage(...)`.
int Usage(const QString& message) {
  std::fprintf(stderr, "smppcli: %s\nTry 'smppcli --help'.\n",
               message.toUtf8().constData());
  return kUsage;
}

// An unset option leaves `value` as it was, so defaults stay in the caller. Base 0 follows C
// prefixes: "0xF5" gives 245 and "010" gives 8.
bool ParseInt(const QCommandLineParser& p, const QString& name, int min,
              int max, int& value, QString& error) {
  if (!p.isSet(name)) return true;
  bool ok = false;
  const int v = p.value(name).toInt(&ok, 0);
  if (!ok || v < min || v > max) {
    error = QString("--%1 wants a number from %2 to %3")
                .arg(name)
                .arg(min)
                .arg(max);
    return false;
  }
  value = v;
  return true;
}

// The destinations of one message, each checked and typed; exit code 2
// with the place for anything wrong.
bool AddRequests(const TOptions& o, int item, size_t text, const QString& to,
                 const QString& from, const QString& where,
                 std::vector<TRequest>& requests, QString& error) {
  const QString at = where.isEmpty() ? QString() : where + ": ";
  if (from.isEmpty()) {
    error = at + "no source (--from, or a from column)";
    return false;
  }
  const smpp::TAddress src = smpp::AddressType(from.toStdString());
  const QStringList dests = to.split(',');
  for (const QString& raw : dests) {
    const QString d = raw.trimmed();
    if (d.isEmpty()) {
      error =
          at + (where.isEmpty() ? "--to wants destinations separated by commas"
                                : "empty destination");
      return false;
    }
    const smpp::TAddress dst = smpp::AddressType(d.toStdString());
    if (dst.ton == smpp::kTonAlphanumeric && o.dst_ton < 0) {
      error = at + QString(
                       "destination '%1' is not a number (a leading + "
                       "and digits; --dst-ton to send it anyway)")
                       .arg(d);
      return false;
    }
    TRequest r;
    r.item = item;
    r.text = text;
    r.to = d;
    r.where = where;
    r.from = src.address;
    r.dest = dst.address;
    r.src_ton = o.src_ton >= 0 ? o.src_ton : src.ton;
    r.src_npi = o.src_npi >= 0 ? o.src_npi : src.npi;
    r.dst_ton = o.dst_ton >= 0 ? o.dst_ton : dst.ton;
    r.dst_npi = o.dst_npi >= 0 ? o.dst_npi : dst.npi;
    requests.push_back(std::move(r));
  }
  return true;
}

// What Parse gives main: the options, and for send the requests.
struct TParsed {
  TOptions options;
  std::vector<TRequest> requests;
  std::vector<std::string> texts;
  int messages = 0;
};

// Every option is parsed here; exit code 2 for anything wrong, before any
// connection is made.
int Parse(const QStringList& args, TParsed& parsed) {
  TOptions& o = parsed.options;
  QCommandLineParser p;
  p.setApplicationDescription(kDescription);
  // A single-dash word such as -host reads like --host.
  p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help = p.addHelpOption();
  p.addPositionalArgument("command", "send, listen or query ID");
  p.addOptions({
      {"version", "Print the version and exit"},
      {"host", "SMSC host, e.g. --host 127.0.0.1", "H"},
      {"port", "SMSC TCP port, e.g. --port 2775", "P"},
      {"system-id", "system_id to bind with, e.g. --system-id me", "U"},
      {"password-file",
       "Read the password from the first line of F, e.g. --password-file "
       "~/.smpp-pw (else the SMPP_PASSWORD environment variable)",
       "F"},
      {"from",
       "send: source address, e.g. --from MyShop or --from +447700900123; "
       "query: the source the message was sent from",
       "SRC"},
      {"to", "send: destinations, comma-separated, e.g. --to 111,+44770",
       "DST"},
      {"text", "send: the text in UTF-8, e.g. --text 'Hello'", "TEXT"},
      {"src-ton",
       "Source TON, 0-255 (default: 1 for +digits, 5 with letters, else 0)",
       "N"},
      {"src-npi", "Source NPI, 0-255 (default: 1 for +digits, else 0)", "N"},
      {"dst-ton", "send: destination TON (default: 1 for +digits, else 0)",
       "N"},
      {"dst-npi", "send: destination NPI (default: 1 for +digits, else 0)",
       "N"},
      {"bind-ton", "addr_ton of the binds, 0-255 (default 0)", "N"},
      {"bind-npi", "addr_npi of the binds, 0-255 (default 0)", "N"},
      {"address-range",
       "address_range of the binds, at most 40 characters, e.g. "
       "--address-range '^1234' (default: empty)",
       "R"},
      {"encoding",
       "send: auto (GSM 7-bit, else UCS-2), gsm7, latin1, ucs2 or octets "
       "(the text's UTF-8 bytes as 8-bit data), e.g. --encoding ucs2 "
       "(default auto)",
       "E", "auto"},
      {"data-coding",
       "send: the data_coding octet, 0-255: 0, 3 and 8 encode the text as "
       "gsm7, latin1 and ucs2; any other value sends the text's UTF-8 bytes "
       "unchanged with it, as --encoding octets does (e.g. --data-coding "
       "0xF5 for 8-bit data of message class 1; default 4 with octets)",
       "N"},
      {"service-type",
       "send: service_type, at most 5 characters, e.g. --service-type CMT "
       "(default: empty, the SMSC's)",
       "S"},
      {"split",
       "send: how long texts are split: udh8, udh16, sar or payload, e.g. "
       "--split sar (default udh8)",
       "S", "udh8"},
      {"flash", "send: message class 0, shown at once and not stored"},
      {"validity",
       "send: validity period: seconds from now (e.g. --validity 3600) or "
       "a 16-character SMPP time (default: the SMSC's)",
       "V"},
      {"registered-delivery",
       "send: registered_delivery, e.g. 1 for a receipt on the final "
       "outcome (default 1, as smppgw)",
       "N"},
      {"no-receipt", "send: ask for no receipt (registered_delivery 0)"},
      {"count",
       "send: send the message N times; listen: stop after N messages and "
       "receipts, e.g. --count 100",
       "N"},
      {"rate", "send: at most R submit_sm PDUs a second, e.g. --rate 10", "R"},
      {"window",
       "send: submit_sm PDUs in flight at most, each answer letting the next "
       "go, e.g. --window 10 (default 1)",
       "N"},
      {"csv",
       "send: one message a CSV record (destination,text, or columns named "
       "by a header), e.g. --csv batch.csv (instead of --to and --text)",
       "FILE"},
      {"csv-header", "send: the CSV file's first record names its columns"},
      {"wait-receipt",
       "send: wait for each delivery receipt too; success needs DELIVRD"},
      {"timeout",
       "The longest wait, in seconds: for the bind, then for each next "
       "result or receipt, e.g. --timeout 10 (default 30)",
       "SEC"},
      {"json", "One JSON object a line instead of plain lines"},
      {"trace",
       "Print every PDU sent and received, on both links: its octets in "
       "hex, then its fields (the password never shown)"},
      {"tls",
       "SMPP over TLS; the SMSC's certificate and host name are checked "
       "against the system's CA store or --ca-file"},
      {"ca-file",
       "With --tls: trust the CAs in this PEM file, e.g. "
       "--ca-file smsc-ca.pem",
       "FILE"},
      {"client-cert", "With --tls: send this PEM client certificate", "FILE"},
      {"client-key", "With --tls: the client certificate's PEM key", "FILE"},
      {"bind-mode",
       "two (bind_receiver and bind_transmitter, the default) or "
       "transceiver (one bind_transceiver link)",
       "MODE", "two"},
  });
  if (!p.parse(args)) {
    QString error = p.errorText();
    // An unknown option naming a password, such as --password, gets a hint toward the two sources
    // that are accepted.
    if (error.contains("password", Qt::CaseInsensitive))
      error += " (use --password-file or SMPP_PASSWORD)";
    return Usage(error);
  }
  if (p.isSet(help)) {
    std::fputs(p.helpText().toUtf8().constData(), stdout);
    return -1;
  }
  if (p.isSet("version")) {
    std::printf("smppcli %s\n", SMPPCLIENT_VERSION_STRING);
    return -1;
  }
  const QStringList pos = p.positionalArguments();
  // send and listen take no argument; query takes exactly one id.
  const bool known =
      (pos.size() == 1 && (pos[0] == "send" || pos[0] == "listen")) ||
      (pos.size() == 2 && pos[0] == "query");
  if (!known) return Usage("want one command: send, listen or query ID");
  o.command = pos[0];
  if (o.command == "query") o.query_id = pos[1];
  const bool send = o.command == "send";
  QString error;
  for (const char* name : {"host", "port", "system-id"})
    if (!p.isSet(name)) return Usage(QString("--%1 is required").arg(name));
  o.host = p.value("host");
  o.system_id = p.value("system-id");
  o.json = p.isSet("json");
  // Before ParseInt, so an explicit --count overrides it; query refuses --count further down.
  o.count = send ? 1 : 0;
  if (!ParseInt(p, "port", 1, 65535, o.port, error) ||
      !ParseInt(p, "timeout", 1, 86400, o.timeout_s, error) ||
      !ParseInt(p, "count", 1, kMaxCount, o.count, error) ||
      !ParseInt(p, "window", 1, kMaxWindow, o.window, error) ||
      !ParseInt(p, "src-ton", 0, 255, o.src_ton, error) ||
      !ParseInt(p, "src-npi", 0, 255, o.src_npi, error) ||
      !ParseInt(p, "dst-ton", 0, 255, o.dst_ton, error) ||
      !ParseInt(p, "dst-npi", 0, 255, o.dst_npi, error) ||
      !ParseInt(p, "bind-ton", 0, 255, o.bind_ton, error) ||
      !ParseInt(p, "bind-npi", 0, 255, o.bind_npi, error))
    return Usage(error);
  o.address_range = p.value("address-range").toStdString();
  if (o.address_range.size() > 40)
    return Usage("--address-range is at most 40 characters");
  o.trace = p.isSet("trace");
  o.transport.Tls = p.isSet("tls");
  // The TLS file options are refused without --tls, and certificate and key must come together.
  for (const char* name : {"ca-file", "client-cert", "client-key"})
    if (p.isSet(name) && !o.transport.Tls)
      return Usage(QString("--%1 goes with --tls").arg(name));
  o.transport.CaFile = p.value("ca-file").toStdString();
  if (p.isSet("client-cert") != p.isSet("client-key"))
    return Usage("--client-cert and --client-key go together");
  o.transport.ClientCertFile = p.value("client-cert").toStdString();
  o.transport.ClientKeyFile = p.value("client-key").toStdString();
  if (p.value("bind-mode") == "transceiver")
    o.transport.BindMode = smpp::TBindMode::Transceiver;
  else if (p.value("bind-mode") != "two")
    return Usage("--bind-mode is two or transceiver");
  // Options only send uses are refused for listen and query rather than silently ignored.
  if (!send) {
    for (const char* name :
         {"to", "text", "encoding", "data-coding", "split", "rate", "csv",
          "csv-header", "wait-receipt", "window", "flash", "validity",
          "registered-delivery", "no-receipt", "dst-ton", "dst-npi",
          "service-type"})
      if (p.isSet(name))
        return Usage(QString("--%1 is for send, not %2").arg(name, o.command));
    if (o.command == "listen" && p.isSet("from"))
      return Usage("--from is for send and query, not listen");
    if (o.command == "query" && p.isSet("count"))
      return Usage("--count is for send and listen, not query");
  }
  if (p.isSet("password-file")) {
    QFile file(p.value("password-file"));
    if (!file.open(QIODevice::ReadOnly))
      return Usage("cannot read the password file: " + file.errorString());
    // Only the first line is read, and its trailing CR and LF are stripped so files with CRLF
    // endings work; other whitespace stays in the password.
    QByteArray line = file.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    o.password = line.toStdString();
  } else if (const char* env = std::getenv("SMPP_PASSWORD")) {
    o.password = env;
  } else {
    // An empty password binds, and is refused as ESME_RINVPASWD: say so
    // before it happens.
    return Usage(
        "no password: set SMPP_PASSWORD or --password-file FILE (empty for "
        "an account without one)");
  }
  o.from = p.value("from");
  // listen and query need nothing more; everything below is for send.
  if (!send) return kOk;

  if (p.isSet("rate")) {
    bool ok = false;
    o.rate = p.value("rate").toDouble(&ok);
    // Accepts any fraction above 0 up to 10000, such as 0.5 for one submit every two seconds.
    if (!ok || o.rate <= 0 || o.rate > 10000)
      return Usage(
          "--rate wants submit_sm PDUs a second, above 0, at most "
          "10000");
  }
  const std::map<QString, smpp::TTextEncoding> encodings{
      {"auto", smpp::TTextEncoding::Auto},
      {"gsm7", smpp::TTextEncoding::Gsm7},
      {"latin1", smpp::TTextEncoding::Latin1},
      {"ucs2", smpp::TTextEncoding::Ucs2},
      {"octets", smpp::TTextEncoding::Octets}};
  const QString enc = p.value("encoding");
  if (!encodings.contains(enc))
    return Usage("--encoding is auto, gsm7, latin1, ucs2 or octets");
  o.message.encoding = encodings.at(enc);
  // Alone, 0, 3 and 8 choose GSM 7-bit, Latin-1 and UCS-2 text, and any other value sends the
  // UTF-8 bytes with that data_coding. With --encoding octets every value, 0 included, is used as
  // given. The default "auto" does not count as set for the check below.
  if (p.isSet("data-coding")) {
    int dc = 0;
    if (!ParseInt(p, "data-coding", 0, 255, dc, error)) return Usage(error);
    const std::map<int, smpp::TTextEncoding> texts{
        {0, smpp::TTextEncoding::Gsm7},
        {3, smpp::TTextEncoding::Latin1},
        {8, smpp::TTextEncoding::Ucs2}};
    const bool octets = o.message.encoding == smpp::TTextEncoding::Octets;
    if (p.isSet("encoding") && !octets)
      return Usage("--data-coding goes with --encoding octets, or alone");
    if (!octets && texts.contains(dc)) {
      o.message.encoding = texts.at(dc);
    } else {
      o.message.encoding = smpp::TTextEncoding::Octets;
      o.message.data_coding = dc;
    }
  }
  o.message.service_type = p.value("service-type").toStdString();
  if (o.message.service_type.size() > 5)
    return Usage("--service-type is at most 5 characters");
  const std::map<QString, smpp::TSplit> splits{
      {"udh8", smpp::TSplit::Udh8},
      {"udh16", smpp::TSplit::Udh16},
      {"sar", smpp::TSplit::Sar},
      {"payload", smpp::TSplit::Payload}};
  const QString split = p.value("split");
  if (!splits.contains(split))
    return Usage("--split is udh8, udh16, sar or payload");
  o.message.split = splits.at(split);
  o.message.flash = p.isSet("flash");
  if (p.isSet("validity")) {
    const QString v = p.value("validity");
    bool ok = false;
    // A positive number shorter than 16 characters is relative seconds; exactly 16 characters must
    // pass IsSmppTime and are sent as written. "0" matches neither and is refused.
    const uint seconds = v.toUInt(&ok);
    if (ok && seconds > 0 && v.size() < 16) {
      const auto rel = smpp::RelativeValidity(seconds);
      o.message.validity.assign(rel.data(), rel.size());
    } else if (v.size() == 16 && smpp::IsSmppTime(v.toStdString())) {
      o.message.validity = v.toStdString();
    } else {
      return Usage(
          "--validity wants seconds from now or a 16-character "
          "SMPP time");
    }
  }
  int registered = 1;
  if (!ParseInt(p, "registered-delivery", 0, 255, registered, error))
    return Usage(error);
  if (p.isSet("no-receipt")) {
    if (p.isSet("registered-delivery"))
      return Usage("--no-receipt replaces --registered-delivery");
    registered = 0;
  }
  o.message.registered_delivery = static_cast<uint8_t>(registered);
  o.wait_receipt = p.isSet("wait-receipt");
  // The low two bits of registered_delivery ask for a receipt; for example 16 leaves them 0, so
  // --wait-receipt would wait for nothing and is refused.
  if (o.wait_receipt && (registered & 0x03) == 0)
    return Usage(
        "--wait-receipt wants a receipt: not with --no-receipt or a "
        "registered_delivery that asks for none");

  // Each record's index is both its item and its text index; a from column overrides --from for
  // that record, and errors name path:line.
  if (p.isSet("csv")) {
    if (p.isSet("to") || p.isSet("text"))
      return Usage("--csv replaces --to and --text");
    if (p.isSet("count")) return Usage("--count goes with --text, not --csv");
    std::vector<smppcli::TCsvMessage> messages;
    const QString path = p.value("csv");
    if (!smppcli::ReadCsv(path, p.isSet("csv-header"), messages, error))
      return Usage(error);
    for (size_t i = 0; i < messages.size(); ++i) {
      const smppcli::TCsvMessage& m = messages[i];
      const QString where = QString("%1:%2").arg(path).arg(m.line);
      const QString from = m.from.isEmpty() ? o.from : m.from;
      if (!AddRequests(o, static_cast<int>(i), i, m.to, from, where,
                       parsed.requests, error))
        return Usage(error);
      parsed.texts.push_back(m.text.toStdString());
    }
    parsed.messages = static_cast<int>(messages.size());
  } else {
    if (!p.isSet("to") || !p.isSet("text"))
      return Usage("send wants --to and --text, or --csv");
    if (!p.isSet("from")) return Usage("--from is required");
    // Each copy repeats every destination and shares text 0: "--to 111,222 --count 3" gives 6
    // requests and 3 messages.
    for (int i = 0; i < o.count; ++i) {
      if (!AddRequests(o, i, 0, p.value("to"), o.from, {}, parsed.requests,
                       error))
        return Usage(error);
    }
    parsed.texts.push_back(p.value("text").toStdString());
    parsed.messages = o.count;
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("smppcli");

  // The arguments as bytes: a text that is not UTF-8 is refused with its
  // place, never sent with U+FFFD in it.
  QStringList args;
  // Checked as bytes before conversion. The error names an option given as "--opt=value",
  // otherwise the option just before the argument, otherwise its position.
  for (int i = 0; i < argc; ++i) {
    const QByteArray raw(argv[i]);
    if (const auto bad = smppcli::Utf8Error(raw)) {
      const QString name = raw.startsWith("--")
                               ? QString::fromLatin1(raw.left(raw.indexOf('=')))
                           : i > 0 && QByteArray(argv[i - 1]).startsWith("--")
                               ? QString::fromLatin1(argv[i - 1])
                               : QString("argument %1").arg(i);
      return Usage(QString("%1: not UTF-8 at byte %2").arg(name).arg(*bad + 1));
    }
    args << QString::fromUtf8(raw);
  }

  TParsed parsed;
  const int code = Parse(args, parsed);
  // -1 means help or version was printed, which counts as success.
  if (code == -1) return kOk;  // --help, --version
  if (code != kOk) return code;
  const TOptions& options = parsed.options;

  // The handlers only set g_signal. SIGPIPE is ignored so that stdout closing, for example a pipe
  // into head, does not end the process during a session.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  TOutput out(options.json);
  std::unique_ptr<TRun> run;
  if (options.command == "send") {
    run = std::make_unique<TSend>(options, out, std::move(parsed.requests),
                                  std::move(parsed.texts), parsed.messages);
  } else if (options.command == "listen") {
    run = std::make_unique<TListen>(options, out);
  } else {
    run = std::make_unique<TQuery>(options, out);
  }
  // Start only connects; every result comes through the event loop.
  run->Start();
  // Returns the code each command passed to Finish through QCoreApplication::exit.
  const int result = QCoreApplication::exec();
  // The run and its client are destroyed while the application object still exists.
  run.reset();
  return result;
}
