/*
 * Shows a capped list of log lines in a scroll area that paints only the rows in sight, with a
 * filter and a row selection. Each stored line has a serial equal to its index plus first_. A
 * filtered view keeps the matching serials in shown_ in ascending order, and SerialOfRow maps rows
 * to serials. The current row and the selection anchor are held as serials, so dropping old lines
 * or appending new ones moves neither of them. Append, Clear, Refilter and a lowered SetCap change
 * the rows and then reset the scroll bars, whose vertical range counts rows and whose horizontal
 * range counts pixels.
 */
#include "logview.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace {

constexpr int kMargin = 4;

}  // namespace

TLogView::TLogView(QWidget* parent) : QAbstractScrollArea(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // Every visible row is painted whole on each update; nothing behind it
  // needs clearing first.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setAutoFillBackground(false);
  // Row height, character width and ascent come from the font here, and again on each font change.
  UpdateMetrics();
}

bool TLogView::Matches(const TLogLine& line) const {
  return !(hideDumps_ && line.dump) &&
         line.text.contains(filter_, Qt::CaseInsensitive);
}

int TLogView::RowCount() const {
  // Unfiltered, every stored line is a row; filtered, only the serials in shown_ are.
  return static_cast<int>(Filtered() ? shown_.size() : lines_.size());
}

uint64_t TLogView::SerialOfRow(int row) const {
  // `row` must be in [0, RowCount()). shown_ only holds serials at or past first_, because
  // DropOldest removes the older ones, so Row's index never underflows.
  return Filtered() ? shown_[static_cast<std::size_t>(row)]
                    : first_ + static_cast<uint64_t>(row);
}

const TLogLine& TLogView::Row(int row) const {
  return lines_[static_cast<std::size_t>(SerialOfRow(row) - first_)];
}

int TLogView::RowAtOrAfter(uint64_t serial) const {
  // shown_ is ascending, so a binary search finds the first shown serial not below `serial`; the
  // result is RowCount() when there is none. Unfiltered with first_ 100, serial 105 is row 5 and
  // serial 90 is row 0.
  if (Filtered())
    return static_cast<int>(
        std::lower_bound(shown_.begin(), shown_.end(), serial) -
        shown_.begin());
  return serial <= first_ ? 0 : static_cast<int>(serial - first_);
}

int TLogView::CurrentRow() const {
  // The current line has been dropped or filtered out when the row found holds a different serial.
  // Example: unfiltered with first_ 100 and current_ 90, row 0 holds serial 100, so the result is
  // -1.
  if (current_ == kNone) return -1;
  const int row = RowAtOrAfter(current_);
  return row < RowCount() && SerialOfRow(row) == current_ ? row : -1;
}

void TLogView::SelectRange(int& from, int& to) const {
  // Both ends are -1 when no row is current; otherwise they are the anchor's row and the current
  // row, in ascending order.
  from = to = CurrentRow();
  if (from < 0) return;
  // An anchor the cap has dropped leaves the selection at the oldest row.
  const int anchor = anchor_ == kNone ? from : RowAtOrAfter(anchor_);
  from = std::min(from, anchor);
  to = std::max(to, anchor);
}

QString TLogView::Text() const {
  QString text;
  const int rows = RowCount();
  qsizetype size = 0;
  // The length is measured first so the text is allocated once: each row's length plus one for its
  // line feed.
  for (int r = 0; r < rows; ++r) size += Row(r).text.size() + 1;
  text.reserve(size);
  for (int r = 0; r < rows; ++r) {
    if (r) text += QLatin1Char('\n');
    text += Row(r).text;
  }
  return text;
}

QString TLogView::SelectedText() const {
  int from = 0, to = 0;
  SelectRange(from, to);
  if (from < 0) return {};
  QStringList rows;
  for (int r = from; r <= to; ++r) rows << Row(r).text;
  return rows.join(QLatin1Char('\n'));
}

