#include "loadtest.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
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
