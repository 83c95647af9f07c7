/*
 * Checks that TPicture loads pictures from files into pixel values of the form 0x00BBGGRR, with
 * black exactly zero. The inputs are PNG and BMP files that Qt writes, BMP and Netpbm files built
 * byte by byte, and files that are cut short or ask for absurd sizes. The fixture puts every file
 * in a temporary directory and passes its path to LoadFromFile. Bmp builds a file header, a DIB
 * header, a palette and padded rows, and Le writes each field little-endian. A failed load must
 * throw EInvalidGraphic and keep the width and height the picture had before.
 */
#include "smppclient/platform/picture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <cstdint>
#include <vector>

namespace smpp {
namespace {

// Every file a test writes goes into this QTemporaryDir, which is removed with the fixture, so
// names such as "p" can be reused between tests.
class PictureTest : public ::testing::Test {
 protected:
  // Qt picks the format from the name's extension; a failed save is reported as a test failure,
  // not thrown, and the path is still returned.
  std::string Save(const QImage& image, const char* name) {
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path));
    return path.toStdString();
  }
  // The bytes go to disk unchanged, so malformed or hand-built files can be loaded; the name need
  // carry no extension.
  std::string Write(const std::vector<uint8_t>& bytes, const char* name) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<qsizetype>(bytes.size()));
    return path.toStdString();
  }
  QTemporaryDir dir;
};

// Appends the low `bytes` bytes of v, least significant first: Le(out, 0x1234, 2) appends 0x34
// then 0x12.
void Le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// A BMP written by hand: `rows` are the pixel rows as stored (bottom-up
// unless the height is negative), each padded here to 4 bytes.
std::vector<uint8_t> Bmp(uint32_t header, int bpp, int32_t width,
                         int32_t height, uint32_t compression,
                         const std::vector<uint32_t>& palette,  // 0xRRGGBB
                         const std::vector<uint32_t>& masks,
                         const std::vector<std::vector<uint8_t>>& rows) {
  // A 12-byte header is the OS/2 layout, with 16-bit width and height and no compression field;
  // any other size starts as the 40-byte info layout.
  std::vector<uint8_t> dib;
  Le(dib, header, 4);
  if (header == 12) {
    Le(dib, uint32_t(width), 2), Le(dib, uint32_t(height), 2);
    Le(dib, 1, 2), Le(dib, uint32_t(bpp), 2);
  } else {
    Le(dib, uint32_t(width), 4), Le(dib, uint32_t(height), 4);
    Le(dib, 1, 2), Le(dib, uint32_t(bpp), 2), Le(dib, compression, 4);
    // Image size 0, 2835 pixels per metre both ways, then the palette count and 0 important
    // colours.
    Le(dib, 0, 4), Le(dib, 2835, 4), Le(dib, 2835, 4);
    Le(dib, uint32_t(palette.size()), 4), Le(dib, 0, 4);
    for (uint32_t m : masks) Le(dib, m, 4);
    // With a 40-byte header the masks follow the header, so the size grows by 4 bytes per mask (52
    // for three masks); a larger header such as 124 holds the masks inside and is zero-filled to
    // its stated size.
    dib.resize(header + (header == 40 ? masks.size() * 4 : 0), 0);
  }
  // Le writes 0xRRGGBB as BB GG RR, the BMP colour order: 3 bytes per entry in the OS/2 layout,
  // and 4 with a zero last byte otherwise.
  for (uint32_t c : palette) Le(dib, c, header == 12 ? 3 : 4);
  std::vector<uint8_t> px;
  for (auto row : rows) {
    // Each row is padded to a multiple of 4 bytes: the 1-byte row {0xC0} becomes 4 bytes, and a
    // 6-byte 24-bit row becomes 8.
    row.resize((row.size() + 3) / 4 * 4, 0);
    px.insert(px.end(), row.begin(), row.end());
  }
  std::vector<uint8_t> out{'B', 'M'};
  // The total is the 14-byte file header plus the DIB and the pixels; the pixel offset written
  // next is 14 plus the DIB size, so the pixels start right after the palette.
  Le(out, uint32_t(14 + dib.size() + px.size()), 4);
  Le(out, 0, 4);
  Le(out, uint32_t(14 + dib.size()), 4);
  out.insert(out.end(), dib.begin(), dib.end());
  out.insert(out.end(), px.begin(), px.end());
  return out;
}

