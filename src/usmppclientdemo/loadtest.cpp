/*
 * Computes the latency figures and the rate graph that a load test shows. SummarizeLatencies ranks
 * a full list of round trips. TLatencyHistogram gets the same three figures from counts kept in
 * fixed buckets, using Bucket to map microseconds to a bucket and Middle to map a bucket back to
 * microseconds. TRatePlot stores at most kMaxSamples rate samples; AddSample and SetMean only
 * store a value and ask for a repaint, and paintEvent rebuilds the scale, the time axis and the
 * line from the samples, the dropped count and the mean each time it runs.
 */
#include "loadtest.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <bit>
#include <cmath>

TLatencySummary SummarizeLatencies(std::vector<double>& ms) {
  TLatencySummary s;
  s.count = ms.size();
  if (ms.empty()) return s;
  // The value at rank ceil(p * n), 1-based.
  const auto rank = [&](double p) {
    const auto k =
        static_cast<std::size_t>(std::ceil(p * static_cast<double>(ms.size())));
    // The clamp keeps the rank at 1 or more for a tiny p. With 200 values the median is rank 100
    // (index 99) and p99 is rank 198 (index 197); with one value both are index 0.
    const std::size_t i = std::clamp<std::size_t>(k, 1, ms.size()) - 1;
    // nth_element places the i-th smallest value at i without a full sort, which is why `ms` comes
    // back reordered.
    std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(i),
                     ms.end());
    return ms[i];
  };
  s.median = rank(0.5);
  s.p99 = rank(0.99);
  s.max = *std::max_element(ms.begin(), ms.end());
  return s;
}

namespace {
constexpr std::size_t kExact = 2048;  // microseconds counted one by one
constexpr int kSubBits = 10;          // 1024 buckets per doubling above
constexpr int kTopBit = 40;           // 2^41 us, some 25 days
// 2048 exact buckets, then 1024 buckets for each top bit from 11 to 40, which is 30 doublings; the
// last bucket also takes every value of 2^41 us and above.
constexpr std::size_t kBuckets =
    kExact + (kTopBit - 10) * (std::size_t{1} << kSubBits);
}  // namespace

// Below 2048 us the bucket is the value itself. Above that, the top set bit picks the doubling and
// the next 10 bits pick the bucket inside it, so a bucket is 2^(top-10) us wide. Example: 3000 us
// has top bit 11 and sub (3000 >> 1) - 1024 = 476, so its bucket is 2048 + 0 + 476 = 2524, which
// covers 3000 and 3001.
std::size_t TLatencyHistogram::Bucket(uint64_t us) {
  if (us < kExact) return us;
  const int top = std::min(63 - std::countl_zero(us), kTopBit);
  // Values whose top bit was clamped down to 40 share the last bucket; values whose top bit is
  // exactly 40 fall through to the normal case.
  if (top == kTopBit && us >> kTopBit > 1) return kBuckets - 1;
  const uint64_t sub = (us >> (top - kSubBits)) - (uint64_t{1} << kSubBits);
  return kExact + static_cast<std::size_t>(top - 11) * (1u << kSubBits) +
         static_cast<std::size_t>(sub);
}

// Inverts Bucket, giving the bucket's lowest value plus half its width. For bucket 2524: top is
// 11, sub 476, shift 1, low (1024 + 476) << 1 = 3000, so the result is 3000 + 1 = 3001 us.
double TLatencyHistogram::Middle(std::size_t bucket) {
  if (bucket < kExact) return static_cast<double>(bucket);
  const std::size_t i = bucket - kExact;
  const int top = static_cast<int>(i >> kSubBits) + 11;
  const uint64_t sub = i & ((1u << kSubBits) - 1);
  const int shift = top - kSubBits;
  const uint64_t low = ((uint64_t{1} << kSubBits) + sub) << shift;
  return static_cast<double>(low) +
         static_cast<double>(uint64_t{1} << shift) / 2;
}

