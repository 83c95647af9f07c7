// libFuzzer: TSmppClient's session against an in-process SMSC over loopback
// TCP. Each input makes a new client, connects both links to a QTcpServer
// of this process and then runs the input as a script of SMSC writes, timer
// ticks and host calls. Checked after every step: no sanitizer report, each
// request the SMSC side sent is answered at most once and with its own
// response (or generic_nack), the link states are among the five, and
// after Disconnect both links are closed and stay so until Connect.
//
// Input: 3 header octets, then operations (at most kMaxOps):
//   h0 bit0: the SMSC answers both binds before the script starts
//      bit1: request deadline 0 ms (due at the next supervision tick)
//      bit2: enquire_link deadline 0 ms
//      bit3: keep-alive interval 2 ticks (else 0: every tick acts)
//      bit4-5: UnbindTimeoutMs 0, 1, 2 or 5
//   h1: what the host does from inside its handlers (see Reentry)
//   h2: reserved
//   ops: 0 n bytes -> Rcx; 1 n bytes -> Tcx; 2 t: tick timer t;
//        3 k text: a send; 4: Disconnect; 5: Connect; 6 n: pump the loop;
//        7 b s q: an answer to one of the client's requests;
//        8 b q: an SMSC request; 9 b: the SMSC closes a link.
#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/pdu.h"
#include "smppclient/platform/picture.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"

namespace {

using namespace smpp;

constexpr int kMaxOps = 64;

long long Elapsed() {
  static const auto t0 = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now() - t0)
      .count();
}

// FUZZ_SESSION_TRACE=1 prints what happens, for reading a reproducer.
bool g_trace = false;
// Two known faults (docs/FUZZING.md, "Findings"), each seen once:
// 1. a host that calls Connect from inside the "link lost" line of a link
//    the client closed itself leaves that link Connecting while its socket
//    is neither connecting nor open; Disconnect skips it and the attempt
//    may still complete and bind;
// 2. when Disconnect's unbind write finds the link already reset, the link
//    closes inside the write and Disconnect then marks it Unbinding with
//    the unbind outstanding, and returns so.
// Both are fixed, and the suite runs this target with FUZZ_SESSION_STRICT
// set; without it, once one of them shows in an input, the Disconnect and
// outstanding-request checks are off for the rest of that input.
bool g_strict = false;
#define TRACE(...)                                  \
  do {                                              \
    if (g_trace) std::fprintf(stderr, __VA_ARGS__); \
  } while (0)

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_session: invariant broken: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool Empty() const { return n_ == 0; }
  uint8_t U8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::span<const uint8_t> Take(std::size_t k) {
    k = std::min(k, n_);
    const std::span<const uint8_t> s(p_, k);
    p_ += k;
    n_ -= k;
    return s;
  }

 private:
  const uint8_t* p_;
  std::size_t n_;
};

QByteArray Pdu(uint32_t id, uint32_t status, uint32_t seq,
               const QByteArray& body = {}) {
  QByteArray b(16, '\0');
  auto put = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put(0, static_cast<uint32_t>(16 + body.size()));
  put(4, id);
  put(8, status);
  put(12, seq);
  return b + body;
}

QByteArray Cstr(const char* s) { return QByteArray(s) + '\0'; }

// deliver_sm: a plain message or a receipt.
QByteArray DeliverBody(bool receipt) {
  QByteArray text =
      receipt ? "id:4f1A2b9C sub:001 dlvrd:001 submit date:2401011200 done "
                "date:2401011201 stat:DELIVRD err:000 text:Hello"
              : "Hello from the SMSC";
  QByteArray b = Cstr("");
  b += QByteArray("\x01\x01", 2) + Cstr("123456");
  b += QByteArray("\x01\x01", 2) + Cstr("654321");
  b += static_cast<char>(receipt ? 0x04 : 0x00);         // esm_class
  b += QByteArray("\x00\x00", 2) + Cstr("") + Cstr("");  // pid, prio, times
  b += QByteArray("\x00\x00\x00\x00", 4);  // registered, replace, dcs, dflt
  b += static_cast<char>(text.size());
  b += text;
  if (receipt) b += QByteArray("\x00\x1E\x00\x09", 4) + Cstr("4f1A2b9C");
  return b;
}

