// Excel 97-2003 workbooks (.xls): the BIFF8 record stream inside a compound file, read by a
// record pass of our own into the layer's workbooks.
//
// What a roster needs is read: sheet names, shared and inline texts, numbers (dates by their
// number format), booleans, errors and the stored result of every formula cell. A formula
// whose stored result cannot be used (a text result the file does not hold, or a number stored
// for a formula that can only give text) comes back as an empty cell listed in its sheet's
// `unreadable_cells`. Workbooks of Excel 95 and earlier, and encrypted ones, are refused with a
// message saying so; a damaged file is refused with a message saying what is wrong with it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/workbook.h"

namespace sheets::xls {

// Reads the workbook held in `bytes` (a compound file, or a bare BIFF8 record stream). Only the
// sheets `wanted(index, name)` accepts are read; the others come back with their name and no
// rows. Throws SheetError ("XlsError").
Workbook parse(std::string_view bytes, const std::function<bool(std::size_t, const std::string&)>& wanted);

// The worksheet names in workbook order. Throws SheetError ("XlsError").
std::vector<std::string> sheet_names(std::string_view bytes);

}  // namespace sheets::xls
