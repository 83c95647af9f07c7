// The outbound ring for picture parts: 1000 storage, numbered 1 to 1000, of
// complete encoded PDUs. Equal indices mean empty, so at most 999 wait.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace smpp {

struct TOutQueue {
  static constexpr int32_t Slots = 1000;
  static constexpr std::size_t SlotSize = 10001;

  TOutQueue();

  // Allocated once; pages are only touched when a slot is used.
  std::unique_ptr<std::array<uint8_t, SlotSize>[]> storage;
  int32_t ReadIndex = 1;   // slot most recently taken
  int32_t WriteIndex = 1;  // slot most recently filled

  int32_t Waiting() const { return (WriteIndex - ReadIndex + Slots) % Slots; }
  int32_t Free() const { return Slots - 1 - Waiting(); }
  // The PDU in slot `index`, as long as its command_length says.
  std::span<const uint8_t> Slot(int32_t index) const;
};

void OutQueueInit(TOutQueue& queue);
// Stores one encoded PDU. Refuses (false) rather than overwrite a waiting
// part when the ring is full, and a PDU larger than a slot.
bool OutQueuePut(TOutQueue& queue, std::span<const uint8_t> pdu);
// Advances ReadIndex to the next waiting slot; false when none waits.
bool OutQueueTake(TOutQueue& queue);

}  // namespace smpp
