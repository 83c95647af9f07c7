#include "smppclient/platform/picture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

namespace smpp {
namespace {

class PictureTest : public ::testing::Test {
 protected:
  std::string Save(const QImage& image, const char* name) {
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path));
    return path.toStdString();
  }
  QTemporaryDir dir;
};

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

TEST_F(PictureTest, AssignCopiesTheImage) {
  TPicture a, b;
  a.LoadFromFile(Save(QImage(7, 3, QImage::Format_RGB32), "a.png"));
  b.Assign(a);
  EXPECT_EQ(b.Width(), 7);
  a.LoadFromFile(Save(QImage(2, 2, QImage::Format_RGB32), "b.png"));
  EXPECT_EQ(b.Width(), 7);  // a copy, not a share
}

}  // namespace
}  // namespace smpp
