// libFuzzer target for the screenshot frame reader and the JPEG decoding behind it. The first
// byte chooses how the stream is cut into reads, which frame limit applies and what size the
// frames were asked for and are shown at; the rest is what a student machine sends. Frames
// read piece by piece must be exactly the frames a plain walk over the whole stream finds, no
// read may run past a refused header or ask for more than the announced length, and a payload
// that decodes must be a sane picture: within the limits of the request, scaled down no
// further than the box it is shown in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/shot_frame.h"
#include "monitor/shot_image.h"

namespace {

struct Walk {
  std::vector<std::string> frames;
  std::size_t consumed = 0;  // how far a reader may get
};

// The frames of the whole stream, the simple way.
Walk walk(std::string_view s, std::int64_t max_frame) {
  Walk w;
  std::size_t pos = 0;
  while (true) {
    if (s.size() - pos < 8) {
      w.consumed = s.size();
      return w;
    }
    std::uint32_t n = 0;
    const bool ok = s.substr(pos, 4) == "SHSH";
    for (std::size_t i = 4; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(s[pos + i]);
    if (!ok || n == 0 || n > max_frame) {
      w.consumed = pos + 8;
      return w;
    }
    if (s.size() - pos - 8 < n) {
      w.consumed = s.size();
      return w;
    }
    w.frames.emplace_back(s.substr(pos + 8, n));
    pos += 8 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 37;
  const std::int64_t max_frame = (data[0] & 0x80) ? 8388608 : 512;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t pos = 0, largest_ask = 0;
  monitor::ReadSome read = [&](char* buf, std::size_t max) -> std::size_t {
    if (max == 0) std::abort();  // a read must always want something
    largest_ask = std::max(largest_ask, max);
    const std::size_t n = std::min({max, step, input.size() - pos});
    std::copy_n(input.data() + pos, n, buf);
    pos += n;
    return n;
  };
  std::vector<std::string> frames;
  while (auto f = monitor::read_frame(read, "SHSH", max_frame)) {
    if (f->empty() || static_cast<std::int64_t>(f->size()) > max_frame) std::abort();
    frames.push_back(std::move(*f));
  }
  const Walk expected = walk(input, max_frame);
  if (frames != expected.frames || pos != expected.consumed) std::abort();
  if (largest_ask > std::max<std::size_t>(8, static_cast<std::size_t>(max_frame))) std::abort();

  const int requested = 16 << ((data[0] >> 4) & 3);  // 16 .. 128
  const int cover_w = requested / (1 + data[0] % 3), cover_h = (data[0] & 0x40) ? requested / 2 : 0;
  const monitor::DecodeLimits limits = monitor::shot_decode_limits(requested, cover_w, cover_h);
  for (const auto& f : frames) {
    for (const auto* l : {&limits, static_cast<const monitor::DecodeLimits*>(nullptr)}) {
      auto img = l ? monitor::decode_jpeg(f, *l) : monitor::decode_jpeg(f);
      if (!img) continue;
      const auto size = monitor::jpeg_size(f);
      if (!size || img->width <= 0 || img->height <= 0 || img->width > size->first || img->height > size->second ||
          img->width > monitor::kMaxImageSide || img->height > monitor::kMaxImageSide ||
          static_cast<std::int64_t>(img->width) * img->height > monitor::kMaxImagePixels ||
          img->pixels.size() != static_cast<std::size_t>(img->width) * img->height * 3)
        std::abort();
      if (!l) continue;
      if (size->first > l->max_width || size->second > l->max_height) std::abort();
      // Smaller than the picture only where that still covers the box.
      const bool full = img->width == size->first && img->height == size->second;
      const bool covers = (l->cover_width > 0 && img->width >= l->cover_width) ||
                          (l->cover_height > 0 && img->height >= l->cover_height);
      if (!full && !covers) std::abort();
    }
  }
  return 0;
}