// Drops only the literal's final NUL; N counts embedded zeros too, so the "\0\0" in the raw PGM
// sample stays part of the file.
template <size_t N>
std::vector<uint8_t> Text(const char (&s)[N]) {
  return std::vector<uint8_t>(s, s + N - 1);
}

TEST_F(PictureTest, StartsEmpty) {
  TPicture p;
  EXPECT_EQ(p.Width(), 0);
  EXPECT_EQ(p.Height(), 0);
}

TEST_F(PictureTest, ReadsPixelsAsColourValuesWithBlackExactlyZero) {
  QImage image(3, 2, QImage::Format_ARGB32);
  image.fill(Qt::white);
  image.setPixel(0, 0, qRgb(0, 0, 0));
  image.setPixel(1, 0, qRgb(0x40, 0x40, 0x40));  // dark grey
  image.setPixel(2, 0, qRgb(0x11, 0x22, 0x33));
  image.setPixel(0, 1, qRgba(0, 0, 0, 0));  // alpha does not count
  // Both files come from the same image, so the PNG and BMP readers must give identical values,
  // including qRgb(0x11, 0x22, 0x33) read back as 0x332211.
  for (const char* name : {"p.png", "p.bmp"}) {
    SCOPED_TRACE(name);
    TPicture p;
    p.LoadFromFile(Save(image, name));
    EXPECT_EQ(p.Width(), 3);
    EXPECT_EQ(p.Height(), 2);
    EXPECT_EQ(p.Pixel(0, 0), 0u);
    EXPECT_EQ(p.Pixel(1, 0), 0x404040u);
    EXPECT_EQ(p.Pixel(2, 0), 0x332211u);  // 0x00BBGGRR
    EXPECT_EQ(p.Pixel(1, 1), 0xFFFFFFu);
  }
}

// In a 16-wide 1-bit picture, index 0 is black and index 1 white; only (3, 1) is black, and its
// neighbour (4, 1) must stay white.
TEST_F(PictureTest, MonochromeBitmapLoads) {
  QImage mono(16, 2, QImage::Format_Mono);
  mono.fill(1);
  mono.setColor(0, qRgb(0, 0, 0));
  mono.setColor(1, qRgb(255, 255, 255));
  mono.setPixel(3, 1, 0);
  TPicture p;
  p.LoadFromFile(Save(mono, "mono.bmp"));
  EXPECT_EQ(p.Pixel(3, 1), 0u);
  EXPECT_EQ(p.Pixel(4, 1), 0xFFFFFFu);
}

// The picture first holds a good 4x5 image; neither the non-picture file nor the missing path may
// change that.
TEST_F(PictureTest, FileThatIsNoPictureRaisesAndKeepsContent) {
  TPicture p;
  p.LoadFromFile(Save(QImage(4, 5, QImage::Format_RGB32), "ok.png"));
  QFile bad(dir.filePath("bad.png"));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("not a picture");
  bad.close();
  EXPECT_THROW(p.LoadFromFile(bad.fileName().toStdString()), EInvalidGraphic);
  EXPECT_THROW(p.LoadFromFile(dir.filePath("missing.bmp").toStdString()),
               EInvalidGraphic);
  EXPECT_EQ(p.Width(), 4);
  EXPECT_EQ(p.Height(), 5);
}

