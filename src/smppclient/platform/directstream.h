// The plain TCP link once it is up, read and written on its own descriptor.
// QTcpSocket's reads cost an ioctl(FIONREAD) and a copy through its buffer
// for every arrival, and its writes re-arm notifiers; here it is one recv
// per readiness and one send per PDU. Internal to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "smppclient/platform/socketcore.h"

class QTcpSocket;

namespace smpp::detail {

class TDirectNotifier;

class TDirectStream final : public TStream {
 public:
  explicit TDirectStream(TSocketCore& core) : core_(core) {}
  ~TDirectStream() { Close(); }
  TDirectStream(const TDirectStream&) = delete;
  TDirectStream& operator=(const TDirectStream&) = delete;

  // Takes the link over from a connected socket: a duplicate of its
  // descriptor and the bytes it has read already; the socket is then closed
  // without a word and parents the notifiers. false: the link stays there.
  bool Open(QTcpSocket& socket);
  // Closes the descriptor; what was not read or sent is dropped.
  void Close();

  int SendBuf(const void* buf, int count) override;
  std::size_t PendingBytes() const override { return outbox_.size(); }
  int ReceiveLength() const override {
    return static_cast<int>(in_tail_ - in_head_);
  }
  int ReceiveBuf(void* buf, int count) override;
  int ReceiveWait(void* buf, int count, int timeout_ms) override;
  void Shut() override { FlushOutbox(); }  // one try, as QTcpSocket's flush

 private:
  bool Up() const { return core_.active_ && fd_ >= 0; }
  void Readable();
  void RepostRead();
  void FlushOutbox();
  void Failed(int error);

  static constexpr std::size_t kInboxBytes = 65536;

  TSocketCore& core_;
  QTcpSocket* context_ = nullptr;  // parents the notifiers and reposts
  int fd_ = -1;
  TDirectNotifier* reader_ = nullptr;
  TDirectNotifier* writer_ = nullptr;
  std::vector<uint8_t> inbox_;  // read, not yet taken by ReceiveBuf
  std::size_t in_head_ = 0, in_tail_ = 0;
  std::vector<uint8_t> outbox_;  // what the kernel had no room for
  bool repost_pending_ = false;
};

}  // namespace smpp::detail
