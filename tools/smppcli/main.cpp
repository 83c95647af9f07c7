// smppcli: a command-line ESME on TSmppClient. `send` binds, submits and
// waits for results (and receipts); `listen` prints what arrives. Exit codes
// are for scripts, so each failure kind has its own.
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "smppclient/pdu/smpp.h"
#include "smppclient/smppclient.h"

namespace {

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

constexpr int kMaxCount = 1000000;
constexpr int kMaxCsvLines = 100000;
constexpr int kMaxWindow = 1000;

volatile std::sig_atomic_t g_signal = 0;
void OnSignal(int sig) { g_signal = sig; }

const char* kDescription =
    "A command-line SMPP 3.4 ESME: binds a receiver and a transmitter link,\n"
    "sends messages or prints what arrives.\n"
    "\n"
    "Commands:\n"
    "  send    bind, submit, wait for each submit result (and receipt with\n"
    "          --wait-receipt), unbind\n"
    "  listen  bind, print each incoming message and receipt until SIGINT,\n"
    "          SIGTERM or --count N of them, unbind\n"
    "\n"
    "The password comes from --password-file or the SMPP_PASSWORD\n"
    "environment variable, never from the command line.\n"
    "\n"
    "Examples:\n"
    "  SMPP_PASSWORD=secret smppcli send --host 127.0.0.1 --port 2775 \\\n"
    "      --system-id me --from 1234 --to 620000001111 --text 'Hello'\n"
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
    "\n"
    "Exit codes:\n"
    "  0  every message accepted (and delivered, with --wait-receipt);\n"
    "     listen: stopped by a signal or --count\n"
    "  1  interrupted before the end (send), or an unexpected failure\n"
    "  2  bad options, unreadable password or CSV file\n"
    "  3  cannot connect: host unreachable or no bind within --timeout\n"
    "  4  bind refused by the SMSC\n"
    "  5  some submit refused (by the SMSC, or a text that cannot be "
    "carried)\n"
    "  6  time-out: no submit result or receipt within --timeout, or the\n"
    "     link lost before an answer\n"
    "  7  a receipt said not delivered (--wait-receipt)";

struct TOptions {
  QString command;
  QString host;
  int port = 0;
  QString system_id;
  std::string password;
  QString from;
  QString to;
  QString text;
  QString csv;
  smpp::TMessageOptions message;
  int count = 1;
  double rate = 0;  // messages a second; 0: as fast as answers allow
  int window = 1;   // above 1: parts in flight through the windowed sender
  bool wait_receipt = false;
  int timeout_s = 30;
  bool json = false;
  smpp::TTransportSettings transport;
};

struct TItem {
  QString to;
  QString text;
};

// One submit_sm: a part of a message to one destination.
struct TPart {
  int item = 0;
  QString to;
  uint32_t seq = 0;
  bool answered = false;
  smpp::TSubmitOutcome outcome = smpp::TSubmitOutcome::Accepted;
  std::string message_id;
  bool receipted = false;
  bool delivered = false;
};

const char* OutcomeName(smpp::TSubmitOutcome o) {
  switch (o) {
    case smpp::TSubmitOutcome::Accepted:
      return "accepted";
    case smpp::TSubmitOutcome::Refused:
      return "refused";
    case smpp::TSubmitOutcome::Nacked:
      return "nacked";
    case smpp::TSubmitOutcome::TimedOut:
      return "timed-out";
    case smpp::TSubmitOutcome::LinkLost:
      return "link-lost";
  }
  return "?";
}

// The windowed sender's names for its final results, as one word each.
std::string OutcomeName(smpp::TQueuedOutcome o) {
  std::string name = smpp::QueuedOutcomeName(o);
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

QString StatusText(uint32_t status) {
  return QString("%1 (0x%2)")
      .arg(QString::fromLatin1(smpp::StatusName(status)))
      .arg(status, 8, 16, QChar('0'));
}

// Lines on stdout: plain or one JSON object each; a progress line on a
// terminal, redrawn with \r and cleared before any other line.
class TOutput {
 public:
  explicit TOutput(bool json) : json_(json), tty_(isatty(STDOUT_FILENO)) {}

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
  void Error(int code, const QString& message) {
    ClearProgress();
    std::fprintf(stderr, "smppcli: %s\n", message.toUtf8().constData());
    std::fflush(stderr);
    if (json_)
      Line({}, {{"event", "error"}, {"exit", code}, {"message", message}});
  }
  void Progress(const QString& text) {
    if (json_ || !tty_) return;
    const QByteArray bytes = ("\r\033[K" + text).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()),
                stdout);
    std::fflush(stdout);
    progress_shown_ = true;
  }

