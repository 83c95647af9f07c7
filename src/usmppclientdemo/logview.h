// The window's log: a capped store of lines beside a view that paints only
// the rows in sight. Appending costs the batch and dropping the oldest costs
// what is dropped; nothing is laid out but the visible rows.
#pragma once

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <deque>
#include <vector>

// One log line as shown (time of day first) and, when a PDU caused it, that
// PDU's bytes, shared between the lines of one event.
struct TLogLine {
  QString text;
  QByteArray pdu;
  bool dump = false;  // a PDU's hex row, which may be hidden
};

class TLogView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit TLogView(QWidget* parent = nullptr);

  // Takes the lines out of `lines`; past the cap the oldest go first.
  void Append(std::vector<TLogLine>& lines);
  void Clear();
  int Cap() const { return cap_; }
  void SetCap(int lines);
  // Shows only the lines containing `text` in any letter case; empty shows
  // every line.
  void SetFilter(const QString& text);
  // Hides the hex rows (and keeps hiding new ones) until shown again.
  void SetHideDumps(bool hide);
  bool HideDumps() const { return hideDumps_; }

  int LineCount() const { return static_cast<int>(lines_.size()); }
  // Rows are the lines shown, oldest first.
  int RowCount() const;
  const TLogLine& Row(int row) const;
  // The rows shown, one per line, without a line feed after the last.
  QString Text() const;
  // The selected rows, one per line; empty when nothing is selected.
  QString SelectedText() const;
  bool HasSelection() const { return CurrentRow() >= 0; }
  void SelectAll();
  // -1 when no row is current.
  int CurrentRow() const;
  // Makes `row` current and brings it into view; `extend` keeps the
  // selection's other end where it was.
  void SetCurrentRow(int row, bool extend = false);
  // In viewport coordinates; the row need not be in view.
  QRect RowRect(int row) const;
  void ScrollToRow(int row);
  bool AtEnd() const;

 signals:
  // The reader moved the current row (click or key), or SetCurrentRow did.
  void currentRowChanged(int row);
  void copyRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  static constexpr uint64_t kNone = UINT64_MAX;

  bool Filtered() const { return !filter_.isEmpty() || hideDumps_; }
  bool Matches(const TLogLine& line) const;
  void Refilter();
  uint64_t SerialOfRow(int row) const;
  // The row of the first shown line at or after `serial`.
  int RowAtOrAfter(uint64_t serial) const;
  int RowAtY(int y) const;
  int VisibleRows() const;
  // Drops the `n` oldest lines; returns how many of them were shown.
  int DropOldest(std::size_t n);
  void UpdateMetrics();
  void UpdateScrollBars();
  void SelectRange(int& from, int& to) const;

  // lines_[i] has serial first_ + i; serials never repeat, so the current
  // row and the filter's rows survive lines dropped before them.
  std::deque<TLogLine> lines_;
  uint64_t first_ = 0;
  QString filter_;
  bool hideDumps_ = false;
  std::deque<uint64_t> shown_;  // serials of the matching lines, filtered
  int cap_ = 100000;
  uint64_t current_ = kNone;
  uint64_t anchor_ = kNone;
  int maxColumns_ = 0;
  int lineHeight_ = 1;
  int charWidth_ = 1;
  int ascent_ = 0;
};
