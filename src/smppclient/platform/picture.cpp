#include "smppclient/platform/picture.h"

#include <QImage>
#include <QImageReader>

namespace smpp {

class TPicture::Impl {
 public:
  QImage image;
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
  QImageReader reader(QString::fromStdString(FileName));
  QImage loaded = reader.read();
  if (loaded.isNull())
    throw EInvalidGraphic("Cannot load picture " + FileName + ": " +
                          reader.errorString().toStdString());
  d_->image = std::move(loaded);
}

int TPicture::Width() const { return d_->image.width(); }
int TPicture::Height() const { return d_->image.height(); }

uint32_t TPicture::Pixel(int X, int Y) const {
  if (!d_->image.valid(X, Y)) return 0x00FFFFFF;
  const QRgb c = d_->image.pixel(X, Y);
  return uint32_t(qRed(c)) | uint32_t(qGreen(c)) << 8 |
         uint32_t(qBlue(c)) << 16;
}

}  // namespace smpp
