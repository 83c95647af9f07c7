// Incoming messages through the component: a headless host binds a real
// TSmppClient to deliver_smsc, counts the "+DELIVER" lines on the receiver
// link and, with --typed 1, listens to OnMessage too. From the first
// message to the SMSC's unbind it takes CPU time and heap allocations.
//
//   component_receive --port P [--typed 0] [--lean 0]
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "alloc_count.h"
#include "component_account.h"
#include "load_common.h"
#include "smppclient/smppclient.h"

int main(int argc, char** argv) {
  const int port = load::Flag(argc, argv, "--port", 0);
  const bool typed = load::Flag(argc, argv, "--typed", 0) != 0;
  const int limit_ms = load::Flag(argc, argv, "--limit-ms", 60000);
  if (port < 1 || port > 65535 || limit_ms < 1 || limit_ms > 600000) {
    std::fprintf(stderr, "component_receive: bad --port or --limit-ms\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  smpp::TSmppClient client;
  load::UseLoopbackAccount(client, port);

  struct State {
    uint64_t lines = 0, typed_messages = 0, allocs0 = 0;
    double cpu0 = 0;
    std::chrono::steady_clock::time_point t0;
    bool done = false;
  } st;
  int rc = 1;
  // --lean 1: the handler the client holds captures one pointer, so the
  // copy it runs fits std::function's inline storage.
  const bool lean = load::Flag(argc, argv, "--lean", 0) != 0;
  smpp::TNotifyEvent handler = [&st, &client, &app, &rc](smpp::TSmppClient*) {
    const std::string& text = client.Rcx().rcxData;
    if (text.starts_with("+DELIVER")) {
      if (st.lines++ == 0) {
        st.cpu0 = load::ProcessCpuSeconds();
        st.allocs0 = load::Allocations();
        st.t0 = std::chrono::steady_clock::now();
      }
      return;
    }
    if (st.done || text.find("unbind from the SMSC") == std::string::npos)
      return;
    st.done = true;
    const double cpu = load::ProcessCpuSeconds() - st.cpu0;
    const uint64_t allocs = load::Allocations() - st.allocs0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - st.t0)
            .count();
    const double n = static_cast<double>(st.lines);
    std::printf(
        "component_receive typed=%d messages=%llu typed_events=%llu "
        "seconds=%.3f cpu_us_per_msg=%.2f allocs_per_msg=%.3f\n",
        st.typed_messages > 0, static_cast<unsigned long long>(st.lines),
        static_cast<unsigned long long>(st.typed_messages), seconds,
        n ? cpu * 1e6 / n : 0.0, n ? allocs / n : 0.0);
    rc = st.lines > 0 ? 0 : 1;
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
  };
  if (lean)
    client.RcxOnData = [h = &handler](smpp::TSmppClient* c) { (*h)(c); };
  else
    client.RcxOnData = handler;
  if (typed)
    client.OnMessage = [&st](smpp::TSmppClient*,
                             const smpp::TDeliveredMessage&) {
      ++st.typed_messages;
    };
  QTimer::singleShot(limit_ms, &app, [&app] {
    std::fprintf(stderr, "component_receive: no unbind in time\n");
    app.quit();
  });
  client.Connect();
  app.exec();
  return rc;
}
