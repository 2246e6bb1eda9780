// What a JPEG file says about itself, read from its markers the way a decoder finds them
// (written from the JPEG standard, ITU T.81), and the standard's example tables (Annex K) to
// compare with: the coding process of the frame header, each component's sampling factors,
// the quantisation tables in natural order and the Huffman tables.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct JpegComponent {
  int id = 0, h = 0, v = 0, tq = 0;
};

struct HuffmanTable {
  std::array<int, 16> bits{};  // codes of each length 1 .. 16
  std::vector<int> vals;
  bool operator==(const HuffmanTable&) const = default;
};

struct JpegMarkers {
  bool eoi = false;
  std::vector<int> frame_markers;  // SOFn markers seen (0xC0 baseline, 0xC1, 0xC2 …)
  int width = 0, height = 0, precision = 0;
  std::vector<JpegComponent> components;
  std::map<int, std::array<int, 64>> quant;     // table id -> values in natural (row) order
  std::map<int, HuffmanTable> dc, ac;           // table id -> table
  int scans = 0;
};

// Reads the markers up to the end of the image; nothing when the bytes are no JPEG.
std::optional<JpegMarkers> read_jpeg_markers(const std::string& jpeg);

// Annex K.1: the luminance and chrominance quantisation tables, natural order.
const std::array<int, 64>& standard_luma_quant();
const std::array<int, 64>& standard_chroma_quant();
// The standard table scaled to a quality of 1 .. 100 (5000 / q below 50, else 200 - 2q
// percent), each value rounded and kept within 1 .. 255 as a baseline file must.
std::array<int, 64> scaled_quant(const std::array<int, 64>& table, int quality);
// Annex K.3: the four Huffman tables.
const HuffmanTable& standard_dc_luma();
const HuffmanTable& standard_dc_chroma();
const HuffmanTable& standard_ac_luma();
const HuffmanTable& standard_ac_chroma();

// Decoded to 8-bit RGB rows; throws when the bytes cannot be decoded.
struct RgbPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};
RgbPicture decode_jpeg(const std::string& jpeg);

// The mean absolute difference over all channels of two pictures of one size.
double mean_abs_difference(const RgbPicture& a, const RgbPicture& b);

}  // namespace testsupport