int TLogView::DropOldest(std::size_t n) {
  // Removing n lines from the front of a deque costs only those n, and advancing first_ keeps
  // lines_[i] at serial first_ + i.
  n = std::min(n, lines_.size());
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n));
  first_ += n;
  // Unfiltered, every dropped line was a row. Filtered, only the serials below the new first_
  // leave shown_, and their number is how far the scroll position must move.
  if (!Filtered()) return static_cast<int>(n);
  int dropped = 0;
  while (!shown_.empty() && shown_.front() < first_) {
    shown_.pop_front();
    ++dropped;
  }
  return dropped;
}

void TLogView::Append(std::vector<TLogLine>& lines) {
  if (lines.empty()) return;
  // Follows the end only when the reader was already there.
  const bool atEnd = AtEnd();
  const std::size_t cap = static_cast<std::size_t>(cap_);
  // More than the cap in one batch: only its newest lines are ever kept.
  const std::size_t skip = lines.size() > cap ? lines.size() - cap : 0;
  const std::size_t kept = lines.size() - skip;
  int droppedRows = 0;
  // Makes room for the kept lines. When skip is nonzero, kept equals the cap, so every held line
  // goes and lines_ is empty afterwards.
  if (lines_.size() + kept > cap)
    droppedRows = DropOldest(lines_.size() + kept - cap);
  // The skipped lines still use up serials. Example: cap 3, serials 10 and 11 held, a batch of 5:
  // both held lines go (first_ becomes 12), skip 2 makes first_ 14, and the three kept lines get
  // 14, 15 and 16.
  first_ += skip;
  for (std::size_t i = skip; i < lines.size(); ++i) {
    TLogLine& line = lines[i];
    // maxColumns_ only grows until Clear, and it sets the horizontal scroll range.
    maxColumns_ = std::max(maxColumns_, static_cast<int>(line.text.size()));
    // Before the push, the new line's serial is first_ + lines_.size(), so shown_ stays ascending.
    if (Filtered() && Matches(line)) shown_.push_back(first_ + lines_.size());
    lines_.push_back(std::move(line));
  }
  // The batch's lines were moved from, so the caller's vector is emptied.
  lines.clear();
  QScrollBar* bar = verticalScrollBar();
  const int top = bar->value();
  UpdateScrollBars();
  // At the end, the view follows new lines. Elsewhere the top moves up by the dropped rows so the
  // same lines stay in view: a top of 50 with 10 shown rows dropped becomes 40, and the scroll bar
  // clamps anything below 0.
  bar->setValue(atEnd ? bar->maximum() : top - droppedRows);
  viewport()->update();
}

void TLogView::Clear() {
  lines_.clear();
  shown_.clear();
  // Hands the deque's blocks back too.
  std::deque<TLogLine>().swap(lines_);
  std::deque<uint64_t>().swap(shown_);
  // The selection is dropped along with the lines.
  current_ = anchor_ = kNone;
  maxColumns_ = 0;
  UpdateScrollBars();
  viewport()->update();
}

void TLogView::SetCap(int lines) {
  // The cap is at least one line. A lower cap drops the excess at once, and the scroll bar's new
  // range clamps the position.
  cap_ = std::max(lines, 1);
  if (lines_.size() > static_cast<std::size_t>(cap_)) {
    DropOldest(lines_.size() - static_cast<std::size_t>(cap_));
    UpdateScrollBars();
    viewport()->update();
  }
}

void TLogView::SetFilter(const QString& text) {
  // An unchanged filter keeps the rows and the selection as they are.
  if (text == filter_) return;
  filter_ = text;
  Refilter();
}

void TLogView::SetHideDumps(bool hide) {
  if (hide == hideDumps_) return;
  hideDumps_ = hide;
  Refilter();
}

void TLogView::Refilter() {
  shown_.clear();
  // Rebuilt from every stored line in index order, so shown_ comes out ascending.
  if (Filtered())
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (Matches(lines_[i])) shown_.push_back(first_ + i);
  // Row numbers change with the filter, so the selection is cleared and the view jumps to the
  // newest rows.
  current_ = anchor_ = kNone;
  UpdateScrollBars();
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  viewport()->update();
}

