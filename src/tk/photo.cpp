/*
 * Copies pixels between Tk photo images, looked up by name, and byte arrays whose rows have no
 * gaps. Reading gathers bytes from the block in which Tk describes its own storage; writing
 * describes the caller's array as such a block. A new photo is created empty, then filled through
 * the same writing path.
 */
#include "tk/photo.h"

#include <tk.h>

#include "tk/tk.h"

namespace tk {

RgbaPixels photo_pixels(Interp& tcl, const std::string& photo) {
  Tk_PhotoHandle handle = Tk_FindPhoto(tcl.raw(), photo.c_str());
  if (!handle) throw TclError("image \"" + photo + "\" doesn't exist");
  Tk_PhotoImageBlock block{};
  Tk_PhotoGetImage(handle, &block);
  RgbaPixels out;
  // An image without pixels gives an empty result, not an error; new_rgba_photo refuses such a
  // result.
  if (block.width <= 0 || block.height <= 0 || block.pixelSize < 4) return out;
  out.width = block.width;
  out.height = block.height;
  out.rgba.resize(static_cast<std::size_t>(block.width) * block.height * 4);
  // Tk orders a pixel's bands its own way: the block says where each one lies.
  for (int y = 0; y < block.height; ++y)
    for (int x = 0; x < block.width; ++x) {
      const unsigned char* p = block.pixelPtr + y * block.pitch + x * block.pixelSize;
      // In a picture 10 wide, pixel x=3, y=2 lands at byte (2 * 10 + 3) * 4 = 92.
      std::uint8_t* q = out.rgba.data() + (static_cast<std::size_t>(y) * block.width + x) * 4;
      for (int c = 0; c < 4; ++c) q[c] = p[block.offset[c]];
    }
  return out;
}

void put_photo_pixels(Interp& tcl, const std::string& photo, const std::uint8_t* pixels, int width, int height,
                      int bands) {
  Tk_PhotoHandle handle = Tk_FindPhoto(tcl.raw(), photo.c_str());
  if (!handle) throw TclError("image \"" + photo + "\" doesn't exist");
  Tk_PhotoImageBlock block{};
  block.pixelPtr = const_cast<unsigned char*>(pixels);
  block.width = width;
  block.height = height;
  block.pitch = width * bands;
  block.pixelSize = bands;
  // Without an alpha band, an alpha offset past the pixel makes every pixel opaque.
  block.offset[0] = 0, block.offset[1] = 1, block.offset[2] = 2, block.offset[3] = 3;
  // SET replaces what the photo held, alpha included, instead of blending over it.
  if (Tk_PhotoPutBlock(tcl.raw(), handle, &block, 0, 0, width, height, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw TclError(Tcl_GetStringResult(tcl.raw()));
}

std::string new_rgba_photo(Interp& tcl, const RgbaPixels& pixels) {
  // The byte count must match exactly, as the copy trusts the size: 2 x 3 needs 24 bytes.
  if (pixels.width <= 0 || pixels.height <= 0 ||
      pixels.rgba.size() != static_cast<std::size_t>(pixels.width) * pixels.height * 4)
    throw TclError("no picture to show");
  std::string name = tcl("image", "create", "photo", "-width", pixels.width, "-height", pixels.height);
  try {
    put_photo_pixels(tcl, name, pixels.rgba.data(), pixels.width, pixels.height, 4);
  } catch (...) {
    // try_call keeps a failed delete from replacing the error being rethrown.
    tcl.try_call({"image", "delete", name});
    throw;
  }
  return name;
}

}  // namespace tk
