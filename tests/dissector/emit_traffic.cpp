// Puts every kind of PDU the client and the simulator exchange on loopback,
// for a capture: binds, every text message, a three-part logo, receipts in
// both layouts, a mobile-originated message, enquire_link and unbind.
#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "smscsim.h"
#include "wait.h"

namespace {

// Generous: the sanitizer build on a busy machine is slow.
bool Wait(const std::function<bool()>& done) {
  return smpp::test::WaitUntil(done, 10000);
}

int Fail(const char* what) {
  std::fprintf(stderr, "emit_traffic: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return Fail("usage: emit_traffic PORT [payload]");
  // std::atoi gives 0 for text that is not a number, and the cast to quint16 keeps only the low 16
  // bits, so 70000 becomes 4464.
  const quint16 port = static_cast<quint16>(std::atoi(argv[1]));
  smscsim::TSmscOptions options;
  options.receiptDelayMs = 20;
  options.quiet = true;
  // Any second argument switches the simulator to the Payload receipt layout, whatever its text.
  // Running the program once with it and once without puts both receipt layouts in captures.
  if (argc > 2) options.receiptLayout = smscsim::TReceiptLayout::Payload;
  smscsim::TSmscSimulator smsc(options);
  if (!smsc.listen(port)) return Fail("cannot listen");

  smpp::TSmppClient client;
  auto& info = client.ClientInfo();
  info.Host = "127.0.0.1";
  info.Port = port;
  info.UserID = "emitter";
  info.Password = "pw";
  info.SystemType = "tcp";
  // The chained assignment sets all three fields to 1. submit_source_addr_ton keeps whatever value
  // the client gives it by default.
  info.submit_source_addr_npi = info.submit_dest_addr_ton =
      info.submit_dest_addr_npi = 1;
  int rcx_bound = 0, tcx_bound = 0, submits = 0, receipts = 0, mo = 0;
  // Each handler classifies one incoming text by exact match or by prefix. rfind(prefix, 0) == 0
  // is a starts-with test, and the bool adds 0 or 1 to its counter.
  client.RcxOnData = [&](smpp::TSmppClient*) {
    const std::string& t = client.Rcx().rcxData;
    rcx_bound += t == "bind Rcx OK";
    receipts += t.rfind("+QUERY_RES ", 0) == 0;
    mo += t.rfind("+DELIVER ", 0) == 0;
  };
  client.TcxOnData = [&](smpp::TSmppClient*) {
    const std::string& t = client.Tcx().tcxData;
    tcx_bound += t == "bind Tcx OK";
    submits += t.rfind("+SUBMIT OK ID : ", 0) == 0;
  };
  client.Connect();
  // Both the receiver and the transmitter link must report a bind before anything is sent.
  if (!Wait([&] { return rcx_bound && tcx_bound; })) return Fail("bind");

  client.Send("1234", "620000001111", "", "Hello world !");
  client.Send("1234", "620000001111", "10000", "with validity");
  client.SendFlash("1234", "620000001111", "", "Flash");
  client.SendUnicode("1234", "620000001111", "", "abc \x80");
  client.Send("1234", "111, 222,333", "", "to three");
  if (!Wait([&] { return submits == 4 && receipts >= 6; }))
    return Fail("submits and receipts");

  QTemporaryDir dir;
  QImage logo(96, 24, QImage::Format_RGB32);  // three parts
  logo.fill(Qt::white);
  // Every third column gets one black pixel at row x mod 24, so the picture is not blank.
  for (int x = 0; x < 96; x += 3) logo.setPixel(x, x % 24, qRgb(0, 0, 0));
  const QString path = dir.filePath("logo.png");
  if (!logo.save(path)) return Fail("picture");
  client.SendNokiaLogo("1234", "620000001111", path.toStdString());
  // The wait ends only when the simulator has counted all three data_sm parts and the client's
  // outgoing queue has drained.
  if (!Wait([&] {
        return smsc.counters().dataSmReceived == 3 &&
               client.OutQueue().Waiting() == 0;
      }))
    return Fail("logo parts");

  smsc.sendMoNow("Mobile originated");
  if (!Wait([&] { return mo == 1; })) return Fail("mo");

  // One keep-alive probe on each link.
  client.Rcx().rcxIdle = client.Rcx().rcxTimerInterval = 0;
  // Zeroing the idle time and the timer interval on each link is what makes one keep-alive probe
  // go out on it.
  client.Tcx().tcxIdle = client.Tcx().tcxTimerInterval = 0;
  // The count is taken before waiting, so the probes already counted during binding and sending do
  // not satisfy the check.
  const auto before = smsc.counters().enquireLinkReceived;
  if (!Wait([&] { return smsc.counters().enquireLinkReceived >= before + 2; }))
    return Fail("enquire_link");

  // The scale is set before Disconnect so that the wait during unbind is shortened.
  smpp::platform::SetTimeScale(0.05);  // a short unbind wait
  client.Disconnect();
  // One unbind is expected on each of the two links.
  if (!Wait([&] { return smsc.counters().unbindReceived == 2; }))
    return Fail("unbind");
  std::puts("emit_traffic: done");
  return 0;
}
