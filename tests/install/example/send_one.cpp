// A complete host program on the installed smppclient library: binds to an
// SMSC, sends one text once the transmitter link is bound, unbinds.
//
//   send_one <host> <port> [<system_id>]     password from SMPP_PASSWORD
//
// Exit codes: 0 the SMSC accepted the message, 1 no answer in 20 s,
// 2 bad arguments, 3 the message could not be sent, 4 the bind was refused,
// 5 the submit was refused.
#include <QCoreApplication>
#include <QTimer>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "smppclient/version.h"

namespace {

constexpr uint32_t kBindTransmitterResp = 0x80000002;
constexpr uint32_t kSubmitSmResp = 0x80000004;

struct PduHeader {
  uint32_t command_id = 0;
  uint32_t command_status = 0;
};

uint32_t BigEndian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}

// The header of the PDU that fired the event, from the link's raw copy.
PduHeader LastPduHeader(const smpp::TSMPPConnection& link) {
  std::array<uint8_t, 16> raw{};
  int32_t length = 0;
  link.ReadBinData(length, raw.data(), static_cast<int32_t>(raw.size()) - 1);
  if (length < 16) return {};
  return {BigEndian(&raw[4]), BigEndian(&raw[8])};
}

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
  bool sent = false;
  const auto finish = [&](int code) {
    status = code;
    QCoreApplication::quit();
  };

  // Outcomes arrive as report texts, refusals included ("bind Tcx failed :
  // ...", "-SUBMIT_SM ERROR ..."). An event that carries a PDU has its hex
  // dump set, and the raw PDU tells the status, which is what this program
  // reads; OnSubmitResult and OnLinkState give the same as values.
  client.RcxOnData = [&](smpp::TSmppClient*) {
    if (!client.Rcx().rcxData.empty())
      std::printf("Rcx: %s\n", client.Rcx().rcxData.c_str());
  };
  client.TcxOnData = [&](smpp::TSmppClient*) {
    if (!client.Tcx().tcxBinData.empty()) {
      const PduHeader header = LastPduHeader(client.Tcx());
      if (header.command_status != 0) {
        std::printf("Tcx: refused, command 0x%08x status 0x%08x\n",
                    header.command_id, header.command_status);
        if (header.command_id == kBindTransmitterResp) finish(4);
        if (header.command_id == kSubmitSmResp) finish(5);
        return;
      }
    }
    const std::string& text = client.Tcx().tcxData;
    if (!text.empty()) std::printf("Tcx: %s\n", text.c_str());
    if (text == "bind Tcx OK" && !sent) {
      sent = true;
      if (!client.Send("1234", "5550001", "", "Hello from send_one")) finish(3);
    } else if (text.starts_with("+SUBMIT OK ID")) {
      finish(0);
    }
  };

  QTimer::singleShot(20000, &app, [&] { finish(1); });
  client.Connect();
  app.exec();
  client.Disconnect();  // unbind on both links, then close
  return status;
}