void TLogView::SelectAll() {
  if (RowCount() == 0) return;
  // The anchor is the first row and the current row is the last, so SelectRange spans every row.
  anchor_ = SerialOfRow(0);
  current_ = SerialOfRow(RowCount() - 1);
  viewport()->update();
}

void TLogView::SetCurrentRow(int row, bool extend) {
  if (row < 0 || row >= RowCount()) return;
  const uint64_t serial = SerialOfRow(row);
  // A new anchor is set unless the call extends from a current row that still exists, so
  // Shift-click with no current row starts a fresh selection.
  if (!extend || current_ == kNone || CurrentRow() < 0) anchor_ = serial;
  current_ = serial;
  ScrollToRow(row);
  viewport()->update();
  // Emitted even when the row was already current.
  emit currentRowChanged(row);
}

int TLogView::VisibleRows() const {
  // At least one, so a viewport shorter than a line still pages by one row.
  return std::max(1, viewport()->height() / lineHeight_);
}

QRect TLogView::RowRect(int row) const {
  return {0, (row - verticalScrollBar()->value()) * lineHeight_,
          viewport()->width(), lineHeight_};
}

int TLogView::RowAtY(int y) const {
  if (y < 0) return -1;
  // Points above the viewport and below the last row both give -1.
  const int row = verticalScrollBar()->value() + y / lineHeight_;
  return row < RowCount() ? row : -1;
}

void TLogView::ScrollToRow(int row) {
  QScrollBar* bar = verticalScrollBar();
  // Scrolls the least that brings the row into view: up to put it at the top, or down to put it at
  // the bottom.
  if (row < bar->value())
    bar->setValue(row);
  else if (row >= bar->value() + VisibleRows())
    bar->setValue(row - VisibleRows() + 1);
}

bool TLogView::AtEnd() const {
  // Also true when every row fits, since the maximum is then 0.
  return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

void TLogView::UpdateMetrics() {
  const QFontMetrics metrics(font());
  // Kept at 1 or more, because rows and columns are found by dividing by these values.
  lineHeight_ = std::max(1, metrics.lineSpacing());
  charWidth_ = std::max(1, metrics.horizontalAdvance(QLatin1Char('0')));
  ascent_ = metrics.ascent();
}

void TLogView::UpdateScrollBars() {
  QScrollBar* v = verticalScrollBar();
  // The vertical bar counts rows, and its maximum is the top row that fills the last page. The
  // horizontal bar counts pixels: the widest line plus both margins, less the viewport width.
  // Example: 200 columns of 8 px in an 800 px viewport give 200 * 8 + 8 - 800 = 808.
  const int page = VisibleRows();
  v->setPageStep(page);
  v->setSingleStep(1);
  v->setRange(0, std::max(0, RowCount() - page));
  QScrollBar* h = horizontalScrollBar();
  const int width = viewport()->width();
  h->setPageStep(width);
  h->setSingleStep(charWidth_);
  h->setRange(0, std::max(0, maxColumns_ * charWidth_ + 2 * kMargin - width));
}

void TLogView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const QPalette& pal = palette();
  const QRect area = viewport()->rect();
  // With the viewport marked opaque, the base colour must be filled here.
  painter.fillRect(area, pal.base());
  painter.setFont(font());
  const int top = verticalScrollBar()->value();
  // One more than the full rows in sight, to cover a partly shown last row.
  const int end = std::min(RowCount(), top + area.height() / lineHeight_ + 1);
  int from = 0, to = 0;
  SelectRange(from, to);
  // A fixed-pitch font: only the columns in sight are shaped, which keeps a
  // screen of long dump lines cheap to paint.
  const int shift = horizontalScrollBar()->value();
  const int firstColumn = std::max(0, (shift - kMargin) / charWidth_);
  const int columns = 2 * (area.width() / charWidth_ + 2);
  // Example: a shift of 100 px with 8 px characters gives firstColumn (100 - 4) / 8 = 12 and x = 4
  // + 96 - 100 = 0, so column 12 is drawn at the left edge.
  const int x = kMargin + firstColumn * charWidth_ - shift;
  for (int r = top; r < end; ++r) {
    const int y = (r - top) * lineHeight_;
    const bool selected = from >= 0 && r >= from && r <= to;
    if (selected) {
      // The highlight follows focus, using the inactive colour when the view does not have focus.
      painter.fillRect(
          QRect(0, y, area.width(), lineHeight_),
          pal.brush(hasFocus() ? QPalette::Active : QPalette::Inactive,
                    QPalette::Highlight));
      painter.setPen(pal.color(QPalette::HighlightedText));
    } else {
      painter.setPen(pal.color(QPalette::Text));
    }
    painter.drawText(QPoint(x, y + ascent_),
                     Row(r).text.mid(firstColumn, columns));
  }
}

