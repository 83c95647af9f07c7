/*
 * Holds a session's sent messages as table rows, and formats the counters line. Rows live in a
 * deque where rows_[i] has serial first_ + i. Lookups from sequence number, request and message id
 * to serial let replies and receipts find their row. AddSent, Renumber, Answer and Receipt change
 * rows without telling the view. Publish then drops rows past the cap, signals the changed range
 * in a single dataChanged and shows the new rows, so the view only ever sees the first published_
 * rows.
 */
#include "messages.h"

#include <QColor>
#include <QDateTime>
#include <algorithm>

QString TMessageCounters::Text() const {
  QString text = QStringLiteral(
                     "Since bind: submitted %1, accepted %2, refused %3, "
                     "timed out %4, receipts %5, MO %6")
                     .arg(submitted)
                     .arg(accepted)
                     .arg(refused)
                     .arg(timedOut)
                     .arg(receipts)
                     .arg(mo);
  // The lost count appears only when it is above zero.
  if (lost > 0) text += QStringLiteral(", lost %1").arg(lost);
  return text;
}

TMessageModel::TMessageModel(QObject* parent) : QAbstractTableModel(parent) {}

QString TMessageModel::TimeOfDay(const TMessageRow& row) {
  // Converted from UTC milliseconds to the local time of day each time the cell is shown.
  return QDateTime::fromMSecsSinceEpoch(row.sentAtUtcMs)
      .time()
      .toString("HH:mm:ss.zzz");
}

void TMessageModel::SetCap(int rows) {
  cap_ = std::max(rows, 1);
  // The cap applies at once: Publish drops the oldest rows past it.
  Publish();
}

void TMessageModel::Clear() {
  beginResetModel();
  // Serials carry on from where the cleared rows ended, so a serial held from before the clear no
  // longer finds a row.
  first_ += rows_.size();
  rows_.clear();
  published_ = 0;
  bySeq_.clear();
  byRequest_.clear();
  byId_.clear();
  changedLow_ = UINT64_MAX;
  changedHigh_ = 0;
  endResetModel();
}

TMessageRow* TMessageModel::Row(uint64_t serial) {
  // The first test keeps the unsigned serial - first_ from wrapping. Rows not yet published are
  // found too.
  if (serial < first_ || serial - first_ >= rows_.size()) return nullptr;
  return &rows_[serial - first_];
}

TMessageRow* TMessageModel::Find(uint64_t serial) { return Row(serial); }

const TMessageRow* TMessageModel::RowAt(int row) const {
  // Only published rows count, and they are the front of rows_ because Publish drops from the
  // front.
  if (row < 0 || static_cast<std::size_t>(row) >= published_) return nullptr;
  return &rows_[static_cast<std::size_t>(row)];
}

void TMessageModel::Changed(uint64_t serial) {
  // A serial below first_ wraps to a huge unsigned offset and is skipped as well. Only shown rows
  // widen the changed range; unpublished rows appear whole when they are inserted.
  if (serial - first_ >= published_) return;  // not shown yet: whole then
  changedLow_ = std::min(changedLow_, serial);
  changedHigh_ = std::max(changedHigh_, serial);
}

uint64_t TMessageModel::AddSent(const QString& destination, const QString& text,
                                uint32_t sequence, uint64_t request,
                                qint64 nowMs) {
  // The new row stays out of the view until Publish.
  const uint64_t serial = first_ + rows_.size();
  TMessageRow& row = rows_.emplace_back();
  // Formatted when shown: a load test adds thousands of rows a second.
  row.sentAtUtcMs = nowMs;
  row.destination = destination;
  row.text = text;
  row.sequence = sequence;
  row.request = request;
  // A sequence or request of 0 is never indexed.
  if (sequence != 0) bySeq_.insert(sequence, serial);
  if (request != 0) byRequest_.insert(request, serial);
  return serial;
}

void TMessageModel::Renumber(uint64_t serial, uint32_t sequence) {
  TMessageRow* row = Row(serial);
  if (!row || sequence == 0) return;
  // The old sequence is unmapped only if it still points at this row, because a later row may have
  // taken the same number.
  if (row->sequence != 0 && bySeq_.value(row->sequence) == serial)
    bySeq_.remove(row->sequence);
  row->sequence = sequence;
  bySeq_.insert(sequence, serial);
  Changed(serial);
}

void TMessageModel::AddPdu(uint64_t serial, const QByteArray& pdu) {
  TMessageRow* row = Row(serial);
  // A few per message; a part resubmitted for ever would not grow it past.
  if (row && !pdu.isEmpty() && row->pdus.size() < 16) row->pdus.push_back(pdu);
}

void TMessageModel::Answer(uint64_t serial, bool accepted,
                           const QString& answer, const QString& messageId,
                           qint64 nowMs, bool last) {
  TMessageRow* row = Row(serial);
  if (!row) return;
  // Each part's message id is appended, comma-separated, and indexed, so a receipt for any part
  // finds this row.
  if (!messageId.isEmpty()) {
    if (!row->messageIds.isEmpty()) row->messageIds += u',';
    row->messageIds += messageId;
    byId_.insert(messageId, serial);
  }
  // A message of several parts shows its first failure, or its acceptance.
  if (!row->failed) row->answer = answer;
  // Once the message has failed, the answer stays the failure's; until then each answer overwrites
  // the one before.
  row->failed = row->failed || !accepted;
  // On the last answer the round trip is measured from the send time, and the sequence and request
  // lookups are dropped so they cannot match again. The message ids stay, so receipts still find
  // the row.
  if (last) {
    row->roundTripMs = static_cast<double>(nowMs - row->sentAtUtcMs);
    if (row->sequence != 0 && bySeq_.value(row->sequence) == serial)
      bySeq_.remove(row->sequence);
    if (row->request != 0) byRequest_.remove(row->request);
  }
  Changed(serial);
}