 private:
  void ClearProgress() {
    if (!progress_shown_) return;
    std::fputs("\r\033[K", stdout);
    progress_shown_ = false;
  }
  bool json_;
  bool tty_;
  bool progress_shown_ = false;
};

// The session both commands share: connect, notice a refused bind or a
// link that never connects, and stop with an exit code.
class TRun {
 public:
  TRun(const TOptions& o, TOutput& out) : o_(o), out_(out) {}
  virtual ~TRun() = default;

  void Start() {
    auto& info = client_.ClientInfo();
    info.Host = o_.host.toStdString();
    info.Port = o_.port;
    info.UserID = o_.system_id.toStdString();
    info.Password = o_.password;
    client_.Transport() = o_.transport;
    client_.RcxOnData = [this](smpp::TSmppClient*) {
      OnText(smpp::TLinkId::Rcx, client_.Rcx().rcxData);
    };
    client_.TcxOnData = [this](smpp::TSmppClient*) {
      OnText(smpp::TLinkId::Tcx, client_.Tcx().tcxData);
    };
    client_.OnLinkState = [this](smpp::TSmppClient*,
                                 const smpp::TLinkStateEvent& e) {
      OnLinkState(e);
    };
    client_.OnSubmitResult = [this](smpp::TSmppClient*,
                                    const smpp::TSubmitResult& r) {
      if (!done_) OnResult(r);
    };
    client_.OnReceipt = [this](smpp::TSmppClient*,
                               const smpp::TDeliveryReceipt& r) {
      if (!done_) OnReceipt(r);
    };
    client_.OnMessage = [this](smpp::TSmppClient*,
                               const smpp::TDeliveredMessage& m) {
      if (!done_) OnMessage(m);
    };
    deadline_ = QDeadlineTimer(o_.timeout_s * 1000LL);
    QObject::connect(&tick_, &QTimer::timeout, [this] { Tick(); });
    tick_.start(50);
    client_.Connect();
  }

 protected:
  // Unbinds and leaves the event loop with `code`, once.
  void Finish(int code) {
    if (done_) return;
    done_ = true;
    tick_.stop();
    // Later, so that no handler of the component is on the stack.
    QTimer::singleShot(0, [this, code] {
      client_.Disconnect();
      QCoreApplication::exit(code);
    });
  }
  bool Bound() const {
    return (client_.BindMode() == smpp::TBindMode::Transceiver ||
            client_.RcxState() == smpp::TLinkState::Bound) &&
           client_.TcxState() == smpp::TLinkState::Bound;
  }
  void Touch() { deadline_ = QDeadlineTimer(o_.timeout_s * 1000LL); }

  virtual void OnBound() = 0;
  virtual void OnResult(const smpp::TSubmitResult&) {}
  virtual void OnReceipt(const smpp::TDeliveryReceipt&) = 0;
  virtual void OnMessage(const smpp::TDeliveredMessage&) = 0;
  virtual void OnSignal() = 0;
  virtual void OnDeadline() = 0;

  const TOptions& o_;
  TOutput& out_;
  smpp::TSmppClient client_;
  bool done_ = false;
  bool bound_once_ = false;

