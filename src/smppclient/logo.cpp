// Picture messages: the picture becomes an OTA bitmap, cut into data_sm
// parts of at most 123 bitmap bytes that wait in the outbound ring and
// leave one at a time, each 50 ms after the SMSC answered the one before.
#include <algorithm>

#include "smppclient/pdu/encode.h"
#include "smppclient/smppclient.h"

namespace smpp {

namespace {
// A 255 by 255 picture would need 4 + 8129 bytes; anything past this capacity makes
// BuildLogoBitmap return 0, so the picture is not sent.
constexpr std::size_t kBitmapCapacity = 1001;  // 4-byte header + 997 pixels
// Bitmap bytes per data_sm: a 256-byte bitmap goes as three parts of 123, 123 and 10 bytes.
constexpr std::size_t kPartBitmapBytes = 123;
}  // namespace

// A four-byte header, then one bit per pixel, row by row, with the first pixel in the top bit, set
// where Pixel is 0. Returns the byte count, or 0 when a side passes 255 or `out` is too short. A
// 72 by 28 picture gives 2016 bits, 252 bytes, 256 in all.
std::size_t BuildLogoBitmap(const TPicture& picture, std::span<uint8_t> out) {
  const int width = picture.Width(), height = picture.Height();
  if (width > 255 || height > 255) return 0;
  const std::size_t pixels = std::size_t(width) * std::size_t(height);
  const std::size_t total = 4 + (pixels + 7) / 8;
  if (total > out.size()) return 0;
  // The loop only sets bits, so every byte must start clear.
  std::fill(out.begin(), out.begin() + total, 0);
  out[0] = 0x00;
  out[1] = static_cast<uint8_t>(width);
  out[2] = static_cast<uint8_t>(height);
  out[3] = 0x01;
  std::size_t bit = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x, ++bit)
      if (picture.Pixel(x, y) == 0) out[4 + bit / 8] |= 0x80 >> (bit % 8);
  return total;
}

bool TSmppClient::EncodeLogoSegments(const TPDU& pdu,
                                     std::vector<uint32_t>* sequences) {
  std::array<uint8_t, kBitmapCapacity> bitmap;
  const std::size_t count = BuildLogoBitmap(*picture_, bitmap);
  if (count == 0) return false;
  const int parts =
      static_cast<int>((count + kPartBitmapBytes - 1) / kPartBitmapBytes);
  // This is checked before any sequence number is drawn, so a full ring costs none.
  if (parts > core_.LogoRing().Free()) return false;  // all parts or none

  TEncodeSettings settings;
  settings.submit_source_addr_ton = client_info_.submit_source_addr_ton;
  settings.submit_source_addr_npi = client_info_.submit_source_addr_npi;
  settings.submit_dest_addr_ton = client_info_.submit_dest_addr_ton;
  settings.submit_dest_addr_npi = client_info_.submit_dest_addr_npi;
  // Each part must fit a slot; the destination is the only open-ended field.
  std::array<uint8_t, TOutQueue::SlotSize> part;
  // The first part carries the most bitmap bytes, so encoding it once with sequence 0 is the trial
  // for the largest part before any numbers are used.
  const std::size_t first = std::min(count, kPartBitmapBytes);
  if (EncodeLogoPart(part, pdu, settings, std::span(bitmap).first(first), 1,
                     parts, 0) == 0)
    return false;

  std::vector<std::vector<uint8_t>> encoded;
  std::size_t offset = 0;
  for (int k = 1; k <= parts; ++k) {
    const std::size_t n = std::min(count - offset, kPartBitmapBytes);
    const uint32_t sequence = NextSequenceNumber();
    if (sequences) sequences->push_back(sequence);
    const std::size_t length = EncodeLogoPart(
        part, pdu, settings, std::span(bitmap).subspan(offset, n), k, parts,
        sequence);
    encoded.emplace_back(part.begin(), part.begin() + length);
    offset += n;
  }
  bool queued = false;
  Step([&](int64_t now) { queued = core_.QueueLogo(encoded, now); });
  return queued;
}

// Loads the named file into the shared picture, or reuses the one already loaded. Returns the
// parts' sequence numbers, empty when nothing is loaded or anything was refused.
std::vector<uint32_t> TSmppClient::SendNokiaLogoNumbered(
    std::string_view SourceAddr, std::string_view DestAddr,
    std::string_view FileName) {
  std::vector<uint32_t> sequences;
  TPDU pdu;
  pdu.Submit.source_addr = SourceAddr;
  pdu.Submit.destination_addr = DestAddr;
  if (!FileName.empty())
    picture_->LoadFromFile(std::string(FileName));
  else if (picture_->Height() == 0)
    return sequences;
  pdu.command_id = DATA_SM;
  pdu.command_status = 0;
  if (!EncodeLogoSegments(pdu, &sequences)) sequences.clear();
  return sequences;
}

bool TSmppClient::SendNokiaLogo(std::string_view SourceAddr,
                                std::string_view DestAddr,
                                std::string_view FileName) {
  return !SendNokiaLogoNumbered(SourceAddr, DestAddr, FileName).empty();
}

}  // namespace smpp