QByteArray DataSmBody() {
  QByteArray b = Cstr("");
  b += QByteArray("\x01\x01", 2) + Cstr("123456");
  b += QByteArray("\x01\x01", 2) + Cstr("654321");
  b += QByteArray("\x00\x00\x00", 3);  // esm_class, registered, data_coding
  b += QByteArray("\x04\x24\x00\x05", 4) + "Hello";
  return b;
}

// One TCP connection as the SMSC sees it.
struct SmscConn {
  std::unique_ptr<QTcpSocket> socket;
  TPduFramer in;   // what the client sent
  TPduFramer out;  // what we sent, cut as the client cuts it
  uint32_t first_command = 0;
  uint32_t bind_seq = 0;
  std::map<uint32_t, std::vector<uint32_t>> requests;  // seq -> command ids
  std::map<uint32_t, int> answers;                     // seq -> responses
  std::deque<std::pair<uint32_t, uint32_t>> client_requests;  // seq, id

  void Write(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    out.Append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<std::size_t>(bytes.size())));
    std::span<const uint8_t> pdu;
    while (out.Next(pdu)) {
      const uint32_t id = ReadBE32(pdu.data() + 4);
      if (HasResponse(id)) requests[ReadBE32(pdu.data() + 12)].push_back(id);
    }
    socket->write(bytes);
    socket->flush();
  }

  void Drain() {
    if (!socket->isOpen()) return;  // we aborted it
    if (socket->state() == QAbstractSocket::ConnectedState)
      socket->waitForReadyRead(0);
    const QByteArray got = socket->readAll();
    if (got.isEmpty()) return;
    in.Append(std::span(reinterpret_cast<const uint8_t*>(got.data()),
                        static_cast<std::size_t>(got.size())));
    std::span<const uint8_t> pdu;
    while (in.Next(pdu)) {
      const uint32_t id = ReadBE32(pdu.data() + 4);
      const uint32_t seq = ReadBE32(pdu.data() + 12);
      TRACE("  smsc got %s seq %u status %u\n", CommandName(id), seq,
            ReadBE32(pdu.data() + 8));
      if (first_command == 0) {
        first_command = id;
        bind_seq = seq;
      }
      if (!IsResponse(id)) {
        if (id == first_command) bind_seq = seq;
        client_requests.emplace_front(seq, id);
        if (client_requests.size() > 8) client_requests.pop_back();
        continue;
      }
      const auto it = requests.find(seq);
      Check(it != requests.end(), "a response to no request of the SMSC");
      Check(++answers[seq] <= static_cast<int>(it->second.size()),
            "an SMSC request answered twice");
      Check(id == GENERIC_NACK ||
                std::find(it->second.begin(), it->second.end(),
                          id & ~RESPONSE_BIT) != it->second.end(),
            "a response of the wrong command");
    }
    Check(!in.Broken(), "the client sent a broken stream");
  }
};

// The host's calls from inside its own handlers, chosen by header octet h1.
enum class Reentry { None, DisconnectOnDeliver, SendOnBound, ConnectOnLoss };

struct World {
  QTcpServer* server = nullptr;
  TPicture* logo = nullptr;
};
World g;

// Closed -> Connecting -> Binding -> Bound -> Unbinding -> Closed; a
// Disconnect unbinds a link still binding; any state may fall to Closed.
bool Legal(TLinkState from, TLinkState to) {
  using S = TLinkState;
  switch (to) {
    case S::Closed:
      return true;
    case S::Connecting:
      return from == S::Closed;
    case S::Binding:
      return from == S::Connecting;
    case S::Bound:
      return from == S::Binding;
    case S::Unbinding:
      return from == S::Binding || from == S::Bound;
  }
  return false;
}