void TLatencyHistogram::Clear() {
  // All kBuckets counts are sized at once; Add does the same on first use for a histogram that was
  // never cleared.
  counts_.assign(kBuckets, 0);
  count_ = 0;
  max_ = 0;
}

void TLatencyHistogram::Add(double ms) {
  if (counts_.empty()) counts_.assign(kBuckets, 0);
  // Negative times count as zero. The value is rounded to whole microseconds, so 1.5 ms counts as
  // 1500 us and 0.0004 ms as 0 us.
  ms = std::max(ms, 0.0);
  ++counts_[Bucket(static_cast<uint64_t>(std::llround(ms * 1000)))];
  ++count_;
  // max_ keeps the unrounded value, which Summary uses as a ceiling.
  max_ = std::max(max_, ms);
}

TLatencySummary TLatencyHistogram::Summary() const {
  TLatencySummary s;
  s.count = count_;
  if (count_ == 0) return s;
  s.max = max_;
  // Sums the counts from the smallest bucket up until rank k is reached, so each call may scan all
  // kBuckets buckets.
  const auto rank = [&](double p) {
    const auto k = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::ceil(p * static_cast<double>(count_))), 1,
        count_);
    std::size_t seen = 0;
    for (std::size_t b = 0; b < counts_.size(); ++b) {
      seen += counts_[b];
      // A bucket's middle can lie above every value in it, so the result is capped at the exact
      // maximum. Middle is in microseconds, hence the division by 1000.
      if (seen >= k) return std::min(Middle(b) / 1000, max_);
    }
    return max_;
  };
  s.median = rank(0.5);
  s.p99 = rank(0.99);
  return s;
}

// The widget paints a white background itself, whatever the palette would give.
TRatePlot::TRatePlot(QWidget* parent) : QWidget(parent) {
  setObjectName("RatePlot");
  setToolTip(
      "Load test rate: messages answered per second, one sample every "
      "250 ms. The peak is the highest 250 ms sample, so it stands above "
      "the test's mean (the dashed line) when answers come in bursts.");
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
}

void TRatePlot::Clear() {
  samples_.clear();
  dropped_ = 0;
  // -1 means there is no mean: no dashed line and no mean in the title.
  mean_ = -1;
  update();
}

void TRatePlot::AddSample(double perSecond) {
  // At the cap the oldest sample goes and dropped_ counts it, so the time axis still starts at the
  // right second. Negative rates are stored as zero.
  if (samples_.size() >= kMaxSamples) {
    samples_.erase(samples_.begin());
    ++dropped_;
  }
  samples_.push_back(std::max(0.0, perSecond));
  update();
}

void TRatePlot::SetMean(double perSecond) {
  mean_ = perSecond;
  update();
}

QString TRatePlot::Title() const {
  if (samples_.empty()) return QStringLiteral("msg/s, 250 ms samples");
  const double peak = *std::max_element(samples_.begin(), samples_.end());
  QString title = QStringLiteral("msg/s  now %1  peak 250 ms sample %2")
                      .arg(std::lround(samples_.back()))
                      .arg(std::lround(peak));
  if (mean_ >= 0) title += QStringLiteral("  mean %1").arg(std::lround(mean_));
  return title;
}

namespace {
// 1, 2 or 5 times a power of ten, at least `value`.
double NiceCeiling(double value) {
  // Zero or less gives 1, which keeps the plot's scale from ever being zero. Example: 37 has power
  // 10 and gives 50; 200 gives 200.
  if (value <= 0) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= value) return m * power;
  return 10 * power;
}
}  // namespace

