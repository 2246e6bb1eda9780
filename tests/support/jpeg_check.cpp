/*
 * Reads a JPEG's headers without decoding it, supplies reference tables to hold against them, and
 * decodes pictures with TurboJPEG to compare their pixels. The marker reader stores quantisation
 * tables in row order, the same order as the standard tables and scaled_quant, so they can be
 * compared directly. Decoding and picture comparison do not depend on the marker reader; they
 * report failure by throwing, where the reader returns nothing.
 */
#include "support/jpeg_check.h"

#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

// Zig-zag position -> natural (row-major) position (Figure A.6).
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Big-endian, as JPEG stores its numbers: bytes 0x01 0x2C give 300. The casts matter because a
// plain char may be negative from 0x80 up.
int be16(const std::string& s, std::size_t at) {
  return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}
int byte(const std::string& s, std::size_t at) { return static_cast<unsigned char>(s[at]); }

}  // namespace

// Hops from marker to marker by the segment lengths and succeeds only on reaching the end-of-image
// marker; bytes after that are not looked at. A table sent again under the same id replaces the
// earlier one, while frame markers and components add up.
std::optional<JpegMarkers> read_jpeg_markers(const std::string& j) {
  JpegMarkers m;
  if (j.size() < 4 || byte(j, 0) != 0xFF || byte(j, 1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 2 <= j.size()) {
    if (byte(j, i) != 0xFF) return std::nullopt;
    const int marker = byte(j, i + 1);
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, so the second 0xFF is tried as a marker's start: in FF FF D9 the next
      // round sees FF D9.
      ++i;
      continue;
    }
    if (marker == 0xD9) {
      m.eoi = true;
      return m;
    }
    if (i + 4 > j.size()) return std::nullopt;
    const int len = be16(j, i + 2);
    // The length counts its own two bytes but not the marker's. With i = 2 and len = 16, the
    // content starts at 6 and the next marker at 20.
    const std::size_t seg = i + 4, end = i + 2 + len;
    if (len < 2 || end > j.size()) return std::nullopt;
    // Frame headers share this range with three other codes: C4 defines Huffman tables, C8 is
    // reserved and CC sets arithmetic coding conditions.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      m.frame_markers.push_back(marker);
      m.precision = byte(j, seg);
      m.height = be16(j, seg + 1);
      m.width = be16(j, seg + 3);
      const int n = byte(j, seg + 5);
      for (int k = 0; k < n; ++k) {
        const std::size_t c = seg + 6 + 3 * k;
        // One byte holds both sampling factors, horizontal in the high half: 0x21 gives h = 2, v =
        // 1.
        m.components.push_back({byte(j, c), byte(j, c + 1) >> 4, byte(j, c + 1) & 15, byte(j, c + 2)});
      }
    } else if (marker == 0xDB) {
      // One segment may carry several tables, each a byte of precision and id followed by 64
      // values of one or two bytes, hence the step of 65 or 129.
      for (std::size_t p = seg; p < end;) {
        const int pq = byte(j, p) >> 4, tq = byte(j, p) & 15;
        std::array<int, 64> t{};
        // Values arrive in zig-zag order. The third one (k = 2) goes to index 8, the start of the
        // second row.
        for (int k = 0; k < 64; ++k) t[kZigzag[k]] = pq ? be16(j, p + 1 + 2 * k) : byte(j, p + 1 + k);
        m.quant[tq] = t;
        p += 1 + (pq ? 128 : 64);
      }
    } else if (marker == 0xC4) {
      for (std::size_t p = seg; p < end;) {
        const int tc = byte(j, p) >> 4, th = byte(j, p) & 15;
        HuffmanTable t;
        int count = 0;
        // The 16 counts add up to the number of symbols that follow. The standard luminance DC
        // table has 12, so it takes 1 + 16 + 12 = 29 bytes.
        for (int k = 0; k < 16; ++k) count += (t.bits[k] = byte(j, p + 1 + k));
        for (int k = 0; k < count; ++k) t.vals.push_back(byte(j, p + 17 + k));
        (tc ? m.ac : m.dc)[th] = t;
        p += 17 + count;
      }
    } else if (marker == 0xDA) {
      ++m.scans;
      // Entropy-coded data follow: skip to the next marker that is not a stuffed byte or a
      // restart marker.
      std::size_t p = end;
      while (p + 1 < j.size() && !(byte(j, p) == 0xFF && byte(j, p + 1) != 0 &&
                                   !(byte(j, p + 1) >= 0xD0 && byte(j, p + 1) <= 0xD7)))
        ++p;
      // Resumes at the marker found, not at end, which would land in the coded data. If the data
      // run out first, fewer than two bytes remain and the result is nothing.
      i = p;
      continue;
    }
    // Segments that no branch handles, such as comments, are stepped over by their length.
    i = end;
  }
  return std::nullopt;  // no end of image
}

