// libFuzzer target for the reading of what a student machine sends with its homework: the
// upload header in pieces, the item headers and their relative paths. The first byte chooses
// how the rest is cut; an object header read piece by piece must equal the header read at once,
// and no accepted path may leave its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "homework/upload_wire.h"

using homework::UploadHeaderReader;

namespace {

UploadHeaderReader read(std::string_view data, std::size_t step) {
  UploadHeaderReader r;
  for (std::size_t i = 0; i < data.size() && r.state() == UploadHeaderReader::State::NeedMore; i += step)
    r.feed(data.substr(i, step));
  r.finish();
  if (r.text().size() > homework::kMaxHeaderBytes) std::abort();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 29;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const UploadHeaderReader whole = read(input, input.size() + 1);
  const UploadHeaderReader pieces = read(input, step);
  if (whole.state() == UploadHeaderReader::State::NeedMore || pieces.state() == UploadHeaderReader::State::NeedMore)
    std::abort();
  // A header object is complete at its closing brace, however the bytes came.
  if (whole.state() == UploadHeaderReader::State::Done && whole.json().is_object()) {
    if (pieces.state() != UploadHeaderReader::State::Done || pieces.json() != whole.json()) std::abort();
  }
  // Every line as an item header: a path that is accepted stays below its folder.
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const auto h = homework::parse_item_header(input.substr(start, end - start));
    if (h.size && (*h.size < 0 || *h.size > homework::kMaxUploadSize)) std::abort();
    if (auto parts = homework::safe_relative_path(h.path)) {
      for (const auto& p : *parts)
        if (p.empty() || p == "." || p == ".." || p.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
          std::abort();
    }
    start = end + 1;
  }
  return 0;
}
