/*
 * A ring of 1000 fixed slots numbered from 1, holding whole PDUs: Put advances WriteIndex and
 * copies into that slot, Take advances ReadIndex, and Slot reads a PDU back by its command_length.
 */
#include "smppclient/outqueue.h"

#include <cstring>

#include "smppclient/pdu/pdu.h"

namespace smpp {

namespace {
int32_t NextSlot(int32_t index) {
  return index == TOutQueue::Slots ? 1 : index + 1;
}
}  // namespace

TOutQueue::TOutQueue() : storage(new std::array<uint8_t, SlotSize>[Slots]) {}

std::span<const uint8_t> TOutQueue::Slot(int32_t index) const {
  const auto& slot = storage[index - 1];
  // The stored length is capped at the slot size, so a wrong header never reads past the slot.
  const std::size_t length =
      std::min<std::size_t>(ReadBE32(slot.data()), SlotSize);
  return {slot.data(), length};
}

void OutQueueInit(TOutQueue& queue) {
  queue.ReadIndex = 1;
  queue.WriteIndex = 1;
}

bool OutQueuePut(TOutQueue& queue, std::span<const uint8_t> pdu) {
  if (queue.Free() == 0 || pdu.size() < 4 || pdu.size() > TOutQueue::SlotSize)
    return false;
  queue.WriteIndex = NextSlot(queue.WriteIndex);
  std::memcpy(queue.storage[queue.WriteIndex - 1].data(), pdu.data(),
              pdu.size());
  return true;
}

bool OutQueueTake(TOutQueue& queue) {
  if (queue.ReadIndex == queue.WriteIndex) return false;
  queue.ReadIndex = NextSlot(queue.ReadIndex);
  return true;
}

}  // namespace smpp
