// A non-blocking TCP client socket driven by the event loop. Calls return at
// once; outcomes arrive as notifications on the thread that owns the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace smpp {

enum class TErrorEvent {
  eeGeneral,
  eeSend,
  eeReceive,
  eeConnect,
  eeDisconnect,
  eeAccept,
  eeLookup
};

class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// TLS for a connection; off by default, which is plain TCP.
struct TTlsOptions {
  bool Enabled = false;
  std::string CaFile;          // PEM; empty: the system's CA store
  std::string ClientCertFile;  // PEM, with ClientKeyFile; empty: none
  std::string ClientKeyFile;   // PEM, unencrypted
  std::string
      PeerVerifyName;  // the name the certificate must carry; empty: Host
  // Accepts any certificate from anyone: for test set-ups only.
  bool InsecureSkipVerification = false;
  // A TCP connection whose handshake has not finished by then is dropped.
  int HandshakeTimeoutMs = 10000;
  bool operator==(const TTlsOptions&) const = default;
};

class TClientSocket;
using TSocketNotifyEvent = std::function<void(TClientSocket& Socket)>;
// The handler sets ErrorCode to 0 to take the error over; a code left
// non-zero is raised as ESocketError.
using TSocketErrorEvent = std::function<void(
    TClientSocket& Socket, TErrorEvent ErrorEvent, int& ErrorCode)>;

class TClientSocket {
 public:
  TClientSocket();
  // Closes an open connection without any notification.
  ~TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  const std::string& Host() const;
  int Port() const;
  // Changing either while Active raises ESocketError.
  void SetHost(const std::string& Host);
  void SetPort(int Port);

  // Changing them while Active or Connecting raises ESocketError. With TLS
  // the connect notification comes once the handshake and the check of the
  // certificate have passed; nothing is ever sent in the clear.
  const TTlsOptions& Tls() const;
  void SetTls(const TTlsOptions& Options);
  // Why the last attempt failed in TLS (handshake, certificate, files);
  // empty when it did not fail there.
  const std::string& TlsError() const;

  // True exactly from the connect notification to the disconnect one.
  bool Active() const;
  // true: starts lookup + connect unless active or already connecting.
  // false: closes an open connection; OnDisconnect runs before it returns.
  // An attempt still under way is dropped without any notification.
  void SetActive(bool Active);
  bool Connecting() const;

  // Writes all bytes at once when connected; does nothing otherwise. What
  // the kernel cannot take yet waits in the socket, in order.
  int SendBuf(const void* Buf, int Count);
  // Bytes SendBuf took that have not reached the kernel yet; OnWritten
  // tells when some have gone.
  std::size_t PendingBytes() const;
  int ReceiveLength() const;
  // At most Count waiting bytes; 0 when not connected, -1 on failure.
  int ReceiveBuf(void* Buf, int Count);
  // Like ReceiveBuf, but waits up to `TimeoutMs` for bytes without running
  // the event loop (no notification is delivered meanwhile). 0 on time-out,
  // -1 on failure or when the peer has closed. Over TLS the bytes are
  // decrypted ones, waited for through Qt's TLS layer with signals held.
  int ReceiveWait(void* Buf, int Count, int TimeoutMs);

  TSocketNotifyEvent OnConnect;
  TSocketNotifyEvent OnRead;
  TSocketErrorEvent OnError;
  TSocketNotifyEvent OnDisconnect;
  TSocketNotifyEvent OnWritten;

 private:
  class Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace smpp