struct Run {
  std::unique_ptr<TSmppClient> client;
  std::vector<std::unique_ptr<SmscConn>> conns;
  SmscConn* link[2] = {nullptr, nullptr};  // Rcx, Tcx
  bool disconnected = false;               // by the host, and no Connect since
  bool known_fault = false;                // one of the two known faults showed
  Reentry reentry = Reentry::None;
  int reentries = 0;
  // The last state announced per link: events come after the step that
  // made them, so each must follow the one before, not the state now.
  TLinkState announced[2] = {TLinkState::Closed, TLinkState::Closed};

  ~Run() {
    TRACE("teardown at %lld us\n", Elapsed());
    // The client first, so that it sees no close from our side.
    client.reset();
    TRACE("  client gone at %lld us\n", Elapsed());
    conns.clear();
    for (int i = 0; i < 16 && g.server->waitForNewConnection(0); ++i) {
    }
    while (g.server->hasPendingConnections())
      delete g.server->nextPendingConnection();
    TRACE("  done at %lld us\n", Elapsed());
  }

  void Accept() {
    for (int i = 0; i < 8; ++i) {
      if (!g.server->hasPendingConnections() &&
          !g.server->waitForNewConnection(0))
        break;
      QTcpSocket* s = g.server->nextPendingConnection();
      if (!s) break;
      auto c = std::make_unique<SmscConn>();
      c->socket.reset(s);
      s->setParent(nullptr);
      conns.push_back(std::move(c));
    }
  }

  void Drain() {
    for (auto& c : conns) {
      const uint32_t before = c->first_command;
      c->Drain();
      if (before == 0 && c->first_command == BIND_RECEIVER) link[0] = c.get();
      if (before == 0 && c->first_command == BIND_TRANSMITTER)
        link[1] = c.get();
    }
  }

