// What the window shows of a load test besides its log lines: the rate
// over time and the round-trip latency figures.
#pragma once

#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <vector>

// Round-trip latency, in milliseconds, of the submits of one test.
struct TLatencySummary {
  std::size_t count = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
};

// Nearest-rank percentiles; `ms` is reordered.
TLatencySummary SummarizeLatencies(std::vector<double>& ms);

// The round trips of a test of any length in a fixed amount of memory:
// counted per microsecond below 2 ms and in buckets 1/1024 of their value
// wide above, so a percentile is off by at most half a bucket. The maximum
// is kept exactly.
class TLatencyHistogram {
 public:
  void Clear();
  void Add(double ms);
  // Nearest rank, each rank read as the middle of its bucket.
  TLatencySummary Summary() const;

 private:
  static std::size_t Bucket(uint64_t us);
  static double Middle(std::size_t bucket);  // in microseconds
  std::vector<uint64_t> counts_;
  std::size_t count_ = 0;
  double max_ = 0;
};

// Messages per second, one sample per tick, drawn as a line over time.
// Keeps the newest samples only, so a long test costs a fixed amount.
class TRatePlot : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxSamples = 600;

  explicit TRatePlot(QWidget* parent = nullptr);

  static constexpr int kSampleMs = 250;

  void Clear();
  void AddSample(double perSecond);
  // The whole test's mean, drawn as a line once it is known; < 0: none.
  void SetMean(double perSecond);
  const std::vector<double>& Samples() const { return samples_; }
  // The plot's title: the newest sample, the peak sample and the mean.
  QString Title() const;

  QSize sizeHint() const override { return {260, 120}; }
  QSize minimumSizeHint() const override { return {180, 90}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<double> samples_;
  std::size_t dropped_ = 0;  // samples before the first kept, for the axis
  double mean_ = -1;
};
