// The ball's picture: its icon made into a square of the ball's size, and what of that square
// the ball shows (the rest of the window is cut away, so that the desktop shows through).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace broadcast {

// An icon of w x h 8-bit RGBA pixels (rows `stride` bytes apart, 0: no gap) resized to
// size x size with the Lanczos filter (on premultiplied colour, so that the clear pixels' own
// colour does not run into the edge) and laid onto a square of (0, 255, 0, 0). The icon's alpha
// mixes the square's alpha as pasting the icon with itself as the mask does; a pixel whose mixed
// alpha is 0 stays the square's. Every other pixel is shown whole, so it takes the icon's own
// colour at full opacity: X cuts a window by the pixel, and a partly clear pixel mixed with the
// square would show the square's green at the ball's edge. RGBA rows without gaps. Throws
// std::runtime_error on a picture it cannot scale.
std::vector<std::uint8_t> compose_ball_picture(const std::uint8_t* rgba, int w, int h, std::size_t stride, int size);

// 1 for every pixel of w x h RGBA rows without gaps whose alpha is not 0, else 0.
std::vector<std::uint8_t> opaque_pixels(const std::vector<std::uint8_t>& rgba, int w, int h);

}  // namespace broadcast