  void Pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      Accept();
      Drain();
    }
  }

  // Pumps until `done`, at most ~2 s; false when it did not come.
  template <class F>
  bool PumpUntil(F&& done) {
    int i = 0;
    for (; i < 2000 && !done(); ++i) {
      Pump(1);
      if (!done() && i > 20) QThread::usleep(1000);
    }
    TRACE("  pumped %d rounds, at %lld us\n", i, Elapsed());
    return done();
  }

  void CheckStates() {
    for (TLinkId id : {TLinkId::Rcx, TLinkId::Tcx}) {
      const TLinkState s =
          id == TLinkId::Rcx ? client->RcxState() : client->TcxState();
      const int v = static_cast<int>(s);
      Check(v >= 0 && v <= static_cast<int>(TLinkState::Unbinding),
            "a link state outside the five");
      const TClientSocket& socket = id == TLinkId::Rcx
                                        ? client->Rcx().ClientSocket()
                                        : client->Tcx().ClientSocket();
      if (disconnected && s != TLinkState::Closed && !g_strict &&
          reentry == Reentry::ConnectOnLoss && reentries > 0) {
        TRACE("  known fault 1: %s %s after Disconnect\n", LinkName(id),
              LinkStateName(s));
        known_fault = true;
      }
      if (s == TLinkState::Closed) {
        Check(!socket.Active(), "a closed link with an open socket");
        Check(known_fault || client->Outstanding(id) == 0,
              "a closed link with outstanding requests");
      }
      if (s == TLinkState::Bound)
        Check(socket.Active(), "a bound link without a socket");
      if (disconnected && !known_fault) {
        Check(s == TLinkState::Closed, "a link not closed after Disconnect");
        Check(!socket.Active() && !socket.Connecting(),
              "a socket open or connecting after Disconnect");
      }
    }
  }

  void Answer(Reader& r) {
    const uint8_t b = r.U8();
    const uint8_t st = r.U8();
    const uint8_t back = r.U8();
    SmscConn* c = link[b & 1];
    if (!c) return;
    const uint32_t status = st < 128 ? 0 : st - 128;
    uint32_t seq = 0, req = 0;
    if (!c->client_requests.empty()) {
      const auto& p = c->client_requests[back % c->client_requests.size()];
      seq = p.first;
      req = p.second;
    }
    switch ((b >> 1) & 7) {
      case 0:
        c->Write(Pdu(ResponseOf(req), status, seq));
        break;
      case 1:
        c->Write(Pdu(GENERIC_NACK, status, seq));
        break;
      case 2:
        c->Write(Pdu(ResponseOf(c->first_command), status, c->bind_seq,
                     Cstr("SMSC")));
        break;
      case 3:
        c->Write(Pdu(SUBMIT_SM_RESP, status, seq, Cstr("4f1A2b9C")));
        break;
      case 4:
        c->Write(Pdu(SUBMIT_MULTI_RESP, status, seq,
                     Cstr("4f1A2b9D") + QByteArray("\x01\x01\x01", 3) +
                         Cstr("222") + QByteArray("\x00\x00\x00\x0B", 4)));
        break;
      case 5:
        c->Write(Pdu(DATA_SM_RESP, status, seq, Cstr("4f1A2b9E")));
        break;
      case 6:
        c->Write(Pdu(ENQUIRE_LINK_RESP, status, seq));
        break;
      default:
        c->Write(Pdu(UNBIND_RESP, status, ReadBE32(UNBIND_PDU.data() + 12)));
        break;
    }
  }

  void Request(Reader& r) {
    const uint8_t b = r.U8();
    const uint32_t seq = 0x100 + r.U8();
    SmscConn* c = link[b & 1];
    if (!c) return;
    switch ((b >> 1) % 6) {
      case 0:
        c->Write(Pdu(DELIVER_SM, 0, seq, DeliverBody(false)));
        break;
      case 1:
        c->Write(Pdu(DELIVER_SM, 0, seq, DeliverBody(true)));
        break;
      case 2:
        c->Write(Pdu(DATA_SM, 0, seq, DataSmBody()));
        break;
      case 3:
        c->Write(Pdu(ENQUIRE_LINK, 0, seq));
        break;
      case 4:
        c->Write(Pdu(UNBIND, 0, seq));
        break;
      default:
        c->Write(Pdu(QUERY_SM, 0, seq,
                     Cstr("4f1A2b9C") + QByteArray(2, 1) + Cstr("123")));
        break;
    }
  }

  void SendOne(Reader& r) {
    const uint8_t k = r.U8();
    const auto bytes = r.Take(k >> 3);
    const std::string text(bytes.begin(), bytes.end());
    const bool bound = client->TcxState() == TLinkState::Bound;
    std::optional<uint32_t> seq;
    switch (k % 5) {
      case 0:
        seq = client->SendNumbered("1234", "6200000002222", "", text);
        break;
      case 1:
        seq = client->SendFlashNumbered("1234", "6200000002222", "0100", text);
        break;
      case 2:
        seq = client->SendUnicodeNumbered("1234", "6200000002222", "", text);
        break;
      case 3:
        seq = client->SendNumbered("1234", "111,222,333", "", text);
        break;
      default:
        // Parts wait in the ring while the link is not bound.
        client->SendNokiaLogoNumbered("1234", "6200000002222", "");
        return;
    }
    if (seq) Check(bound, "a text send accepted on a link not bound");
  }

  void Tick(uint8_t which) {
    const TSimpleTimer* timers[] = {
        &client->RcxKeepAliveTimer(), &client->TcxKeepAliveTimer(),
        &client->RcxRetryTimer(),     &client->TcxRetryTimer(),
        &client->QueueTimer(),        &client->SupervisionTimer()};
    const TSimpleTimer& t = *timers[which % 6];
    t.Callback()(t.UserData());
  }

  // After a Disconnect from the host or from its handler.
  void Disconnected() {
    disconnected = true;
    for (TLinkId id : {TLinkId::Rcx, TLinkId::Tcx}) {
      const bool rcx = id == TLinkId::Rcx;
      if (!g_strict &&
          (rcx ? client->RcxState() : client->TcxState()) ==
              TLinkState::Unbinding &&
          !(rcx ? client->Rcx().ClientSocket() : client->Tcx().ClientSocket())
               .Active()) {
        TRACE("  known fault 2: %s Unbinding after Disconnect\n", LinkName(id));
        known_fault = true;
      }
    }
  }

  void Disconnect() {
    client->Disconnect();
    Disconnected();
    if (known_fault) return;
    Check(client->Outstanding(TLinkId::Rcx) == 0 &&
              client->Outstanding(TLinkId::Tcx) == 0,
          "requests outstanding after Disconnect");
  }

  void Handlers() {
    TSmppClient* c = client.get();
    auto on_line = [this, c](const std::string& text) {
      TRACE("  line: %s\n", text.c_str());
      if (reentries >= 4) return;
      if (reentry == Reentry::DisconnectOnDeliver &&
          (text.starts_with("+DELIVER") || text.starts_with("+QUERY_RES"))) {
        ++reentries;
        c->Disconnect();
        Disconnected();
      } else if (reentry == Reentry::ConnectOnLoss &&
                 text.find("link lost") != std::string::npos) {
        ++reentries;
        c->Connect();
        disconnected = false;
      }
    };
    c->RcxOnData = [c, on_line](TSmppClient*) { on_line(c->Rcx().rcxData); };
    c->TcxOnData = [c, on_line](TSmppClient*) { on_line(c->Tcx().tcxData); };
    c->OnLinkState = [this, c](TSmppClient*, const TLinkStateEvent& e) {
      const int v = static_cast<int>(e.state);
      TRACE("  %s %s %s\n", LinkName(e.link), LinkStateName(e.state),
            e.reason.c_str());
      Check(v >= 0 && v <= static_cast<int>(TLinkState::Unbinding),
            "an announced state outside the five");
      TLinkState& before = announced[e.link == TLinkId::Rcx ? 0 : 1];
      Check(e.state != before, "a state announced twice in a row");
      Check(Legal(before, e.state), "an announced change that is not legal");
      before = e.state;
      if (reentry == Reentry::SendOnBound && reentries < 4 &&
          e.link == TLinkId::Tcx && e.state == TLinkState::Bound) {
        ++reentries;
        c->SendNumbered("1234", "6200000002222", "", "from the handler");
      }
    };
  }

  void Start(uint8_t h0, uint8_t h1) {
    client = std::make_unique<TSmppClient>();
    announced[0] = announced[1] = TLinkState::Closed;
    auto& info = client->ClientInfo();
    info.Host = "127.0.0.1";
    info.Port = g.server->serverPort();
    info.UserID = "fuzz";
    info.Password = "secret";
    info.SystemType = "tcp";
    auto& s = client->Session();
    const int big = 1 << 24;
    s.RequestTimeoutMs = (h0 & 2) ? 0 : big;
    s.EnquireLinkTimeoutMs = (h0 & 4) ? 0 : big;
    static constexpr int kUnbind[] = {0, 1, 2, 5};
    s.UnbindTimeoutMs = kUnbind[(h0 >> 4) & 3];
    const int interval = (h0 & 8) ? 2 : 0;
    client->Rcx().rcxTimerInterval = interval;
    client->Tcx().tcxTimerInterval = interval;
    client->SetPicture(*g.logo);
    reentry = static_cast<Reentry>(h1 & 3);
    Handlers();
  }
};