// After a is reloaded as 2x2, b still reports width 7.
TEST_F(PictureTest, AssignCopiesTheImage) {
  TPicture a, b;
  a.LoadFromFile(Save(QImage(7, 3, QImage::Format_RGB32), "a.png"));
  b.Assign(a);
  EXPECT_EQ(b.Width(), 7);
  a.LoadFromFile(Save(QImage(2, 2, QImage::Format_RGB32), "b.png"));
  EXPECT_EQ(b.Width(), 7);  // a copy, not a share
}

// Every layout the readers know, each a 2 x 2 picture: black top left, and
// top right in a colour the layout can hold.
TEST_F(PictureTest, ReadsEachBmpAndNetpbmLayout) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t top_right;  // 0x00BBGGRR
  };
  const std::vector<uint32_t> bw{0x000000, 0xFFFFFF};
  // One layout traced: in "4-bit" the first row given is the bottom one, 0x22, both pixels index
  // 2, white; the top row 0x01 gives index 0, black, then index 1, 0x112233, read as 0x332211. In
  // "16-bit" the top right pixel is stored as bytes 00 F8, the 5-6-5 value 0xF800, pure red,
  // 0x0000FF.
  const Row rows[] = {
      // Bottom row white, top row black then white.
      {"1-bit", Bmp(40, 1, 2, 2, 0, bw, {}, {{0xC0}, {0x40}}), 0xFFFFFF},
      {"1-bit, OS/2 header", Bmp(12, 1, 2, 2, 0, bw, {}, {{0xC0}, {0x40}}),
       0xFFFFFF},
      {"4-bit",
       Bmp(40, 4, 2, 2, 0, {0, 0x112233, 0xFFFFFF}, {}, {{0x22}, {0x01}}),
       0x332211},
      {"8-bit, top-down",
       Bmp(40, 8, 2, -2, 0, {0, 0x112233, 0xFFFFFF}, {}, {{0, 1}, {2, 2}}),
       0x332211},
      {"24-bit",
       Bmp(40, 24, 2, 2, 0, {}, {},
           {{255, 255, 255, 255, 255, 255}, {0, 0, 0, 0x33, 0x22, 0x11}}),
       0x332211},
      {"32-bit",
       Bmp(40, 32, 2, 2, 0, {}, {},
           {{255, 255, 255, 0, 255, 255, 255, 0},
            {0, 0, 0, 0xFF, 0x33, 0x22, 0x11, 0xFF}}),
       0x332211},
      // 5-6-5: pure red top right.
      {"16-bit bit fields, 40-byte header",
       Bmp(40, 16, 2, 2, 3, {}, {0xF800, 0x07E0, 0x001F},
           {{0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0x00, 0xF8}}),
       0x0000FF},
      {"32-bit bit fields, V5 header",
       Bmp(124, 32, 2, 2, 3, {}, {0xFF, 0xFF00, 0xFF0000},
           {{255, 255, 255, 0, 255, 255, 255, 0},
            {0, 0, 0, 0, 0x11, 0x22, 0x33, 0}}),
       0x332211},
      {"plain PBM, digits run together", Text("P1\n# c\n2 2\n10\n0 0\n"),
       0xFFFFFF},
      {"raw PBM", Text("P4 2 2\n\x80\x00"), 0xFFFFFF},
      {"plain PPM", Text("P3 2 2 255\n0 0 0 17 34 51\n255 255 255 9 9 9\n"),
       0x332211},
      {"raw PGM, 16-bit", Text("P5 2 2 65535\n\0\0\xFF\xFF\xFF\xFF\xFF\xFF"),
       0xFFFFFF},
  };
  // Every sample is written to the extension-less file "p", so each reader has to recognise its
  // format from the bytes themselves.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TPicture p;
    ASSERT_NO_THROW(p.LoadFromFile(Write(row.bytes, "p")));
    EXPECT_EQ(p.Width(), 2);
    EXPECT_EQ(p.Height(), 2);
    EXPECT_EQ(p.Pixel(0, 0), 0u);
    EXPECT_EQ(p.Pixel(1, 0), row.top_right);
    EXPECT_EQ(p.Pixel(0, 1), 0xFFFFFFu);
  }
}

