// A picture of any format the platform's image readers know.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace smpp {

class EInvalidGraphic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TPicture {
 public:
  TPicture();  // empty: 0 x 0
  ~TPicture();
  TPicture(const TPicture&) = delete;
  TPicture& operator=(const TPicture&) = delete;

  void Assign(const TPicture& Source);
  // Replaces the content with the file's image; a file that is not a
  // picture raises EInvalidGraphic and leaves the former content.
  void LoadFromFile(const std::string& FileName);

  int Width() const;
  int Height() const;
  // Colour of a pixel as 0x00BBGGRR, alpha ignored: black is exactly 0.
  // Outside the image: white.
  uint32_t Pixel(int X, int Y) const;

 private:
  class Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace smpp
