#include "smppclient/platform/directstream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEvent>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace smpp::detail {

// Runs its handler straight from the socket event. QSocketNotifier would
// emit two activated signals per readiness, which costs more than the rest
// of a read. Detached before the descriptor closes; the handler itself
// stays until the notifier is deleted, since it may be the one running.
class TDirectNotifier final : public QSocketNotifier {
 public:
  TDirectNotifier(int fd, Type type, QObject* parent,
                  std::function<void()> on_ready)
      : QSocketNotifier(fd, type, parent), on_ready_(std::move(on_ready)) {}

  void Detach() {
    detached_ = true;
    setEnabled(false);
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != QEvent::SockAct && e->type() != QEvent::SockClose)
      return QSocketNotifier::event(e);
    if (!detached_) on_ready_();
    return true;
  }

 private:
  std::function<void()> on_ready_;
  bool detached_ = false;
};

namespace {

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

bool TDirectStream::Open(QTcpSocket& socket) {
  const int fd =
      ::fcntl(static_cast<int>(socket.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  inbox_.resize(kInboxBytes);
  in_head_ = in_tail_ = 0;
  outbox_.clear();
  // Whatever Qt has read already comes first.
  if (const qint64 early = socket.bytesAvailable(); early > 0)
    in_tail_ = static_cast<std::size_t>(
        socket.read(reinterpret_cast<char*>(inbox_.data()),
                    std::min<qint64>(early, kInboxBytes)));
  // The connection lives on in our duplicate; the Qt socket says nothing.
  socket.blockSignals(true);
  socket.abort();
  socket.blockSignals(false);
  fd_ = fd;
  context_ = &socket;
  reader_ = new TDirectNotifier(fd_, QSocketNotifier::Read, context_, [this] {
    core_.Guard([this] { Readable(); });
  });
  if (in_tail_ > 0) RepostRead();
  return true;
}

void TDirectStream::Close() {
  if (fd_ < 0) return;
  // Disabled before the close: a notifier must not watch a closed
  // descriptor. Deleted later, since one may be the signal under way.
  for (TDirectNotifier* n : {reader_, writer_}) {
    if (!n) continue;
    n->Detach();
    n->deleteLater();
  }
  reader_ = writer_ = nullptr;
  ::close(fd_);
  fd_ = -1;
  in_head_ = in_tail_ = 0;
  outbox_.clear();
}

void TDirectStream::Readable() {
  if (!Up()) return;
  if (in_head_ == in_tail_) in_head_ = in_tail_ = 0;
  if (in_tail_ == inbox_.size() && in_head_ > 0) {
    std::memmove(inbox_.data(), inbox_.data() + in_head_, in_tail_ - in_head_);
    in_tail_ -= in_head_;
    in_head_ = 0;
  }
  if (in_tail_ < inbox_.size()) {
    const ssize_t n = ::recv(fd_, inbox_.data() + in_tail_,
                             inbox_.size() - in_tail_, MSG_DONTWAIT);
    if (n == 0) return core_.Closed();  // in order, like a Qt disconnect
    if (n < 0) {
      if (WouldBlock(errno)) return;
      return Failed(errno);
    }
    in_tail_ += static_cast<std::size_t>(n);
  }
  if (!core_.Notify(core_.owner_.OnRead)) return;
  if (Up() && in_tail_ > in_head_) RepostRead();
}

// What a handler left unread brings another notification, as on the Qt
// path.
void TDirectStream::RepostRead() {
  if (repost_pending_) return;
  repost_pending_ = true;
  QTimer::singleShot(0, context_, [this, alive = core_.Alive()] {
    if (alive.expired()) return;
    repost_pending_ = false;
    core_.Guard([this] {
      if (Up() && in_tail_ > in_head_ && core_.Notify(core_.owner_.OnRead) &&
          Up() && in_tail_ > in_head_)
        RepostRead();
    });
  });
}

int TDirectStream::SendBuf(const void* buf, int count) {
  std::size_t done = 0;
  if (outbox_.empty()) {
    const ssize_t n = ::send(fd_, buf, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A failed send is told by the read side: a reset or closed peer makes
    // the descriptor readable, and its recv reports it.
    if (n < 0 && !WouldBlock(errno)) return 0;
    if (n > 0) done = static_cast<std::size_t>(n);
  }
  if (done == static_cast<std::size_t>(count)) return count;
  // The kernel's buffer is full: the rest waits, in order, for room.
  const auto* bytes = static_cast<const uint8_t*>(buf);
  outbox_.insert(outbox_.end(), bytes + done, bytes + count);
  if (!writer_) {
    writer_ =
        new TDirectNotifier(fd_, QSocketNotifier::Write, context_,
                            [this] { core_.Guard([this] { FlushOutbox(); }); });
  }
  writer_->setEnabled(true);
  return count;
}

int TDirectStream::ReceiveBuf(void* buf, int count) {
  const std::size_t n = std::min<std::size_t>(count, in_tail_ - in_head_);
  if (n > 0) std::memcpy(buf, inbox_.data() + in_head_, n);
  in_head_ += n;
  return static_cast<int>(n);
}

int TDirectStream::ReceiveWait(void* buf, int count, int timeout_ms) {
  if (!outbox_.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0) FlushOutbox();
  }
  if (in_tail_ > in_head_) return ReceiveBuf(buf, count);
  // Bytes still to send go as room comes, while we wait for the answer.
  pollfd p{fd_, POLLIN, 0};
  if (!outbox_.empty()) {
    p.events |= POLLOUT;
    if (::poll(&p, 1, std::max(timeout_ms, 0)) <= 0) return 0;
    if (p.revents & POLLOUT) FlushOutbox();
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return 0;
  } else if (::poll(&p, 1, std::max(timeout_ms, 0)) <= 0) {
    return 0;
  }
  const ssize_t n = ::recv(fd_, buf, count, MSG_DONTWAIT);
  return n <= 0 ? -1 : static_cast<int>(n);  // 0: the peer has closed
}

void TDirectStream::FlushOutbox() {
  if (fd_ < 0 || outbox_.empty()) return;
  const ssize_t n =
      ::send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) outbox_.erase(outbox_.begin(), outbox_.begin() + n);
  if (n < 0 && !WouldBlock(errno))
    outbox_.clear();  // the read side reports the failure
  if (outbox_.empty() && writer_) writer_->setEnabled(false);
  if (n > 0) core_.Notify(core_.owner_.OnWritten);
}

void TDirectStream::Failed(int error) {
  // A reset is the peer going away, as QTcpSocket reports it.
  if (error == ECONNRESET || error == EPIPE) return core_.Closed();
  core_.Failed(TErrorEvent::eeReceive,
               static_cast<int>(QAbstractSocket::NetworkError) + 1,
               std::strerror(error));
}

}  // namespace smpp::detail