// PNG as Qt writes it in each of its pixel formats.
TEST_F(PictureTest, ReadsPngOfEveryDepth) {
  // A white 5x3 picture with one black pixel keeps exact black and white through every conversion,
  // including Mono and Indexed8, so the same two values are expected at every depth.
  for (QImage::Format format :
       {QImage::Format_Mono, QImage::Format_Indexed8, QImage::Format_Grayscale8,
        QImage::Format_Grayscale16, QImage::Format_RGB32, QImage::Format_ARGB32,
        QImage::Format_RGBA64}) {
    SCOPED_TRACE(format);
    QImage rgb(5, 3, QImage::Format_RGB32);
    rgb.fill(Qt::white);
    rgb.setPixel(4, 2, qRgb(0, 0, 0));
    TPicture p;
    p.LoadFromFile(Save(rgb.convertToFormat(format), "d.png"));
    EXPECT_EQ(p.Width(), 5);
    EXPECT_EQ(p.Height(), 3);
    EXPECT_EQ(p.Pixel(4, 2), 0u);
    EXPECT_EQ(p.Pixel(3, 2), 0xFFFFFFu);
  }
}

// Every cut of a good file's pixels, and headers that ask for too much, fail
// with EInvalidGraphic and leave the picture as it was.
TEST_F(PictureTest, TruncatedAndOversizedFilesAreRefused) {
  // Three good 9x4 black files, in PNG, BMP and PPM, which Qt writes; their bytes are read back to
  // be cut below.
  QImage image(9, 4, QImage::Format_RGB32);
  image.fill(Qt::black);
  std::vector<std::vector<uint8_t>> goods;
  for (const char* name : {"g.png", "g.bmp", "g.ppm"}) {
    QFile f(QString::fromStdString(Save(image, name)));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray all = f.readAll();
    goods.emplace_back(all.begin(), all.end());
  }
  TPicture p;
  p.LoadFromFile(Save(QImage(3, 1, QImage::Format_RGB32), "keep.png"));
  for (const auto& good : goods) {
    // Keeps the loop below to fewer than 2000 loads per format.
    ASSERT_LT(good.size(), 2000u);
    // A PNG whose pixels are whole reads without its IEND chunk.
    const size_t end = good.size() - (good[0] == 0x89 ? 12 : 0);
    // Every prefix, from the empty file up to the last cut, must throw.
    for (size_t n = 0; n < end; ++n) {
      const std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
      EXPECT_THROW(p.LoadFromFile(Write(cut, "cut")), EInvalidGraphic) << n;
    }
  }
  // In order: a 100000x100000 header with no pixels, a height of INT32_MIN, a negative width, 2
  // bits per pixel, RLE8 compression, a 99999x99999 PPM header with no pixels, and a PGM whose
  // maximum value is 0.
  const std::vector<uint8_t> huge[] = {
      Bmp(40, 24, 100000, 100000, 0, {}, {}, {}),
      Bmp(40, 24, 1, -2147483647 - 1, 0, {}, {}, {}),
      Bmp(40, 24, -5, 2, 0, {}, {}, {{0}, {0}}),
      Bmp(40, 2, 2, 2, 0, {}, {}, {{0}, {0}}),
      Bmp(40, 8, 2, 2, 1, {0}, {}, {{0}, {0}}),  // RLE8
      Text("P6 99999 99999 255\n"),
      Text("P2 1 1 0\n0"),
  };
  for (const auto& bytes : huge)
    EXPECT_THROW(p.LoadFromFile(Write(bytes, "huge")), EInvalidGraphic);
  // The 3x1 picture loaded before all the refused files is still in place.
  EXPECT_EQ(p.Width(), 3);
  EXPECT_EQ(p.Height(), 1);
}

}  // namespace
}  // namespace smpp
