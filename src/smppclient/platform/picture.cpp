// Pictures are read here, without Qt's GUI module: a server that sends text
// only should not install a window system's libraries for the logo sends.
// PNG goes through libpng; BMP and the netpbm formats are simple enough to
// read by hand.
#include "smppclient/platform/picture.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace smpp {

namespace {

// Large enough for any picture anyone would send, small enough that a
// hostile header cannot ask for gigabytes.
constexpr uint64_t kMaxPixels = 16u * 1024 * 1024;
// Checked against the file's length before any byte is read, so LoadFromFile never allocates more
// than 64 MiB.
constexpr std::streamoff kMaxFileBytes = 64 * 1024 * 1024;

// The decoded result each reader fills: pixel (x, y) sits at index y * width + x, as Pixel reads
// it.
struct TImage {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00BBGGRR, row after row from the top
};

// Packs three 0..255 channels with red lowest: Rgb(0x12, 0x34, 0x56) gives 0x00563412. Callers
// pass values already in range, since nothing is masked here.
uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) {
  return r | g << 8 | b << 16;
}

// Little-endian reads over a byte vector it only references, so it must not outlive that vector.
// Only Has checks bounds; the other members assume the caller has already tested the range.
class TBytes {
 public:
  explicit TBytes(const std::vector<uint8_t>& d) : d_(d) {}
  // Tests n against size - at after at <= size, so a huge at or n cannot wrap around the way at +
  // n could.
  bool Has(uint64_t at, uint64_t n) const {
    return at <= d_.size() && n <= d_.size() - at;
  }
  uint32_t U16(uint64_t at) const { return d_[at] | d_[at + 1] << 8; }
  uint32_t U32(uint64_t at) const {
    return d_[at] | d_[at + 1] << 8 | d_[at + 2] << 16 |
           uint32_t(d_[at + 3]) << 24;
  }
  uint8_t operator[](uint64_t at) const { return d_[at]; }
  size_t size() const { return d_.size(); }

 private:
  const std::vector<uint8_t>& d_;
};

// The one place a decoded size is accepted: a zero, negative or over-16-Mi-pixel size throws
// before memory is taken, which also keeps width * height within int. Pixels start as 0, black.
void Allocate(TImage& image, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 ||
      uint64_t(width) * uint64_t(height) > kMaxPixels)
    throw EInvalidGraphic("unsupported size " + std::to_string(width) + " x " +
                          std::to_string(height));
  image.width = int(width);
  image.height = int(height);
  image.pixels.assign(size_t(width * height), 0);
}

void ReadPng(const std::vector<uint8_t>& data, TImage& out) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size()))
    throw EInvalidGraphic(png.message);
  // Alpha is ignored, as the colour values are what counts.
  png.format = PNG_FORMAT_RGBA;
  // Allocate may throw after libpng has set up its read state, so that state is released here
  // before rethrowing.
  try {
    Allocate(out, png.width, png.height);
  } catch (...) {
    png_image_free(&png);
    throw;
  }
  // With the RGBA format this is width * height * 4 bytes. A row stride of 0 in the next call
  // packs rows without padding, so pixel i starts at byte 4 * i.
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr))
    throw EInvalidGraphic(png.message);
  for (size_t i = 0; i < out.pixels.size(); ++i)
    out.pixels[i] = Rgb(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]);
}

// One channel of a BITFIELDS pixel, scaled to 0..255.
uint32_t Channel(uint32_t value, uint32_t mask) {
  if (mask == 0) return 0;
  // Finds the mask's lowest set bit and the run of set bits above it, then rounds the field to
  // 0..255. For mask 0x7C00 that is shift 10, 5 bits, max 31; a field of 16 gives (16 * 255 + 15)
  // / 31 = 132.
  int shift = 0;
  while (!(mask >> shift & 1)) ++shift;
  int bits = 0;
  while (shift + bits < 32 && (mask >> (shift + bits) & 1)) ++bits;
  const uint64_t v = (value & mask) >> shift;
  const uint64_t max = (uint64_t(1) << bits) - 1;
  return uint32_t((v * 255 + max / 2) / max);
}

