// The messages sent since the window opened, one row each: its answer,
// message id, receipt and round trip, tied together by sequence number,
// request number and message id. Bounded like the log; model changes reach
// the view in batches, so a load test does not lay out a row per submit.
#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <vector>

// The operator's counts since the last bind.
struct TMessageCounters {
  int64_t submitted = 0;
  int64_t accepted = 0;
  int64_t refused = 0;  // refused or nacked
  int64_t timedOut = 0;
  int64_t lost = 0;  // with the link, or cancelled before leaving
  int64_t receipts = 0;
  int64_t mo = 0;
  QString Text() const;
};

struct TMessageRow {
  qint64 sentAtUtcMs = 0;  // when it left, shown as the time of day
  QString destination;
  QString text;
  uint32_t sequence = 0;  // latest attempt's
  uint64_t request = 0;   // queued sends only
  QString answer;         // "" while waiting
  QString messageIds;     // comma-separated, one per part
  bool failed = false;    // a part was not accepted
  QString receipt;        // stat of the receipt, "" before it
  double roundTripMs = -1;
  // The PDUs of its life: submit(s), answer(s), receipt(s), in order.
  std::vector<QByteArray> pdus;
};

class TMessageModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    ColTime,
    ColTo,
    ColText,
    ColSeq,
    ColAnswer,
    ColMessageId,
    ColReceipt,
    ColRoundTrip
  };
  static constexpr int kColumns = 8;

  explicit TMessageModel(QObject* parent = nullptr);

  int Cap() const { return cap_; }
  void SetCap(int rows);
  void Clear();

  // A message that left (or was queued) at `nowMs` since the epoch:
  // returns its serial.
  uint64_t AddSent(const QString& destination, const QString& text,
                   uint32_t sequence, uint64_t request, qint64 nowMs);
  // The serial of the row waiting for `sequence` / `request`; 0 when none.
  uint64_t BySequence(uint32_t sequence) const {
    return bySeq_.value(sequence, 0);
  }
  uint64_t ByRequest(uint64_t request) const {
    return byRequest_.value(request, 0);
  }
  uint64_t ByMessageId(const QString& id) const { return byId_.value(id, 0); }
  // Null when the serial has been dropped.
  TMessageRow* Find(uint64_t serial);
  const TMessageRow* RowAt(int row) const;
  static QString TimeOfDay(const TMessageRow& row);
  // A new attempt of a queued part went out under another number.
  void Renumber(uint64_t serial, uint32_t sequence);
  void AddPdu(uint64_t serial, const QByteArray& pdu);
  // A part's answer, `accepted` or not (`answer` names it); an accepted
  // one may carry its message id. The last settles the row and its round
  // trip, from AddSent.
  void Answer(uint64_t serial, bool accepted, const QString& answer,
              const QString& messageId, qint64 nowMs, bool last = true);
  void Receipt(uint64_t serial, const QString& stat);

  // Hands the rows added and changed since the last call to the view.
  void Publish();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role) const override;

 private:
  TMessageRow* Row(uint64_t serial);
  void Changed(uint64_t serial);
  void Forget(const TMessageRow& row);

  // rows_ holds serials first_..; the view knows the first published_.
  std::deque<TMessageRow> rows_;
  std::size_t published_ = 0;
  uint64_t first_ = 1;
  int cap_ = 10000;
  uint64_t changedLow_ = UINT64_MAX, changedHigh_ = 0;
  QHash<uint32_t, uint64_t> bySeq_;
  QHash<uint64_t, uint64_t> byRequest_;
  QHash<QString, uint64_t> byId_;
};
