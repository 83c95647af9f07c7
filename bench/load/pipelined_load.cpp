// The windowed sender under load: a headless host keeps the component's
// queue topped up through QueueMessage and counts final results, against
// an SMSC in another process (--port, e.g. the bundled simulator).
//
//   pipelined_load --port P --window N [--ms 3000] [--backlog B]
//     one line: window, messages settled per second, CPU per message.
//   pipelined_load --port P --memory [--queued 10000] [--window 100]
//     memory with that many messages queued before the bind, then while
//     the window is full in a steady run of --ms.
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "component_account.h"
#include "load_common.h"
#include "smppclient/smppclient.h"

namespace {

int Flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

bool Has(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int port = Flag(argc, argv, "--port", 0);
  const bool memory = Has(argc, argv, "--memory");
  const int window = Flag(argc, argv, "--window", memory ? 100 : 1);
  const int ms = Flag(argc, argv, "--ms", memory ? 2000 : 3000);
  const int backlog = Flag(argc, argv, "--backlog", std::max(2 * window, 100));
  const int queued = Flag(argc, argv, "--queued", 10000);
  if (port <= 0 || port > 65535 || window < 1 || window > 100000 || ms < 1 ||
      ms > 600000 || backlog < 1 || queued < 1 || queued > 1000000) {
    std::fprintf(stderr,
                 "usage: pipelined_load --port P [--window N] [--ms MS] "
                 "[--backlog B] [--memory [--queued N]]\n");
    return 2;
  }

  QCoreApplication app(argc, argv);
  smpp::TSmppClient client;
  load::UseLoopbackAccount(client, port);
  client.Sending().Window = window;
  client.Sending().QueueLimit = std::max(queued, backlog) + 1000;
  // The submit path alone: no receipts to the receiver link.
  smpp::TMessageOptions options;
  options.registered_delivery = 0;

  bool running = false;  // queue one more for every final result
  uint64_t accepted = 0, failed = 0, throttled = 0;
  auto queue_one = [&] {
    return client.QueueMessage(load::kSource, load::kDestination, load::kText,
                               options) != 0;
  };
  client.OnQueuedResult = [&](smpp::TSmppClient*,
                              const smpp::TQueuedResult& r) {
    if (!r.Final()) {
      ++throttled;
      return;
    }
    (r.outcome == smpp::TQueuedOutcome::Accepted ? accepted : failed) += 1;
    if (running) queue_one();
  };

  int rc = 0;
  bool started = false;
  Clock::time_point t0, t1;
  double cpu0 = 0, cpu1 = 0;
  uint64_t settled0 = 0, settled1 = 0;
  load::TMemory before{}, with_queue{}, drained{}, full{}, end{};
  std::size_t full_in_flight = 0;
  double drain_seconds = 0;
  const auto settled = [&] { return accepted + failed; };

  // A steady run of `ms` with the queue topped up, then `done`.
  auto steady = [&](std::function<void()> done) {
    t0 = Clock::now();
    cpu0 = load::ProcessCpuSeconds();
    settled0 = settled();
    running = true;
    for (int i = 0; i < backlog; ++i) queue_one();
    QTimer::singleShot(ms / 2, Qt::PreciseTimer, &app, [&] {
      full = load::ReadMemory();
      full_in_flight = client.InFlightCount();
    });
    QTimer::singleShot(ms, Qt::PreciseTimer, &app, [&, done] {
      running = false;
      t1 = Clock::now();
      cpu1 = load::ProcessCpuSeconds();
      settled1 = settled();
      done();
    });
  };
  auto report = [&] {
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    const double n = static_cast<double>(settled1 - settled0);
    std::printf(
        "pipelined window=%d settled=%.0f seconds=%.3f rate=%.0f "
        "cpu_us_per_msg=%.2f accepted=%llu failed=%llu throttled=%llu "
        "in_flight_mid=%zu",
        window, n, seconds, n / seconds, n > 0 ? (cpu1 - cpu0) * 1e6 / n : 0.0,
        static_cast<unsigned long long>(accepted),
        static_cast<unsigned long long>(failed),
        static_cast<unsigned long long>(throttled), full_in_flight);
    if (memory) {
      end = load::ReadMemory();
      std::printf(
          " queued=%d base_rss_kb=%ld queued_rss_kb=%ld base_heap=%zu "
          "queued_heap=%zu heap_bytes_per_queued_msg=%.1f drain_seconds=%.3f "
          "drain_rate=%.0f drained_rss_kb=%ld drained_heap=%zu "
          "window_full_rss_kb=%ld window_full_heap=%zu end_rss_kb=%ld "
          "end_hwm_kb=%ld",
          queued, before.vm_rss_kb, with_queue.vm_rss_kb, before.heap_in_use,
          with_queue.heap_in_use,
          (static_cast<double>(with_queue.heap_in_use) -
           static_cast<double>(before.heap_in_use)) /
              queued,
          drain_seconds, queued / std::max(drain_seconds, 1e-9),
          drained.vm_rss_kb, drained.heap_in_use, full.vm_rss_kb,
          full.heap_in_use, end.vm_rss_kb, end.vm_hwm_kb);
    }
    std::printf("\n");
    if (failed > 0) rc = 1;
    // Lets what is in flight settle before the links close.
    QTimer::singleShot(300, &app, [&] { app.quit(); });
  };

  Clock::time_point drain0;
  client.OnLinkState = [&](smpp::TSmppClient*, const smpp::TLinkStateEvent& e) {
    if (e.link != smpp::TLinkId::Tcx || e.state != smpp::TLinkState::Bound ||
        started)
      return;
    started = true;
    if (!memory) {
      QTimer::singleShot(300, &app, [&] { steady(report); });
      return;
    }
    drain0 = Clock::now();  // the queued messages leave from here
  };
  if (memory) {
    // Bounded by the queued count; checked on a timer, not per result.
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, &app, [&, poll] {
      if (!started || settled() < static_cast<uint64_t>(queued)) return;
      poll->stop();
      drain_seconds =
          std::chrono::duration<double>(Clock::now() - drain0).count();
      drained = load::ReadMemory();
      steady(report);
    });
    poll->start(5);
    before = load::ReadMemory();
    for (int i = 0; i < queued; ++i)
      if (!queue_one()) {
        std::fprintf(stderr, "pipelined_load: refused at %d: %s\n", i,
                     client.LastSendError().c_str());
        return 1;
      }
    with_queue = load::ReadMemory();
  }

  QTimer::singleShot(5000, &app, [&] {
    if (started) return;
    std::fprintf(stderr, "pipelined_load: no bind within 5 s\n");
    rc = 1;
    app.quit();
  });
  QTimer::singleShot(ms + 60000, &app, [&] {
    std::fprintf(stderr, "pipelined_load: did not finish in time\n");
    rc = 1;
    app.quit();
  });
  client.Connect();
  app.exec();
  return rc;
}