void ReadBmp(const std::vector<uint8_t>& data, TImage& out) {
  const TBytes b(data);
  if (!b.Has(0, 18)) throw EInvalidGraphic("truncated BMP header");
  // Where the pixel array starts in the file. The header size at byte 14 chooses which layout the
  // fields below are read from.
  const uint32_t offset = b.U32(10);
  const uint32_t header = b.U32(14);
  int64_t width, height;
  uint32_t bpp, compression = 0, colours = 0;
  size_t entry = 4;    // bytes per palette entry
  // The 12-byte header has unsigned 16-bit sizes, so its rows are always bottom-up, and it has
  // 3-byte palette entries.
  if (header == 12) {  // OS/2 BITMAPCOREHEADER
    if (!b.Has(14, 12)) throw EInvalidGraphic("truncated BMP header");
    width = b.U16(18);
    height = b.U16(20);
    bpp = b.U16(24);
    entry = 3;
  } else if (header >= 40 && header <= 124) {
    if (!b.Has(14, header)) throw EInvalidGraphic("truncated BMP header");
    width = int32_t(b.U32(18));
    height = int32_t(b.U32(22));
    bpp = b.U16(28);
    compression = b.U32(30);
    colours = b.U32(46);
  } else {
    throw EInvalidGraphic("unsupported BMP header size " +
                          std::to_string(header));
  }
  // A negative height in the larger headers marks rows stored top-down.
  const bool top_down = height < 0;
  if (top_down) height = -height;
  // BI_RGB, BI_BITFIELDS, BI_ALPHABITFIELDS; RLE is not read.
  if (compression != 0 && compression != 3 && compression != 6)
    throw EInvalidGraphic("unsupported BMP compression " +
                          std::to_string(compression));
  uint32_t masks[3] = {0, 0, 0};
  if (bpp == 16) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (bpp == 32) {
    masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
  } else if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) {
    throw EInvalidGraphic("unsupported BMP depth " + std::to_string(bpp));
  }
  if (compression != 0) {
    if (bpp != 16 && bpp != 32)
      throw EInvalidGraphic("BMP bit fields want 16 or 32 bits a pixel");
    // In a 40-byte header the masks follow it; larger headers hold them.
    if (!b.Has(54, 12)) throw EInvalidGraphic("truncated BMP masks");
    for (int i = 0; i < 3; ++i) masks[i] = b.U32(54 + 4 * i);
  }
  std::vector<uint32_t> palette;
  if (bpp <= 8) {
    const uint32_t most = 1u << bpp;
    // A palette length of 0, or one larger than the depth allows, means the full 2^bpp entries.
    if (colours == 0 || colours > most) colours = most;
    // The palette follows the info header, and each entry stores blue, green, red, so the bytes
    // are read in reverse.
    const uint64_t at = 14 + uint64_t(header);
    if (!b.Has(at, uint64_t(colours) * entry))
      throw EInvalidGraphic("truncated BMP palette");
    for (uint32_t i = 0; i < colours; ++i) {
      const uint64_t e = at + i * entry;
      palette.push_back(Rgb(b[e + 2], b[e + 1], b[e]));
    }
  }
  Allocate(out, width, height);
  // Rows are padded to a multiple of 4 bytes: 10 pixels at 24 bits take 30 bytes, and (240 + 31) /
  // 32 * 4 gives 32.
  const uint64_t stride = (uint64_t(width) * bpp + 31) / 32 * 4;
  // The whole pixel array is checked once here, so the unchecked reads in the loop stay within the
  // data.
  if (!b.Has(offset, stride * uint64_t(height)))
    throw EInvalidGraphic("truncated BMP pixels");
  for (int64_t y = 0; y < height; ++y) {
    const uint64_t row = offset + stride * uint64_t(y);
    // Bottom-up files store the last row first, so file row y lands at height - 1 - y.
    uint32_t* line =
        &out.pixels[size_t((top_down ? y : height - 1 - y) * width)];
    for (int64_t x = 0; x < width; ++x) {
      uint32_t c = 0;
      if (bpp <= 8) {
        const uint64_t bit = uint64_t(x) * bpp;
        // Indexed pixels pack the most significant bits first: at 4 bits, x = 3 is bit 12, so byte
        // 1 shifted by 8 - 4 - 4 = 0, its low nibble.
        const uint32_t index =
            b[row + bit / 8] >> (8 - bpp - bit % 8) & ((1u << bpp) - 1);
        // An index past a short palette gives black instead of a read beyond it.
        c = index < palette.size() ? palette[index] : 0;
      } else if (bpp == 24) {
        const uint64_t p = row + uint64_t(x) * 3;
        c = Rgb(b[p + 2], b[p + 1], b[p]);
      } else {
        const uint32_t v = bpp == 16 ? b.U16(row + uint64_t(x) * 2)
                                     : b.U32(row + uint64_t(x) * 4);
        c = Rgb(Channel(v, masks[0]), Channel(v, masks[1]),
                Channel(v, masks[2]));
      }
      line[x] = c;
    }
  }
}

