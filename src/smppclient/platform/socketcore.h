// What the socket's two streams share: the state of the connection, the
// owner's handlers, and the guards around calling them. Internal to the
// platform layer.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "smppclient/platform/clientsocket.h"
#include "smppclient/platform/platform.h"

namespace smpp::detail {

class TSocketCore {
 public:
  explicit TSocketCore(TClientSocket& owner) : owner_(owner) {}
  TSocketCore(const TSocketCore&) = delete;
  TSocketCore& operator=(const TSocketCore&) = delete;

  std::weak_ptr<int> Alive() const { return alive_; }

  // Every notification runs through here; `f` must touch nothing of this
  // object once a call to the owner has destroyed it (see Notify).
  template <class F>
  void Guard(F&& f) {
    TFrame frame{true, frames_};
    frames_ = &frame;
    ++dispatching_;
    try {
      f();
    } catch (const std::exception& e) {
      platform::HandleException(e);
    } catch (...) {
      platform::HandleException(ESocketError("unknown error"));
    }
    if (!frame.alive) return;
    --dispatching_;
    frames_ = frame.outer;
  }

  // Calls one of the owner's handlers; false when it destroyed the socket.
  template <class Handler, class... Args>
  bool Notify(const Handler& handler, Args&&... args) {
    if (!handler) return true;
    TFrame frame{true, frames_};
    frames_ = &frame;
    const Handler copy = handler;  // outlives the owner's member
    copy(owner_, std::forward<Args>(args)...);
    if (!frame.alive) return false;
    frames_ = frame.outer;
    return true;
  }

  // The link is up (after the handshake, over TLS).
  virtual void Connected() = 0;
  // The link is gone: the stream lets go, then OnDisconnect.
  virtual void Closed() = 0;
  // OnError; a failed send or receive then ends the connection, and a code
  // the handler left non-zero is raised.
  virtual void Failed(TErrorEvent kind, int code, const std::string& text) = 0;

  TClientSocket& owner_;
  bool active_ = false;
  bool connecting_ = false;
  int dispatching_ = 0;  // notifications under way

 protected:
  ~TSocketCore() {
    for (TFrame* f = frames_; f != nullptr; f = f->outer) f->alive = false;
  }

 private:
  // The calls under way, innermost first: the destructor marks each, so
  // one whose callee destroyed us stops without touching us.
  struct TFrame {
    bool alive;
    TFrame* outer;
  };
  TFrame* frames_ = nullptr;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// One way of carrying the bytes of an open connection. The socket checks
// that it is active and the count positive before it forwards a call.
class TStream {
 public:
  virtual int SendBuf(const void* buf, int count) = 0;
  virtual std::size_t PendingBytes() const = 0;
  virtual int ReceiveLength() const = 0;
  virtual int ReceiveBuf(void* buf, int count) = 0;
  // Sends what waits first, without the event loop: a blocking wait for an
  // answer must not leave its own request unsent.
  virtual int ReceiveWait(void* buf, int count, int timeout_ms) = 0;
  // Hands on what waits, once, and lets the link go; the socket then runs
  // its close.
  virtual void Shut() = 0;

 protected:
  ~TStream() = default;
};

}  // namespace smpp::detail