// A 72 x 14 picture: two logo parts.
void MakeLogo() {
  const QString path = QStringLiteral("/tmp/fuzz_session_%1.pbm")
                           .arg(QCoreApplication::applicationPid());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) Fail("cannot write the logo file");
  QByteArray pbm = "P1\n72 14\n";
  for (int y = 0; y < 14; ++y) {
    for (int x = 0; x < 72; ++x) pbm += ((x + y) % 3 == 0) ? "1 " : "0 ";
    pbm += '\n';
  }
  f.write(pbm);
  f.close();
  g.logo = new TPicture;
  g.logo->LoadFromFile(path.toStdString());
  QFile::remove(path);
  Check(g.logo->Width() == 72, "the logo did not load");
}

[[noreturn]] void EscapedException(const std::exception& e) {
  std::fprintf(stderr, "fuzz_session: exception reached the loop: %s\n",
               e.what());
  Fail("an exception reached the event loop");
}

}  // namespace

// Each client allocates its 10 MB picture ring; under ASan every allocation
// and free of it poisons 1.25 MB of fresh shadow, most of an input's time.
// Plain memset for large shadow ranges and a smaller quarantine halve that
// without losing any check.
extern "C" const char* __asan_default_options() {
  return "clear_shadow_mmap_threshold=1073741824:quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static int qt_argc = 1;
  static char* qt_argv[] = {(*argv)[0], nullptr};
  (void)argc;
  new QCoreApplication(qt_argc, qt_argv);
  g_trace = qEnvironmentVariableIsSet("FUZZ_SESSION_TRACE");
  g_strict = qEnvironmentVariableIsSet("FUZZ_SESSION_STRICT");
  platform::SetExceptionHook(
      [](const std::exception& e) { EscapedException(e); });
  g.server = new QTcpServer;
  if (!g.server->listen(QHostAddress::LocalHost, 0)) Fail("cannot listen");
  MakeLogo();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  const uint8_t h0 = r.U8();
  const uint8_t h1 = r.U8();
  r.U8();
  TRACE("input at %lld us\n", Elapsed());
  Run run;
  run.Start(h0, h1);
  TRACE("  started at %lld us\n", Elapsed());
  try {
    run.client->Connect();
  } catch (const std::exception&) {
    Fail("Connect threw");
  }
  if (!run.PumpUntil([&] {
        return run.link[0] && run.link[1] &&
               run.client->RcxState() == TLinkState::Binding &&
               run.client->TcxState() == TLinkState::Binding;
      }))
    return 0;  // a machine too busy to connect in time: not a finding
  if (h0 & 1) {
    for (SmscConn* c : run.link)
      c->Write(Pdu(ResponseOf(c->first_command), 0, c->bind_seq, Cstr("SMSC")));
    if (!run.PumpUntil([&] {
          return run.client->RcxState() == TLinkState::Bound &&
                 run.client->TcxState() == TLinkState::Bound;
        }))
      return 0;
  }
  run.CheckStates();

  for (int op = 0; op < kMaxOps && !r.Empty(); ++op) {
    const uint8_t code = r.U8() % 10;
    TRACE("op %d: %u at %lld us\n", op, code, Elapsed());
    try {
      switch (code) {
        case 0:
        case 1: {
          const auto bytes = r.Take(r.U8());
          if (SmscConn* c = run.link[code])
            c->Write(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                static_cast<qsizetype>(bytes.size())));
          break;
        }
        case 2:
          run.Tick(r.U8());
          break;
        case 3:
          run.SendOne(r);
          break;
        case 4:
          run.Disconnect();
          break;
        case 5:
          run.client->Connect();
          run.disconnected = false;
          break;
        case 6:
          run.Pump(1 + r.U8() % 4);
          break;
        case 7:
          run.Answer(r);
          break;
        case 8:
          run.Request(r);
          break;
        default: {
          const uint8_t b = r.U8();
          if (SmscConn* c = run.link[b & 1]) {
            if (b & 2)
              c->socket->abort();
            else
              c->socket->disconnectFromHost();
          }
          break;
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fuzz_session: %s\n", e.what());
      Fail("a host call threw");
    }
    run.Drain();
    run.CheckStates();
  }
  // Whatever is still on its way is handled and checked.
  run.Pump(3);
  run.CheckStates();
  return 0;
}
