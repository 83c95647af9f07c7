// The window's load test without the window: a headless host binds a real
// TSmppClient and, for a fixed time, answers every "+SUBMIT OK ID" on the
// transmitter link with the next Send, as the window's TcxOnData does. The
// first submit is not counted. Against the minimal blocking SMSC on its own
// thread, or with --port against a server in another process.
//
//   component_load [--ms 3000] [--port P] [--idle-ms 500] [--lean 0]
//                  [--tls-ca CA.pem] [--bind-mode two|transceiver]
// --tls-ca binds over TLS, trusting that CA (with --port, to a TLS server).
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "component_account.h"
#include "load_common.h"
#include "smppclient/smppclient.h"

namespace {

int Flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

const char* Text(int argc, char** argv, const char* name,
                 const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

// Equal but for the sequence number.
bool SameSubmit(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.size() < 16) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((i < 12 || i > 15) && a[i] != b[i]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int ms = Flag(argc, argv, "--ms", 3000);
  const int idle_ms = Flag(argc, argv, "--idle-ms", 500);
  // --lean 1: the handlers the client holds capture one pointer, so the
  // copy it runs of each fits std::function's inline storage.
  const bool lean = Flag(argc, argv, "--lean", 0) != 0;
  int port = Flag(argc, argv, "--port", 0);
  if (ms < 1 || ms > 600000 || idle_ms < 0 || idle_ms > 60000) {
    std::fprintf(stderr, "component_load: bad --ms or --idle-ms\n");
    return 2;
  }
  const bool external = port != 0;
  const std::string tls_ca = Text(argc, argv, "--tls-ca", "");
  const std::string mode = Text(argc, argv, "--bind-mode", "two");
  if (!tls_ca.empty() && !external) {
    std::fprintf(stderr, "component_load: --tls-ca needs --port\n");
    return 2;
  }
  if (mode != "two" && mode != "transceiver") {
    std::fprintf(stderr, "component_load: --bind-mode is two or transceiver\n");
    return 2;
  }
  const bool transceiver = mode == "transceiver";

  // Declared first so it outlives the client, which closes without notice.
  load::TBlockingSmsc server;
  if (!external) {
    if (!server.Start()) {
      std::perror("component_load: listen");
      return 1;
    }
    port = server.Port();
  }

  QCoreApplication app(argc, argv);
  smpp::TSmppClient client;
  // What the window's "Bind" copies in; ton/npi stay 0 as before any "Send".
  load::UseLoopbackAccount(client, port);
  client.Rcx().rcxIdle = 20;
  client.Tcx().tcxIdle = 20;
  client.Transport().Tls = !tls_ca.empty();
  client.Transport().CaFile = tls_ca;
  if (transceiver) client.Transport().BindMode = smpp::TBindMode::Transceiver;

  bool rcx_bound = false, tcx_bound = false, started = false, running = false;
  uint64_t sent = 0, other_events = 0, rcx_events = 0;
  uint64_t mid_sent = 0;
  Clock::time_point t0, t1;
  double cpu0 = 0, cpu1 = 0;
  uint64_t allocs0 = 0, allocs1 = 0;
  load::TMemory idle{}, mid{}, end{};
  std::vector<uint8_t> read_copy(10001);
  int rc = 0;

  auto finish = [&] {
    end = load::ReadMemory();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    const char* match = "n/a";
    if (!external)
      match = SameSubmit(server.FirstSubmit(), load::LoadTestSubmit(0)) ? "yes"
                                                                        : "NO";
    const double after_mid = static_cast<double>(sent - mid_sent);
    std::printf(
        "component target=%s transport=%s sent=%llu seconds=%.3f rate=%.0f "
        "cpu_us_per_rt=%.2f allocs_per_rt=%.3f "
        "other_tcx_events=%llu rcx_events=%llu pdu_matches_ceiling=%s "
        "idle_rss_kb=%ld idle_hwm_kb=%ld mid_rss_kb=%ld end_rss_kb=%ld "
        "end_hwm_kb=%ld heap_idle=%zu heap_mid=%zu heap_end=%zu "
        "heap_bytes_per_msg_after_mid=%.4f rss_bytes_per_msg_after_mid=%.4f\n",
        external ? "external" : "minimal",
        tls_ca.empty() ? (transceiver ? "tcp-trx" : "tcp")
                       : (transceiver ? "tls-trx" : "tls"),
        static_cast<unsigned long long>(sent), seconds, sent / seconds,
        sent ? (cpu1 - cpu0) * 1e6 / sent : 0.0,
        sent ? static_cast<double>(allocs1 - allocs0) / sent : 0.0,
        static_cast<unsigned long long>(other_events),
        static_cast<unsigned long long>(rcx_events), match, idle.vm_rss_kb,
        idle.vm_hwm_kb, mid.vm_rss_kb, end.vm_rss_kb, end.vm_hwm_kb,
        idle.heap_in_use, mid.heap_in_use, end.heap_in_use,
        after_mid > 0 ? (static_cast<double>(end.heap_in_use) -
                         static_cast<double>(mid.heap_in_use)) /
                            after_mid
                      : 0.0,
        after_mid > 0 ? (end.vm_rss_kb - mid.vm_rss_kb) * 1024.0 / after_mid
                      : 0.0);
    if (std::strcmp(match, "NO") == 0) rc = 1;
    app.quit();
  };

  auto send_next = [&] {
    client.Send(load::kSource, load::kDestination, "", load::kText);
  };

  auto start_load = [&] {
    // Button4Click: the first submit is not counted; Timer1 ends the test.
    idle = load::ReadMemory();
    running = true;
    cpu0 = load::ProcessCpuSeconds();
    allocs0 = load::Allocations();
    t0 = Clock::now();
    send_next();
    QTimer::singleShot(std::min(1000, ms / 3), Qt::PreciseTimer, &app, [&] {
      mid = load::ReadMemory();
      mid_sent = sent;
    });
    QTimer::singleShot(ms, Qt::PreciseTimer, &app, [&] {
      running = false;
      t1 = Clock::now();
      cpu1 = load::ProcessCpuSeconds();
      allocs1 = load::Allocations();
      // Lets the last answer arrive before the final figures.
      QTimer::singleShot(300, &app, finish);
    });
  };

  auto maybe_start = [&] {
    if (started || !(rcx_bound || transceiver) || !tcx_bound) return;
    started = true;
    QTimer::singleShot(idle_ms, &app, start_load);
  };

  smpp::TNotifyEvent rcx_handler = [&](smpp::TSmppClient*) {
    ++rcx_events;
    if (client.Rcx().rcxData == "bind Rcx OK") {
      rcx_bound = true;
      maybe_start();
    }
  };
  smpp::TNotifyEvent tcx_handler = [&](smpp::TSmppClient*) {
    int32_t n = 0;
    client.Tcx().ReadBinData(n, read_copy.data(), 10000);
    const std::string& text = client.Tcx().tcxData;
    if (!running) {
      if (text == "bind Tcx OK") {
        tcx_bound = true;
        maybe_start();
      }
      return;
    }
    if (text.starts_with("+SUBMIT OK ID")) {
      send_next();
      ++sent;
    } else {
      ++other_events;
    }
  };

  if (lean) {
    client.RcxOnData = [h = &rcx_handler](smpp::TSmppClient* c) { (*h)(c); };
    client.TcxOnData = [h = &tcx_handler](smpp::TSmppClient* c) { (*h)(c); };
  } else {
    client.RcxOnData = rcx_handler;
    client.TcxOnData = tcx_handler;
  }

  // Bounded: no bind, a stalled link or a lost answer ends the run.
  QTimer::singleShot(5000, &app, [&] {
    if (started) return;
    std::fprintf(stderr, "component_load: no bind within 5 s (rcx %d tcx %d)\n",
                 rcx_bound, tcx_bound);
    rc = 1;
    app.quit();
  });
  QTimer::singleShot(idle_ms + ms + 15000, &app, [&] {
    std::fprintf(stderr, "component_load: did not finish in time\n");
    rc = 1;
    app.quit();
  });

  client.Connect();
  app.exec();
  return rc;
}