 private:
  void OnText(smpp::TLinkId link, const std::string& text) {
    if (done_) return;
    const QString line = QString::fromStdString(text);
    const int i = static_cast<int>(link);
    if (line.startsWith("bind ") && line.contains(" failed : ")) {
      out_.Error(kBindRefused, line);
      Finish(kBindRefused);
    } else if (line.contains(" try Connect in ") && !connected_[i]) {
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
  void OnLinkState(const smpp::TLinkStateEvent& e) {
    if (done_) return;
    const int i = static_cast<int>(e.link);
    if (e.state == smpp::TLinkState::Binding) connected_[i] = true;
    if (e.state == smpp::TLinkState::Closed)
      reason_[i] = QString::fromStdString(e.reason);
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
  void Tick() {
    if (done_) return;
    if (g_signal != 0) {
      OnSignal();
    } else if (deadline_.hasExpired()) {
      if (!bound_once_) {
        out_.Error(kUnreachable, QString("no bind with %1:%2 within %3 s")
                                     .arg(o_.host)
                                     .arg(o_.port)
                                     .arg(o_.timeout_s));
        Finish(kUnreachable);
      } else {
        OnDeadline();
      }
    }
  }

  QTimer tick_;
  QDeadlineTimer deadline_;
  bool connected_[2] = {false, false};
  QString reason_[2];
};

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

class TSend : public TRun {
 public:
  TSend(const TOptions& o, TOutput& out, std::vector<TItem> items)
      : TRun(o, out), items_(std::move(items)) {
    QObject::connect(&pace_, &QTimer::timeout, [this] { SendNext(); });
    if (o_.window > 1) {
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
        item_of_.erase(m.request);
        --pending_;
        Fill();
        CheckDone();
      };
    }
  }

 private:
  void OnBound() override {
    if (started_) return;
    started_ = true;
    if (o_.window > 1) {
      Fill();
      CheckDone();
      return;
    }
    pace_.start(o_.rate > 0 ? static_cast<int>(1000.0 / o_.rate) : 0);
  }
  // Windowed: keeps about a window of parts waiting behind those in
  // flight, so a long --count never fills the queue.
  void Fill() {
    while (!done_ && next_ < items_.size() &&
           client_.QueuedCount() < static_cast<size_t>(o_.window)) {
      const int index = static_cast<int>(next_++);
      const TItem& item = items_[static_cast<size_t>(index)];
      const uint64_t request =
          client_.QueueMessage(o_.from.toStdString(), item.to.toStdString(),
                               item.text.toStdString(), o_.message);
      Touch();
      if (request == 0) {
        NotSent(index, item);
        continue;
      }
      item_of_[request] = index;
      ++pending_;
    }
    Progress();
  }
  void NotSent(int index, const TItem& item) {
    ++refused_;
    const QString why = QString::fromStdString(client_.LastSendError());
    out_.Line(QString("not sent %1 to %2: %3").arg(index + 1).arg(item.to, why),
              {{"event", "submit"},
               {"index", index + 1},
               {"to", item.to},
               {"outcome", "not-sent"},
               {"error", why}});
  }
  void OnQueued(const smpp::TQueuedResult& r) {
    Touch();
    if (!r.Final()) return;  // throttled: it goes again by itself
    const auto it = item_of_.find(r.request);
    if (it == item_of_.end()) return;
    TPart part;
    part.item = it->second;
    part.to = QString::fromStdString(r.destination);
    part.seq = r.sequence_number;
    part.answered = true;
    part.message_id = r.message_id;
    parts_.push_back(part);
    Settled(parts_.back(), OutcomeName(r.outcome).c_str(),
            r.outcome == smpp::TQueuedOutcome::Accepted,
            r.outcome == smpp::TQueuedOutcome::Refused ||
                r.outcome == smpp::TQueuedOutcome::Nacked,
            r.command_status, r.sequence_number, r.message_id);
  }
  void SendNext() {
    if (done_ || next_ >= items_.size()) {
      pace_.stop();
      return;
    }
    // A dropped link reconnects by itself; wait for it, within --timeout.
    if (client_.TcxState() != smpp::TLinkState::Bound) return;
    const int index = static_cast<int>(next_++);
    const TItem& item = items_[static_cast<size_t>(index)];
    const auto seqs =
        client_.SendMessage(o_.from.toStdString(), item.to.toStdString(),
                            item.text.toStdString(), o_.message);
    Touch();
    if (seqs.empty()) NotSent(index, item);
    // SendMessage lists every part, destination after destination.
    const QStringList dests = item.to.split(',');
    const size_t per = std::max<size_t>(1, seqs.size() / dests.size());
    for (size_t k = 0; k < seqs.size(); ++k) {
      TPart part;
      part.item = index;
      part.to = dests.value(static_cast<int>(k / per));
      part.seq = seqs[k];
      by_seq_[seqs[k]] = parts_.size();
      parts_.push_back(part);
    }
    if (next_ >= items_.size()) pace_.stop();
    Progress();
    CheckDone();
  }
  void OnResult(const smpp::TSubmitResult& r) override {
    const auto it = by_seq_.find(r.sequence_number);
    if (it == by_seq_.end()) return;
    TPart& part = parts_[it->second];
    by_seq_.erase(it);
    part.answered = true;
    part.outcome = r.outcome;
    part.message_id = r.message_id;
    Settled(part, OutcomeName(r.outcome),
            r.outcome == smpp::TSubmitOutcome::Accepted,
            r.outcome == smpp::TSubmitOutcome::Refused ||
                r.outcome == smpp::TSubmitOutcome::Nacked,
            r.command_status, r.sequence_number, r.message_id);
  }
  // One part's final result: its line, the counts, and the receipt it
  // waits for.
  void Settled(TPart& part, const char* outcome, bool ok, bool refused,
               uint32_t status, uint32_t seq, const std::string& message_id) {
    Touch();
    if (ok) {
      ++accepted_;
    } else if (refused) {
      ++refused_;
    } else {
      ++lost_;
    }
    QJsonObject json{
        {"event", "submit"},  {"index", part.item + 1},
        {"to", part.to},      {"seq", static_cast<qint64>(seq)},
        {"outcome", outcome}, {"status", static_cast<qint64>(status)}};
    QString plain = QString("%1 %2 to %3 seq %4")
                        .arg(outcome)
                        .arg(part.item + 1)
                        .arg(part.to)
                        .arg(seq);
    if (ok) {
      json["message_id"] = QString::fromStdString(message_id);
      plain += " id " + QString::fromStdString(message_id);
    } else if (status != 0) {
      json["error"] = StatusText(status);
      plain += ": " + StatusText(status);
    }
    out_.Line(plain, json);
    if (ok && o_.wait_receipt) {
      by_id_[message_id] = static_cast<size_t>(&part - parts_.data());
      const auto early = early_.find(message_id);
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
    part.receipted = true;
    part.delivered = r.stat == "DELIVRD";
    ++receipts_;
    if (!part.delivered) ++undelivered_;
    Touch();
    QJsonObject json = ReceiptJson(r);
    json["index"] = part.item + 1;
    out_.Line(QString("%1 for %2 to %3")
                  .arg(ReceiptPlain(r))
                  .arg(part.item + 1)
                  .arg(part.to),
              json);
    Progress();
    CheckDone();
  }
  void OnMessage(const smpp::TDeliveredMessage&) override {}
  void OnSignal() override {
    out_.Error(kFailure, "interrupted");
    Finish(kFailure);
  }
  void OnDeadline() override {
    // Windowed, parts_ holds the settled parts only; the queue the rest.
    const size_t parts =
        parts_.size() + client_.QueuedCount() + client_.InFlightCount();
    Summary();
    out_.Error(
        kTimeout,
        QString("time-out: nothing for %1 s with %2 of %3 "
                "answers%4")
            .arg(o_.timeout_s)
            .arg(parts_.size() - by_seq_.size())
            .arg(parts)
            .arg(o_.wait_receipt ? QString(" and %1 receipts").arg(receipts_)
                                 : QString()));
    Finish(kTimeout);
  }

  void Progress() {
    if (items_.size() < 2) return;
    QString text = QString("sent %1/%2, accepted %3, refused %4")
                       .arg(next_)
                       .arg(items_.size())
                       .arg(accepted_)
                       .arg(refused_);
    if (o_.wait_receipt) text += QString(", receipts %1").arg(receipts_);
    out_.Progress(text);
  }
  void CheckDone() {
    if (done_ || next_ < items_.size() || !by_seq_.empty() || pending_ > 0)
      return;
    if (o_.wait_receipt && !by_id_.empty()) return;
    int code = kOk;
    if (refused_ > 0)
      code = kRefused;
    else if (lost_ > 0)
      code = kTimeout;
    else if (undelivered_ > 0)
      code = kUndelivered;
    Summary();
    if (code != kOk) {
      out_.Error(code, code == kRefused   ? "some submit refused"
                       : code == kTimeout ? "some submit not answered"
                                          : "some message not delivered");
    }
    Finish(code);
  }
  void Summary() {
    QJsonObject json{{"event", "summary"},
                     {"messages", static_cast<qint64>(items_.size())},
                     {"parts", static_cast<qint64>(parts_.size())},
                     {"accepted", accepted_},
                     {"refused", refused_},
                     {"unanswered", lost_}};
    QString plain = QString(
                        "summary: %1 messages, %2 parts, %3 accepted, %4 "
                        "refused, %5 unanswered")
                        .arg(items_.size())
                        .arg(parts_.size())
                        .arg(accepted_)
                        .arg(refused_)
                        .arg(lost_);
    if (o_.wait_receipt) {
      json["delivered"] = receipts_ - undelivered_;
      json["undelivered"] = undelivered_;
      plain += QString(", %1 delivered, %2 not delivered")
                   .arg(receipts_ - undelivered_)
                   .arg(undelivered_);
    }
    out_.Line(plain, json);
  }

  std::vector<TItem> items_;
  std::vector<TPart> parts_;
  std::map<uint32_t, size_t> by_seq_;    // parts waiting for a result
  std::map<std::string, size_t> by_id_;  // parts waiting for a receipt
  std::map<std::string, smpp::TDeliveryReceipt> early_;
  std::map<uint64_t, int> item_of_;  // windowed: request -> item
  int pending_ = 0;                  // windowed: requests not summed up
  QTimer pace_;
  size_t next_ = 0;
  bool started_ = false;
  int accepted_ = 0, refused_ = 0, lost_ = 0, receipts_ = 0, undelivered_ = 0;
};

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
    Count();
  }
  void OnMessage(const smpp::TDeliveredMessage& m) override {
    const QString from = QString::fromStdString(m.source_addr);
    const QString to = QString::fromStdString(m.destination_addr);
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
    Count();
  }
  void Count() {
    ++seen_;
    if (o_.count > 0 && seen_ >= o_.count) Finish(kOk);
  }
  void OnSignal() override { Finish(kOk); }
  void OnDeadline() override {}  // listening has no deadline once bound

  int seen_ = 0;
};

int Usage(const QString& message) {
  std::fprintf(stderr, "smppcli: %s\nTry 'smppcli --help'.\n",
               message.toUtf8().constData());
  return kUsage;
}

bool ParseInt(const QCommandLineParser& p, const QString& name, int min,
              int max, int& value, QString& error) {
  if (!p.isSet(name)) return true;
  bool ok = false;
  const int v = p.value(name).toInt(&ok);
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

// Reads `destination,text` lines; the text may hold commas.
bool ReadCsv(const QString& path, std::vector<TItem>& items, QString& error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    error = "cannot read " + path + ": " + file.errorString();
    return false;
  }
  QTextStream in(&file);
  int number = 0;
  while (!in.atEnd()) {
    const QString line = in.readLine();
    ++number;
    if (line.trimmed().isEmpty() || line.startsWith('#')) continue;
    const qsizetype comma = line.indexOf(',');
    if (comma <= 0) {
      error = QString("%1:%2: want destination,text").arg(path).arg(number);
      return false;
    }
    if (static_cast<int>(items.size()) >= kMaxCsvLines) {
      error = QString("%1: more than %2 lines").arg(path).arg(kMaxCsvLines);
      return false;
    }
    items.push_back({line.left(comma).trimmed(), line.mid(comma + 1)});
  }
  if (items.empty()) {
    error = path + ": no lines";
    return false;
  }
  return true;
}

// Every option is parsed here; exit code 2 for anything wrong.
int Parse(const QStringList& args, TOptions& o, std::vector<TItem>& items) {
  QCommandLineParser p;
  p.setApplicationDescription(kDescription);
  p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help = p.addHelpOption();
  p.addPositionalArgument("command", "send or listen");
  p.addOptions({
      {"host", "SMSC host, e.g. --host 127.0.0.1", "H"},
      {"port", "SMSC TCP port, e.g. --port 2775", "P"},
      {"system-id", "system_id to bind with, e.g. --system-id me", "U"},
      {"password-file",
       "Read the password from the first line of F, e.g. --password-file "
       "~/.smpp-pw (else the SMPP_PASSWORD environment variable)",
       "F"},
      {"from", "send: source address, e.g. --from 1234", "SRC"},
      {"to", "send: destinations, comma-separated, e.g. --to 111,222", "DST"},
      {"text", "send: the text in UTF-8, e.g. --text 'Hello'", "TEXT"},
      {"encoding",
       "send: auto (GSM 7-bit, else UCS-2), gsm7, latin1 or ucs2, e.g. "
       "--encoding ucs2 (default auto)",
       "E", "auto"},
      {"split",
       "send: how long texts are split: udh8, udh16, sar or payload, e.g. "
       "--split sar (default udh8)",
       "S", "udh8"},
      {"count",
       "send: send the message N times; listen: stop after N messages and "
       "receipts, e.g. --count 100",
       "N"},
      {"rate",
       "send: at most R messages a second (with --window, R parts a "
       "second), e.g. --rate 10",
       "R"},
      {"window",
       "send: above 1, queue the messages and keep up to N parts in flight, "
       "each answer letting the next go, e.g. --window 10 (default 1)",
       "N"},
      {"csv",
       "send: one message a line of FILE as destination,text, e.g. --csv "
       "batch.csv (instead of --to and --text)",
       "FILE"},
      {"wait-receipt",
       "send: wait for each delivery receipt too; success needs DELIVRD"},
      {"timeout",
       "Longest wait for the bind, and then for the next result or receipt, "
       "e.g. --timeout 10 (default 30)",
       "SEC"},
      {"json", "One JSON object a line instead of plain lines"},
      {"tls",
       "SMPP over TLS; the SMSC's certificate and host name are checked "
       "against the system's CA store or --ca-file"},
      {"ca-file",
       "With --tls: trust the CAs in this PEM file, e.g. "
       "--ca-file smsc-ca.pem",
       "FILE"},
      {"bind-mode",
       "two (bind_receiver and bind_transmitter, the default) or "
       "transceiver (one bind_transceiver link)",
       "MODE", "two"},
  });
  if (!p.parse(args)) {
    QString error = p.errorText();
    if (error.contains("password", Qt::CaseInsensitive))
      error += " (use --password-file or SMPP_PASSWORD)";
    return Usage(error);
  }
  if (p.isSet(help)) {
    std::fputs(p.helpText().toUtf8().constData(), stdout);
    return -1;
  }
  const QStringList pos = p.positionalArguments();
  if (pos.size() != 1 || (pos[0] != "send" && pos[0] != "listen"))
    return Usage("want one command: send or listen");
  o.command = pos[0];
  const bool send = o.command == "send";
  QString error;
  for (const char* name : {"host", "port", "system-id"})
    if (!p.isSet(name)) return Usage(QString("--%1 is required").arg(name));
  o.host = p.value("host");
  o.system_id = p.value("system-id");
  o.json = p.isSet("json");
  o.count = send ? 1 : 0;
  if (!ParseInt(p, "port", 1, 65535, o.port, error) ||
      !ParseInt(p, "timeout", 1, 86400, o.timeout_s, error) ||
      !ParseInt(p, "count", 1, kMaxCount, o.count, error) ||
      !ParseInt(p, "window", 1, kMaxWindow, o.window, error))
    return Usage(error);
  o.transport.Tls = p.isSet("tls");
  if (p.isSet("ca-file")) {
    if (!o.transport.Tls) return Usage("--ca-file goes with --tls");
    o.transport.CaFile = p.value("ca-file").toStdString();
  }
  if (p.value("bind-mode") == "transceiver")
    o.transport.BindMode = smpp::TBindMode::Transceiver;
  else if (p.value("bind-mode") != "two")
    return Usage("--bind-mode is two or transceiver");
  if (!send) {
    for (const char* name : {"from", "to", "text", "encoding", "split", "rate",
                             "csv", "wait-receipt", "window"})
      if (p.isSet(name))
        return Usage(QString("--%1 is for send, not listen").arg(name));
  }
  if (p.isSet("password-file")) {
    QFile file(p.value("password-file"));
    if (!file.open(QIODevice::ReadOnly))
      return Usage("cannot read the password file: " + file.errorString());
    QByteArray line = file.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    o.password = line.toStdString();
  } else if (const char* env = std::getenv("SMPP_PASSWORD")) {
    o.password = env;
  }
  if (!send) return kOk;

  if (!p.isSet("from")) return Usage("--from is required");
  o.from = p.value("from");
  if (p.isSet("csv")) {
    if (p.isSet("to") || p.isSet("text"))
      return Usage("--csv replaces --to and --text");
    if (p.isSet("count")) return Usage("--count goes with --text, not --csv");
    if (!ReadCsv(p.value("csv"), items, error)) return Usage(error);
  } else {
    if (!p.isSet("to") || !p.isSet("text"))
      return Usage("send wants --to and --text, or --csv");
    o.to = p.value("to");
    o.text = p.value("text");
    if (o.to.isEmpty() || o.to.split(',').contains(QString()))
      return Usage("--to wants destinations separated by commas");
    items.assign(static_cast<size_t>(o.count), TItem{o.to, o.text});
  }
  if (p.isSet("rate")) {
    bool ok = false;
    o.rate = p.value("rate").toDouble(&ok);
    if (!ok || o.rate <= 0 || o.rate > 10000)
      return Usage("--rate wants messages a second, above 0, at most 10000");
  }
  const QString enc = p.value("encoding");
  const std::map<QString, smpp::TTextEncoding> encodings{
      {"auto", smpp::TTextEncoding::Auto},
      {"gsm7", smpp::TTextEncoding::Gsm7},
      {"latin1", smpp::TTextEncoding::Latin1},
      {"ucs2", smpp::TTextEncoding::Ucs2}};
  if (!encodings.contains(enc))
    return Usage("--encoding is auto, gsm7, latin1 or ucs2");
  o.message.encoding = encodings.at(enc);
  const std::map<QString, smpp::TSplit> splits{
      {"udh8", smpp::TSplit::Udh8},
      {"udh16", smpp::TSplit::Udh16},
      {"sar", smpp::TSplit::Sar},
      {"payload", smpp::TSplit::Payload}};
  const QString split = p.value("split");
  if (!splits.contains(split))
    return Usage("--split is udh8, udh16, sar or payload");
  o.message.split = splits.at(split);
  o.wait_receipt = p.isSet("wait-receipt");
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("smppcli");

  TOptions options;
  std::vector<TItem> items;
  const int parsed = Parse(QCoreApplication::arguments(), options, items);
  if (parsed == -1) return kOk;  // --help
  if (parsed != kOk) return parsed;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  TOutput out(options.json);
  std::unique_ptr<TRun> run;
  if (options.command == "send")
    run = std::make_unique<TSend>(options, out, std::move(items));
  else
    run = std::make_unique<TListen>(options, out);
  run->Start();
  const int code = QCoreApplication::exec();
  run.reset();
  return code;
}
