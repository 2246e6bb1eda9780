#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// Writes a zip package holding these parts (a hand-made xlsx workbook).
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& parts);

// A minimal xlsx package around worksheet XML texts: sheet i is named names[i] and stored as
// xl/worksheets/sheet<i+1>.xml; `shared` holds the <si> items, `styles` the styles part (may
// be empty).
void write_simple_xlsx(const std::filesystem::path& path, const std::vector<std::string>& names,
                       const std::vector<std::string>& sheet_xml, const std::string& shared_items = "",
                       const std::string& styles = "", bool date1904 = false);

// The workbook as openpyxl (Debian's python3-openpyxl under /usr/bin/python3) sees it:
// [{"name": sheet, "rows": [[[data_type, value-or-null], ...], ...]}, ...], values as text.
nlohmann::json openpyxl_dump(const std::filesystem::path& xlsx);

// Every part of a zip package (an xlsx workbook) by name, with its bytes.
std::map<std::string, std::string> parts_of(const std::filesystem::path& package);

// Text bytes in a legacy encoding ("GBK"), converted from UTF-8 with iconv.
std::string encode_as(const std::string& utf8, const char* encoding);

}  // namespace testsupport
