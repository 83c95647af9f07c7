// A complete host program on the installed smppclient library: binds to an
// SMSC, sends one text through the windowed sender, unbinds.
//
//   send_one <host> <port> [<system_id>]     password from SMPP_PASSWORD
//
// Exit codes: 0 the SMSC accepted the message, 1 no answer in 20 s,
// 2 bad arguments, 3 the message could not be sent, 4 the bind was refused,
// 5 the submit was refused.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "smppclient/version.h"

namespace {

// Whatever a handler below throws ends up here, not in the event loop.
void ReportHandlerFailure(const std::exception& error) {
  std::fprintf(stderr, "send_one: handler failed: %s\n", error.what());
}

}  // namespace

int main(int argc, char* argv[]) {
  // The component lives on this thread and needs its running Qt event loop.
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: send_one <host> <port> [<system_id>]\n");
    return 2;
  }
  std::printf("smppclient %s\n", SMPPCLIENT_VERSION_STRING);
  smpp::platform::SetExceptionHook(ReportHandlerFailure);

  smpp::TSmppClient client;
  smpp::TSMPPClientInfo& info = client.ClientInfo();
  info.Host = argv[1];
  info.Port = std::atoi(argv[2]);
  info.UserID = argc > 3 ? argv[3] : "example";
  if (const char* password = std::getenv("SMPP_PASSWORD"))
    info.Password = password;
  client.Rcx().rcxTimerInterval = 20;  // enquire_link after 20 silent seconds
  client.Tcx().tcxTimerInterval = 20;

  int status = 1;  // stays 1 when the time-out ends the loop
  const auto finish = [&](int code) {
    status = code;
    QCoreApplication::quit();
  };

  // Typed events carry the values: no report text to match, no PDU to read.
  client.OnLinkState = [&](smpp::TSmppClient*, const smpp::TLinkStateEvent& e) {
    std::printf("%s %s%s%s\n", smpp::LinkName(e.link),
                smpp::LinkStateName(e.state), e.reason.empty() ? "" : ": ",
                e.reason.c_str());
    // A refused bind is tried again after a pause; this program gives up.
    if (e.state == smpp::TLinkState::Closed && e.reason == "bind refused")
      finish(4);
  };
  // One result per request, once every part of it has its final outcome.
  client.OnMessageResult = [&](smpp::TSmppClient*,
                               const smpp::TMessageResult& r) {
    if (const smpp::TQueuedResult* failed = r.Failed()) {
      std::printf("submit %s, status 0x%08X\n",
                  smpp::OutcomeName(failed->outcome), failed->command_status);
      finish(failed->outcome == smpp::TOutcome::Refused ||
                     failed->outcome == smpp::TOutcome::Nacked
                 ? 5
                 : 1);
      return;
    }
    for (const smpp::TQueuedResult& part : r.parts)
      std::printf("submit accepted, message id %s\n", part.message_id.c_str());
    finish(0);
  };

  // Queued now, it leaves once the transmitter link is bound; an answer of
  // ESME_RTHROTTLED sends it again after a pause.
  if (client.Submit("1234", "5550001", "Hello from send_one") == 0) {
    std::printf("not sent: %s\n", client.LastSendError().c_str());
    return 3;
  }
  QTimer::singleShot(20000, &app, [&] { finish(1); });
  client.Connect();
  app.exec();
  client.Disconnect();  // unbind on both links, then close
  return status;
}