// PBM, PGM and PPM, plain (P1-P3) and raw (P4-P6).
void ReadNetpbm(const std::vector<uint8_t>& data, TImage& out) {
  const int kind = data[1] - '0';
  size_t at = 2;
  // Skips whitespace, and comments running from # to the end of the line, in any mix.
  auto blank = [&] {
    for (;;) {
      while (at < data.size() && std::isspace(data[at])) ++at;
      if (at < data.size() && data[at] == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
        continue;
      }
      break;
    }
  };
  auto number = [&]() -> uint64_t {
    blank();
    if (at >= data.size() || !std::isdigit(data[at]))
      throw EInvalidGraphic("bad netpbm header");
    uint64_t v = 0;
    // Stops taking digits once the value reaches 2^20, so a long digit run cannot overflow.
    while (at < data.size() && std::isdigit(data[at]) && v < 1u << 20)
      v = v * 10 + (data[at++] - '0');
    return v;
  };
  const uint64_t width = number(), height = number();
  const bool bitmap = kind == 1 || kind == 4;
  const uint64_t max = bitmap ? 1 : number();
  if (max == 0 || max > 65535) throw EInvalidGraphic("bad netpbm maximum");
  Allocate(out, int64_t(width), int64_t(height));
  const int samples = kind == 3 || kind == 6 ? 3 : 1;
  const bool raw = kind >= 4;
  ++at;  // the one blank after the header of a raw file
  // Raw PBM packs eight pixels a byte and pads each row to whole bytes: width 10 gives 2 bytes a
  // row.
  const uint64_t stride = bitmap && raw ? (width + 7) / 8 : 0;
  const size_t size = max > 255 ? 2 : 1;
  // Plain formats advance at as they read, so calls must come in pixel order. Raw formats compute
  // the position from x, y and s.
  auto sample = [&](uint64_t x, uint64_t y, int s) -> uint32_t {
    if (kind == 1) {  // plain PBM: one digit a pixel, blanks optional
      blank();
      if (at >= data.size() || (data[at] != '0' && data[at] != '1'))
        throw EInvalidGraphic("bad PBM pixel");
      return data[at++] - '0';
    }
    if (!raw) return uint32_t(std::min<uint64_t>(number(), max));
    if (bitmap) {
      const uint64_t p = at + y * stride + x / 8;
      if (p >= data.size()) throw EInvalidGraphic("truncated netpbm pixels");
      return data[p] >> (7 - x % 8) & 1;
    }
    // Samples are interleaved per pixel. In a P6 of width 4 with 1-byte samples, x = 1, y = 2, s =
    // 2 is (2 * 4 + 1) * 3 + 2 = 29 bytes past the header.
    const uint64_t p = at + ((y * width + x) * samples + s) * size;
    if (p + size > data.size())
      throw EInvalidGraphic("truncated netpbm pixels");
    return std::min<uint64_t>(
        size == 2 ? uint32_t(data[p]) << 8 | data[p + 1] : data[p], max);
  };
  for (uint64_t y = 0; y < height; ++y)
    for (uint64_t x = 0; x < width; ++x) {
      uint32_t v[3];
      for (int s = 0; s < samples; ++s)
        v[s] = uint32_t(sample(x, y, s) * 255 / max);
      if (bitmap) v[0] = v[0] ? 0 : 255;  // 1 is black
      if (samples == 1) v[1] = v[2] = v[0];
      out.pixels[size_t(y * width + x)] = Rgb(v[0], v[1], v[2]);
    }
}

}  // namespace

class TPicture::Impl {
 public:
  TImage image;
};

TPicture::TPicture() : d_(std::make_unique<Impl>()) {}
TPicture::~TPicture() = default;

void TPicture::Assign(const TPicture& Source) {
  if (&Source != this) d_->image = Source.d_->image;
}

void TPicture::LoadFromFile(const std::string& FileName) {
  // The file system would stop at a NUL and open another file.
  if (FileName.find('\0') != std::string::npos)
    throw EInvalidGraphic("Cannot load picture: the file name holds a NUL");
  const std::string prefix = "Cannot load picture " + FileName + ": ";
  std::ifstream file(FileName, std::ios::binary);
  if (!file) throw EInvalidGraphic(prefix + "cannot open the file");
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // tellg gives -1 when the size cannot be found; both that and an oversized file are refused
  // before the buffer is made.
  if (size < 0 || size > kMaxFileBytes)
    throw EInvalidGraphic(prefix + "the file is too large");
  file.seekg(0);
  std::vector<uint8_t> data(static_cast<size_t>(size));
  file.read(reinterpret_cast<char*>(data.data()), size);
  if (!file) throw EInvalidGraphic(prefix + "cannot read the file");
  // Decoding goes into a local image that replaces the content only at the end, so any throw
  // leaves the former picture intact.
  TImage loaded;
  try {
    // The format is chosen by its leading bytes, not by the file name, and each test first checks
    // that enough bytes exist.
    static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data.size() >= 8 && std::memcmp(data.data(), kPng, 8) == 0)
      ReadPng(data, loaded);
    else if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M')
      ReadBmp(data, loaded);
    else if (data.size() >= 2 && data[0] == 'P' && data[1] >= '1' &&
             data[1] <= '6')
      ReadNetpbm(data, loaded);
    else
      throw EInvalidGraphic("not a PNG, BMP, PBM, PGM or PPM picture");
  } catch (const EInvalidGraphic& e) {
    // Each reader's message gets the file name put in front; other exception types pass through
    // unchanged.
    throw EInvalidGraphic(prefix + e.what());
  }
  d_->image = std::move(loaded);
}

int TPicture::Width() const { return d_->image.width; }
int TPicture::Height() const { return d_->image.height; }

uint32_t TPicture::Pixel(int X, int Y) const {
  const TImage& i = d_->image;
  // Any coordinate outside the image, including every one on an empty 0 x 0 picture, reads as
  // white.
  if (X < 0 || Y < 0 || X >= i.width || Y >= i.height) return 0x00FFFFFF;
  return i.pixels[size_t(Y) * size_t(i.width) + size_t(X)];
}

}  // namespace smpp
