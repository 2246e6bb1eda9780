// Windows laid out at fixed pixel positions, made to hold their texts in the fonts Tk really
// uses, and kept on the screen.
#pragma once

#include <string>

namespace tk {

class Interp;

struct Extent {
  int width = 0, height = 0;
};

// Makes room for every text among the widgets that `place` manages below `container` (a
// toplevel, frame, labelframe or notebook page; `width` x `height` is its size as planned).
// The positions and sizes placed are minimums: a label, button, check or radio button narrower
// than its text (measured in its own font) grows to it, and what follows it on its row (the
// widgets to its right that share most of its height) moves right as far as needed, keeping the
// old gap up to a few pixels; a frame or notebook page is fitted first and grows to hold its
// own widgets. Widgets keep their order. Returns the size the container needs (never smaller
// than planned). Call it once the widgets exist, after `update idletasks`.
Extent fit_placed(Interp& tcl, const std::string& container, int width, int height);

// `width` x `height`, or more where the widget's text needs it (a widget placed on its own,
// after the window was fitted).
Extent at_least_text(Interp& tcl, const std::string& widget, int width, int height);

}  // namespace tk
