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
    const std::size_t i = std::clamp<std::size_t>(k, 1, ms.size()) - 1;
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
constexpr std::size_t kBuckets =
    kExact + (kTopBit - 10) * (std::size_t{1} << kSubBits);
}  // namespace

std::size_t TLatencyHistogram::Bucket(uint64_t us) {
  if (us < kExact) return us;
  const int top = std::min(63 - std::countl_zero(us), kTopBit);
  if (top == kTopBit && us >> kTopBit > 1) return kBuckets - 1;
  const uint64_t sub = (us >> (top - kSubBits)) - (uint64_t{1} << kSubBits);
  return kExact + static_cast<std::size_t>(top - 11) * (1u << kSubBits) +
         static_cast<std::size_t>(sub);
}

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
  counts_.assign(kBuckets, 0);
  count_ = 0;
  max_ = 0;
}

void TLatencyHistogram::Add(double ms) {
  if (counts_.empty()) counts_.assign(kBuckets, 0);
  ms = std::max(ms, 0.0);
  ++counts_[Bucket(static_cast<uint64_t>(std::llround(ms * 1000)))];
  ++count_;
  max_ = std::max(max_, ms);
}

TLatencySummary TLatencyHistogram::Summary() const {
  TLatencySummary s;
  s.count = count_;
  if (count_ == 0) return s;
  s.max = max_;
  const auto rank = [&](double p) {
    const auto k = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::ceil(p * static_cast<double>(count_))), 1,
        count_);
    std::size_t seen = 0;
    for (std::size_t b = 0; b < counts_.size(); ++b) {
      seen += counts_[b];
      if (seen >= k) return std::min(Middle(b) / 1000, max_);
    }
    return max_;
  };
  s.median = rank(0.5);
  s.p99 = rank(0.99);
  return s;
}

TRatePlot::TRatePlot(QWidget* parent) : QWidget(parent) {
  setObjectName("RatePlot");
  setToolTip("Load test rate, messages per second");
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
}

void TRatePlot::Clear() {
  samples_.clear();
  update();
}

void TRatePlot::AddSample(double perSecond) {
  if (samples_.size() >= kMaxSamples) samples_.erase(samples_.begin());
  samples_.push_back(std::max(0.0, perSecond));
  update();
}

void TRatePlot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect()).adjusted(4, 16, -4, -4);
  painter.setPen(QColor(200, 200, 200));
  painter.drawRect(area);

  const double top = samples_.empty()
                         ? 0
                         : *std::max_element(samples_.begin(), samples_.end());
  painter.setPen(palette().color(QPalette::WindowText));
  const QString title = samples_.empty()
                            ? QStringLiteral("msg/s")
                            : QStringLiteral("msg/s  now %1  peak %2")
                                  .arg(std::lround(samples_.back()))
                                  .arg(std::lround(top));
  painter.drawText(QRectF(4, 0, width() - 8, 16),
                   Qt::AlignLeft | Qt::AlignVCenter, title);
  if (samples_.size() < 2 || top <= 0) return;

  // The whole test fits the width; the peak touches the top.
  QPainterPath path;
  const double step = area.width() / static_cast<double>(samples_.size() - 1);
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    const QPointF p(area.left() + step * static_cast<double>(i),
                    area.bottom() - area.height() * samples_[i] / top);
    if (i == 0)
      path.moveTo(p);
    else
      path.lineTo(p);
  }
  painter.setPen(QPen(QColor(30, 110, 200), 1.5));
  painter.drawPath(path);
}
