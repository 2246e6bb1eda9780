// Pixels in and out of Tk photo images (UI thread only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tk {

class Interp;

struct RgbaPixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows without gaps, 4 bytes a pixel
};

// The pixels of the photo image `photo`. Throws TclError when there is no such image.
RgbaPixels photo_pixels(Interp& tcl, const std::string& photo);
// Writes width x height pixels of `bands` bytes each (3: RGB, opaque; 4: RGBA), rows without
// gaps, into the photo image `photo` from its top left corner. Throws TclError.
void put_photo_pixels(Interp& tcl, const std::string& photo, const std::uint8_t* pixels, int width, int height,
                      int bands);
// A new photo image holding `pixels` (alpha included); its name. Throws TclError.
std::string new_rgba_photo(Interp& tcl, const RgbaPixels& pixels);

}  // namespace tk