void TMessageModel::Receipt(uint64_t serial, const QString& stat) {
  TMessageRow* row = Row(serial);
  if (!row) return;
  // A receipt equal to the whole current text is not repeated: DELIVRD then DELIVRD stays DELIVRD,
  // while a following UNDELIV gives DELIVRD,UNDELIV.
  row->receipt = row->receipt.isEmpty() || row->receipt == stat
                     ? stat
                     : row->receipt + "," + stat;
  Changed(serial);
}

void TMessageModel::Forget(const TMessageRow& row) {
  // Called only for the oldest row, whose serial is first_. Each lookup is removed only if it
  // still points at that row.
  const uint64_t serial = first_;
  if (row.sequence != 0 && bySeq_.value(row.sequence) == serial)
    bySeq_.remove(row.sequence);
  if (row.request != 0 && byRequest_.value(row.request) == serial)
    byRequest_.remove(row.request);
  if (row.messageIds.isEmpty()) return;
  const auto forget = [&](const QString& id) {
    if (byId_.value(id) == serial) byId_.remove(id);
  };
  // A single id needs no split; several ids are the comma-joined list that Answer built.
  if (!row.messageIds.contains(u','))
    forget(row.messageIds);
  else
    for (const QString& id : row.messageIds.split(u',')) forget(id);
}

void TMessageModel::Publish() {
  const std::size_t cap = static_cast<std::size_t>(cap_);
  const std::size_t drop = rows_.size() > cap ? rows_.size() - cap : 0;
  const std::size_t added = rows_.size() - published_;
  // Mostly new rows (a load test): one reset costs the view less than
  // removing and inserting thousands.
  const bool reset = drop > 0 && added > cap / 4;
  if (reset) beginResetModel();
  // Past the cap the oldest go, shown or not.
  const std::size_t shownDropped = std::min(drop, published_);
  if (shownDropped > 0 && !reset)
    beginRemoveRows({}, 0, static_cast<int>(shownDropped) - 1);
  for (std::size_t i = 0; i < drop; ++i) {
    Forget(rows_.front());
    rows_.pop_front();
    ++first_;
  }
  published_ -= shownDropped;
  if (shownDropped > 0 && !reset) endRemoveRows();
  // The changed range is clipped to the rows still held. Nothing is signalled when every changed
  // row was dropped or nothing is shown. Because Changed records only shown rows, the range ends
  // inside the published rows.
  if (!reset && changedHigh_ >= first_ && changedLow_ != UINT64_MAX &&
      published_ > 0) {
    const uint64_t low = std::max(changedLow_, first_);
    emit dataChanged(
        index(static_cast<int>(low - first_), 0),
        index(static_cast<int>(changedHigh_ - first_), kColumns - 1));
  }
  // Pending changes are consumed here whether or not there was a reset; a reset repaints every row
  // anyway.
  changedLow_ = UINT64_MAX;
  changedHigh_ = 0;
  if (reset) {
    published_ = rows_.size();
    endResetModel();
  } else if (published_ < rows_.size()) {
    beginInsertRows({}, static_cast<int>(published_),
                    static_cast<int>(rows_.size()) - 1);
    published_ = rows_.size();
    endInsertRows();
  }
}

int TMessageModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(published_);
}

int TMessageModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant TMessageModel::data(const QModelIndex& index, int role) const {
  const TMessageRow* row = RowAt(index.row());
  if (!row) return {};
  // A failed answer is drawn in red.
  if (role == Qt::ForegroundRole && index.column() == ColAnswer && row->failed)
    return QColor(200, 0, 0);
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  switch (index.column()) {
    case ColTime:
      return TimeOfDay(*row);
    case ColTo:
      return row->destination;
    case ColText:
      // The cell shows the first 40 characters, and its tooltip the whole text.
      return role == Qt::DisplayRole ? row->text.left(40) : row->text;
    case ColSeq:
      return row->sequence;
    case ColAnswer:
      return row->answer.isEmpty() ? QStringLiteral("waiting") : row->answer;
    case ColMessageId:
      return row->messageIds;
    case ColReceipt:
      return row->receipt;
    case ColRoundTrip:
      // Blank while the round trip is negative; Answer sets the measured time on the last part.
      return row->roundTripMs < 0
                 ? QVariant()
                 : QVariant(QString::number(row->roundTripMs, 'f', 0));
  }
  return {};
}

QVariant TMessageModel::headerData(int section, Qt::Orientation orientation,
                                   int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return {};
  static const char* const kNames[kColumns] = {
      "Sent", "To", "Text", "Seq", "Answer", "Message id", "Receipt", "RTT ms"};
  // Sections outside the columns get no header.
  return section >= 0 && section < kColumns ? kNames[section] : QVariant();
}
