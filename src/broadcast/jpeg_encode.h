// JPEG encoding of captured frames with libjpeg(-turbo), straight from 32-bit rows of blue,
// green, red and an unused byte: baseline, the standard quantisation tables scaled to the
// quality, the standard Huffman tables (no optimisation pass), and the chroma subsampling code
// 0 (4:4:4), 1 (4:2:2) or 2 (4:2:0). A libjpeg error is reported as EncodeFailed; it never ends
// the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace broadcast {

struct JpegError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One encoder per thread, reused from frame to frame.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // `stride`: bytes from one row to the next. Throws JpegError.
  std::string encode_bgrx(const std::uint8_t* pixels, int width, int height, std::size_t stride, int quality,
                          int subsampling);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace broadcast