void TLogView::resizeEvent(QResizeEvent* event) {
  const bool atEnd = AtEnd();
  // Whether the view was at the end is read before the base resize, so the view can stay at the
  // end afterwards.
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
  if (atEnd) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TLogView::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    // A new font changes the row height and character width, so the scroll ranges and the painting
    // must follow.
    UpdateMetrics();
    UpdateScrollBars();
    viewport()->update();
  }
}

void TLogView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton)
    return QAbstractScrollArea::mousePressEvent(event);
  const int row = RowAtY(event->position().toPoint().y());
  // Shift extends the selection from its anchor; other buttons go to the base class.
  if (row >= 0) SetCurrentRow(row, event->modifiers() & Qt::ShiftModifier);
}

void TLogView::mouseMoveEvent(QMouseEvent* event) {
  // Dragging extends only a selection that already has a current row.
  if (!(event->buttons() & Qt::LeftButton) || CurrentRow() < 0)
    return QAbstractScrollArea::mouseMoveEvent(event);
  const int y = event->position().toPoint().y();
  const int row = std::clamp(
      verticalScrollBar()->value() + y / lineHeight_ - (y < 0 ? 1 : 0), 0,
      RowCount() - 1);
  if (row != CurrentRow()) SetCurrentRow(row, true);
}

void TLogView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  // Copy only emits copyRequested; whatever is connected to that signal takes the text.
  menu.addAction(QStringLiteral("Copy"), this, &TLogView::copyRequested);
  menu.addAction(QStringLiteral("Select All"), this, &TLogView::SelectAll);
  menu.exec(event->globalPos());
}

void TLogView::keyPressEvent(QKeyEvent* event) {
  if (event == QKeySequence::Copy) {
    emit copyRequested();
    return;
  }
  if (event == QKeySequence::SelectAll) {
    SelectAll();
    return;
  }
  const int rows = RowCount();
  // With no rows there is nothing to move to, so keys go to the base class.
  if (rows == 0) return QAbstractScrollArea::keyPressEvent(event);
  const int current = CurrentRow();
  int row = -1;
  switch (event->key()) {
    case Qt::Key_Up:
      // With no current row, Up starts at the last row and Down at the first. Page keys move by
      // VisibleRows, and every result is clamped into the rows.
      row = current < 0 ? rows - 1 : current - 1;
      break;
    case Qt::Key_Down:
      row = current < 0 ? 0 : current + 1;
      break;
    case Qt::Key_PageUp:
      row = (current < 0 ? rows - 1 : current) - VisibleRows();
      break;
    case Qt::Key_PageDown:
      row = (current < 0 ? 0 : current) + VisibleRows();
      break;
    case Qt::Key_Home:
      row = 0;
      break;
    case Qt::Key_End:
      row = rows - 1;
      break;
    default:
      return QAbstractScrollArea::keyPressEvent(event);
  }
  SetCurrentRow(std::clamp(row, 0, rows - 1),
                event->modifiers() & Qt::ShiftModifier);
}