const std::array<int, 64>& standard_luma_quant() {
  static const std::array<int, 64> t = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  return t;
}

const std::array<int, 64>& standard_chroma_quant() {
  static const std::array<int, 64> t = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                        24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  return t;
}

// Quality must not be 0, which would divide by zero. Adding 50 rounds to the nearest: at 75 the
// scale is 50, and 16 becomes 850 / 100 = 8. At 100 the scale is 0 and each value is raised to 1;
// at 10 it is 500, so 99 gives 495 and is cut to 255.
std::array<int, 64> scaled_quant(const std::array<int, 64>& table, int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<int, 64> out{};
  for (int i = 0; i < 64; ++i) {
    int v = (table[i] * scale + 50) / 100;
    out[i] = v < 1 ? 1 : v > 255 ? 255 : v;
  }
  return out;
}

const HuffmanTable& standard_dc_luma() {
  // First the number of codes of each length, then the symbols in code order, laid out as
  // read_jpeg_markers fills them so that == works. The counts add up to 12, one for each symbol.
  static const HuffmanTable t{{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
  return t;
}

const HuffmanTable& standard_dc_chroma() {
  static const HuffmanTable t{{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
  return t;
}

const HuffmanTable& standard_ac_luma() {
  // The counts add up to 162, which must stay the number of symbols listed; the same holds for the
  // chrominance table below.
  static const HuffmanTable t{
      {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
      {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
       0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
       0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
       0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
       0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
       0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
       0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
       0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
       0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
  return t;
}

const HuffmanTable& standard_ac_chroma() {
  static const HuffmanTable t{
      {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
      {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
       0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
       0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
       0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
       0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
       0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
       0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
       0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
       0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
  return t;
}

// The header is read first because it gives the size of the buffer. The decoder handle is a plain
// C handle, so it is destroyed by hand before each later throw.
RgbPicture decode_jpeg(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  if (!tj) throw std::runtime_error("no JPEG decoder");
  RgbPicture out;
  int sub = 0, cs = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj, p, jpeg.size(), &out.width, &out.height, &sub, &cs) != 0) {
    tjDestroy(tj);
    throw std::runtime_error("not a JPEG picture");
  }
  // Widened before multiplying, so that a large picture does not overflow int.
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  // A pitch of 0 means rows without padding, which RgbPicture::at relies on. The accurate
  // transform keeps the decoder's own rounding error small in comparisons.
  const int rc = tjDecompress2(tj, p, jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, TJFLAG_ACCURATEDCT);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("the JPEG picture does not decode");
  return out;
}

// Empty pictures are refused too, which keeps the division from being by zero. For one pixel, (10,
// 20, 30) against (13, 20, 24) gives (3 + 0 + 6) / 3 = 3.
double mean_abs_difference(const RgbPicture& a, const RgbPicture& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size() || a.rgb.empty())
    throw std::invalid_argument("pictures of different sizes");
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(static_cast<int>(a.rgb[i]) - static_cast<int>(b.rgb[i]));
  return sum / static_cast<double>(a.rgb.size());
}

}  // namespace testsupport
