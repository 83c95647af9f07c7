/*
 * Checks TClientSocket against a FakeSmsc that listens on loopback TCP. The tests cover the Active
 * state and notifications around connect and disconnect, the order of sent bytes, repeated reads,
 * peer closes, refused connects and destroying an open socket. Each test's Recorder replaces
 * OnConnect, OnDisconnect, OnRead and OnError, logs them in order, and notes what Active()
 * reported inside the connect and disconnect handlers. Connects, reads and closes arrive
 * asynchronously, so the tests pump the event loop through WaitUntil and Pump until the expected
 * state shows.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "smppclient/platform/clientsocket.h"
#include "smppclient/platform/platform.h"
#include "wait.h"

namespace smpp {
namespace {

using test::FakeSmsc;
using test::WaitUntil;

// Records the notifications of one socket, in order.
struct Recorder {
  // Names the notifications in arrival order; a connect error is logged as "error:connect" and any
  // other error as "error".
  std::vector<std::string> events;
  bool active_in_connect = false;
  // Starts true, so a pass proves the handler ran and saw Active() false; active_in_connect starts
  // false for the same reason.
  bool active_in_disconnect = true;
  // When true, OnError sets the code to 0. Left set, the error is raised and reaches the hook
  // installed through platform::SetExceptionHook, as ErrorCodeLeftSetIsRaised shows.
  bool take_errors = true;

  // Replaces all four handlers on each call; the peer-close test calls it again to undo its own
  // OnRead.
  void Attach(TClientSocket& s) {
    s.OnConnect = [this](TClientSocket& sock) {
      active_in_connect = sock.Active();
      events.push_back("connect");
    };
    s.OnDisconnect = [this](TClientSocket& sock) {
      active_in_disconnect = sock.Active();
      events.push_back("disconnect");
    };
    s.OnRead = [this](TClientSocket&) { events.push_back("read"); };
    s.OnError = [this](TClientSocket&, TErrorEvent kind, int& code) {
      events.push_back(kind == TErrorEvent::eeConnect ? "error:connect"
                                                      : "error");
      if (take_errors) code = 0;
    };
  }
  int Count(const std::string& e) const {
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
};

class SocketTest : public ::testing::Test {
 protected:
  // Listening first makes Port() known before it is given to the socket; an ASSERT failure here
  // stops the test.
  void SetUp() override {
    ASSERT_TRUE(smsc.Listen());
    rec.Attach(sock);
    sock.SetHost("127.0.0.1");
    sock.SetPort(smsc.Port());
  }
  // Waits for both sides: this socket active and the fake holding exactly one accepted connection.
  void Open() {
    sock.SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return sock.Active() && smsc.Count() == 1; }));
  }

  FakeSmsc smsc;
  TClientSocket sock;
  Recorder rec;
};

// Active() stays false until the connect completes, and the repeated SetActive(true) must not open
// a second connection: smsc.Count() is still 1 at the end.
TEST_F(SocketTest, ActiveFromConnectToDisconnectNotification) {
  sock.SetActive(true);
  EXPECT_FALSE(sock.Active());  // still connecting
  sock.SetActive(true);         // no second attempt
  Open();
  EXPECT_TRUE(rec.active_in_connect);
  EXPECT_EQ(rec.Count("connect"), 1);

  sock.SetActive(false);  // notifies before returning
  EXPECT_EQ(rec.events.back(), "disconnect");
  EXPECT_FALSE(rec.active_in_disconnect);
  EXPECT_TRUE(WaitUntil([&] { return smsc.At(0).closed; }));
  EXPECT_EQ(smsc.Count(), 1);
}

// Setting the same host or port while open is accepted; "localhost" counts as a change even though
// it names the same machine.
TEST_F(SocketTest, HostAndPortAreFixedWhileOpen) {
  Open();
  EXPECT_NO_THROW(sock.SetHost("127.0.0.1"));
  EXPECT_NO_THROW(sock.SetPort(smsc.Port()));
  EXPECT_THROW(sock.SetHost("localhost"), ESocketError);
  EXPECT_THROW(sock.SetPort(smsc.Port() + 1), ESocketError);
}

TEST_F(SocketTest, BytesGoOutInOrderAndOnlyWhenOpen) {
  // SendBuf returns 0 before the connection is open, and "early" never reaches the fake.
  EXPECT_EQ(sock.SendBuf("early", 5), 0);
  Open();
  sock.SendBuf("abc", 3);
  sock.SendBuf("def", 3);
  ASSERT_TRUE(WaitUntil([&] { return smsc.At(0).received.size() == 6; }));
  EXPECT_EQ(smsc.At(0).received, QByteArray("abcdef"));
}

// More than the kernel takes at once: the rest waits in order, and what
// is sent meanwhile goes after it.
TEST_F(SocketTest, AWriteTheKernelCannotTakeAtOnceArrivesWholeAndInOrder) {
  Open();
  // 8 << 20 is 8 MiB. Adding i / 4099 shifts the letter pattern every 4099 bytes, so a chunk
  // delivered twice or out of place breaks the comparison.
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  // SendBuf reports the full length even when the kernel takes only part; the rest is queued ahead
  // of "END".
  EXPECT_EQ(sock.SendBuf(big.data(), static_cast<int>(big.size())),
            static_cast<int>(big.size()));
  EXPECT_EQ(sock.SendBuf("END", 3), 3);
  const std::size_t want = big.size() + 3;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return static_cast<std::size_t>(smsc.At(0).received.size()) >= want;
      },
      20000));
  const QByteArray& got = smsc.At(0).received;
  ASSERT_EQ(static_cast<std::size_t>(got.size()), want);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
  EXPECT_EQ(got.right(3), QByteArray("END"));
  EXPECT_EQ(rec.Count("error"), 0);
}

// Taking one byte per OnRead leaves four bytes of "hello" waiting; the test passes only if the
// socket raises OnRead again while bytes remain.
TEST_F(SocketTest, BytesLeftWaitingBringAnotherRead) {
  std::string got;
  sock.OnRead = [&](TClientSocket& s) {
    char c;
    if (s.ReceiveBuf(&c, 1) == 1) got += c;  // one byte per notification
  };
  Open();
  smsc.Send(smsc.At(0), "hello");
  EXPECT_TRUE(WaitUntil([&] { return got == "hello"; }));
}

TEST_F(SocketTest, PeerCloseIsADisconnectNotAnError) {
  // In order (FIN), and by reset (RST: no linger), before or after bytes
  // that were read.
  for (const bool reset : {false, true}) {
    for (const bool after_bytes : {false, true}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "close") +
                   (after_bytes ? " after bytes" : ""));
      rec.events.clear();
      const int index = smsc.Count();
      sock.SetActive(true);
      ASSERT_TRUE(WaitUntil(
          [&] { return sock.Active() && smsc.Count() == index + 1; }));
      FakeSmsc::Connection& c = smsc.At(index);
      if (after_bytes) {
        std::string got;
        sock.OnRead = [&](TClientSocket& s) {
          char buf[16];
          const int n = s.ReceiveBuf(buf, sizeof buf);
          if (n > 0) got.append(buf, n);
        };
        smsc.Send(c, "bytes");
        ASSERT_TRUE(WaitUntil([&] { return got == "bytes"; }));
      }
      if (reset) {
        // SO_LINGER on with a zero timeout makes the fake's close send RST instead of FIN.
        const linger hard{1, 0};
        ::setsockopt(static_cast<int>(c.socket->socketDescriptor()), SOL_SOCKET,
                     SO_LINGER, &hard, sizeof hard);
      }
      smsc.Close(c);
      ASSERT_TRUE(WaitUntil([&] { return !sock.Active(); }));
      EXPECT_EQ(rec.Count("disconnect"), 1);
      EXPECT_EQ(rec.Count("error"), 0);
      // After a disconnect, ReceiveBuf returns 0 and nothing is read.
      EXPECT_EQ(sock.ReceiveBuf(nullptr, 0), 0);
      rec.Attach(sock);
    }
  }
}

// After a further 50 ms of pumping, the refused connect must still have produced only the one
// error, with no connect or disconnect.
TEST_F(SocketTest, RefusedConnectIsOneConnectErrorAndNoDisconnect) {
  smsc.Refuse();
  sock.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("error:connect") == 1; }));
  test::Pump(50);
  EXPECT_EQ(rec.events, std::vector<std::string>{"error:connect"});
  EXPECT_FALSE(sock.Active());
}

std::string g_hooked;
void Hook(const std::exception& e) { g_hooked = e.what(); }

// Restores the previous hook, so later tests see no change.
TEST_F(SocketTest, ErrorCodeLeftSetIsRaised) {
  rec.take_errors = false;
  const auto old = platform::SetExceptionHook(&Hook);
  g_hooked.clear();
  smsc.Refuse();
  sock.SetActive(true);
  EXPECT_TRUE(WaitUntil([&] { return !g_hooked.empty(); }));
  platform::SetExceptionHook(old);
}

// Destroying the open socket closes its connection, which the fake sees, yet fires no handler at
// all.
TEST_F(SocketTest, DestroyingAnOpenSocketNotifiesNothing) {
  auto other = std::make_unique<TClientSocket>();
  Recorder r;
  r.Attach(*other);
  other->SetHost("127.0.0.1");
  other->SetPort(smsc.Port());
  other->SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return other->Active(); }));
  r.events.clear();
  other.reset();
  ASSERT_TRUE(WaitUntil([&] { return smsc.At(0).closed; }));
  EXPECT_TRUE(r.events.empty());
}

}  // namespace
}  // namespace smpp