void TRatePlot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics fm(font());
  const int line = fm.height();
  const double peak = samples_.empty()
                          ? 0
                          : *std::max_element(samples_.begin(), samples_.end());
  // The top of the scale is the next nice value at or above the peak sample or the mean, whichever
  // is larger; a mean of -1 loses to any sample.
  const double top = NiceCeiling(std::max(peak, mean_));
  const QString topText = QString::number(top, 'g', 6);
  // Room on the left for the rate scale, below for the time axis.
  const int left = fm.horizontalAdvance(topText) + 8;
  // The title wraps in a narrow plot rather than lose its end.
  const QRect titleRect =
      fm.boundingRect(QRect(4, 0, width() - 8, height()),
                      Qt::AlignLeft | Qt::TextWordWrap, Title());
  const QRectF area =
      QRectF(rect()).adjusted(left, titleRect.height() + 2, -6, -(line + 4));
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(titleRect, Qt::AlignLeft | Qt::TextWordWrap, Title());
  // When the area is too small to draw in, only the title is shown.
  if (area.width() < 10 || area.height() < 10) return;

  painter.setPen(QColor(200, 200, 200));
  painter.drawRect(area);
  painter.drawLine(QPointF(area.left(), area.center().y()),
                   QPointF(area.right(), area.center().y()));
  painter.setPen(palette().color(QPalette::WindowText));
  // The scale: 0, half and the top, in messages per second.
  const auto scale = [&](double value, double y) {
    painter.drawText(QRectF(0, y - line / 2.0, left - 4, line),
                     Qt::AlignRight | Qt::AlignVCenter,
                     QString::number(value, 'g', 6));
  };
  scale(0, area.bottom());
  scale(top / 2, area.center().y());
  scale(top, area.top());
  // The time axis, in seconds since the test started.
  const std::size_t n = std::max<std::size_t>(samples_.size(), 2);
  const double step = area.width() / static_cast<double>(n - 1);
  // The kept samples start at sample dropped_ + 1, each 250 ms after the one before. Example: 41
  // samples with none dropped start at 0.25 s and span 10 s; the tick is NiceCeiling(2.5) = 5, so
  // labels fall at 5 s and 10 s.
  const double firstS = static_cast<double>(dropped_ + 1) * kSampleMs / 1000;
  const double spanS = static_cast<double>(n - 1) * kSampleMs / 1000;
  const double tick = NiceCeiling(spanS / 4);
  // The small allowance keeps the last tick when repeated additions of the tick land a hair past
  // the end.
  for (double t = std::ceil(firstS / tick) * tick; t <= firstS + spanS + 1e-9;
       t += tick) {
    const double x = area.left() + (t - firstS) / spanS * area.width();
    painter.setPen(QColor(200, 200, 200));
    painter.drawLine(QPointF(x, area.bottom()), QPointF(x, area.bottom() + 3));
    painter.setPen(palette().color(QPalette::WindowText));
    // Inside the plot at both ends.
    const double labelX =
        std::clamp(x - 30, 0.0, static_cast<double>(width()) - 60);
    painter.drawText(QRectF(labelX, area.bottom() + 3, 60, line),
                     Qt::AlignHCenter | Qt::AlignTop,
                     QString::number(t, 'g', 6) + " s");
  }
  const auto yOf = [&](double v) {
    // Zero maps to the bottom of the area and the scale's top to its top; `top` is never zero
    // because NiceCeiling always returns a positive value.
    return area.bottom() - area.height() * v / top;
  };
  if (mean_ >= 0) {
    painter.setPen(QPen(QColor(120, 120, 120), 1, Qt::DashLine));
    painter.drawLine(QPointF(area.left(), yOf(mean_)),
                     QPointF(area.right(), yOf(mean_)));
  }
  if (samples_.size() < 2) return;
  QPainterPath path;
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    const QPointF p(area.left() + step * static_cast<double>(i),
                    yOf(samples_[i]));
    if (i == 0)
      path.moveTo(p);
    else
      path.lineTo(p);
  }
  painter.setPen(QPen(QColor(30, 110, 200), 1.5));
  painter.drawPath(path);
}
