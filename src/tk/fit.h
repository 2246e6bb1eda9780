// Windows laid out at fixed pixel positions, made to hold their texts in the fonts Tk really
// uses, and kept on the screen.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tk {

class Interp;

struct Extent {
  int width = 0, height = 0;
};

// The least size at which a label, button, check or radio button (classic or themed) shows its
// whole text: the text as Tk lays it out in the widget's own font (its lines, wrapped where the
// widget wraps), plus what the widget draws around the text apart from its padding: twice the
// border and the highlight ring, and a check or radio button's indicator (a themed widget: what
// its theme draws with no padding). Nothing for a widget that shows no text.
std::optional<Extent> text_need(Interp& tcl, const std::string& widget);

// Whether the widget's text is whole at `width` x `height` (true for a widget without text).
bool text_fits(Interp& tcl, const std::string& widget, int width, int height);

// Makes room for every text among the widgets that `place` manages below `container` (a
// toplevel, frame, labelframe or notebook page; `width` x `height` is its size as planned).
// The positions and sizes placed stand wherever the texts fit in them (by `text_need`). A text
// widget whose text does not fit grows to its natural size (or to what the text needs, when
// more); the widgets placed after it on its row that it would now meet move right by as much
// as its right edge moved, and so on down the row, and what it would now run into below moves
// down by its growth. A widget placed wholly over another (a close button on a banner) keeps
// its place on it; one placed partly over another (a plan a pixel off) starts clear of it. A
// frame or notebook page is fitted first and grows to hold its own widgets. Returns the size
// the container needs (never smaller than planned). Call it once the widgets exist, after
// `update idletasks`.
Extent fit_placed(Interp& tcl, const std::string& container, int width, int height);

// `width` x `height`, or more where the widget's text does not fit in it (a widget placed on
// its own, after the window was fitted).
Extent at_least_text(Interp& tcl, const std::string& widget, int width, int height);

// Whether a value in a list has a fixed form that is shown whole: a date, a time, a size, an
// address, a number (digits with ". : - /" and single spaces between them, a size's unit after
// them; an IPv6 address).
bool fixed_form(const std::string& value);

// The width the column `column` of tree view `tree` needs to show its heading whole (where the
// headings show) and each of its fixed-form values whole (names and other free texts may be
// cut), in the tree view's own fonts: its style's for the rows, its headings' for the heading.
int column_need(Interp& tcl, const std::string& tree, const std::string& column);

// The columns tree view `tree` shows, in their order ("#0" first where the tree column shows).
std::vector<std::string> shown_columns(Interp& tcl, const std::string& tree);

// Makes every column of `tree` that shows (the tree column too, where it shows) as wide as its
// texts: at least what it needs (`column_need`); with `most`, as wide as its widest value but
// never wider than `most` for free texts (a column of short values gets narrow). Without
// `most`, a column that is wide enough keeps its width.
void fit_columns(Interp& tcl, const std::string& tree, std::optional<int> most = std::nullopt);

// A widget's place values as they were before a change.
struct PlacedBefore {
  std::string path;
  int x = 0, y = 0, width = 0, height = 0;
  bool sized_w = false, sized_h = false;
};

// Makes what `container` shows (the widgets `place` manages in it at pixel offsets) up to `by`
// pixels lower by letting its lists give way: a list box, tree view or text placed at a fixed
// height keeps at least three rows; a frame placed at a fixed height that holds one, packed or
// gridded, keeps the height its content asks for; a frame of placed widgets gives what its own
// lists give, and a notebook what each of its pages gives. A label whose text stands at its top
// gives the empty room below its text. Where a list gives way, what lies below it moves up as
// much, across the container (what sits beside it must give way too, or it gives nothing);
// buttons and other texts keep their sizes. The one with the most to spare gives first, until
// it has no more to spare than the next; then they give in turn. Returns how many pixels it
// gave; `before` receives the place values of each widget it changed (the first time it
// changes it).
int give_way(Interp& tcl, const std::string& container, int by, std::vector<PlacedBefore>& before);

// Places the widgets of `before` as they were (those that `place` still manages).
void put_back(Interp& tcl, const std::vector<PlacedBefore>& before);

}  // namespace tk
