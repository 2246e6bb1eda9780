/*
 * Makes workbooks for tests and reads them back by independent means. write_simple_xlsx assembles
 * the XML parts of a package as strings and hands them to write_zip, which stores them with
 * libzip. For checking, openpyxl_dump lets a Python process read a workbook, and parts_of returns
 * the raw parts through the project's own package reader. encode_as stands apart and only converts
 * text.
 */
#include "support/sheets_support.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <zip.h>

#include <stdexcept>

#include "sheets/xlsx_package.h"
#include "support/subprocess.h"

namespace testsupport {

// Replaces an archive already at the path, because of ZIP_TRUNCATE. Problems with opening, adding
// or closing are thrown as runtime_error.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (auto& [name, data] : parts) {
    // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees it
    // and reads it only in zip_close. The parts must therefore stay alive and unchanged until
    // then, which the reference parameter ensures here.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_file_add failed");
  }
  // The archive is written to disk at this point, so write errors such as a full disk show up here
  // and not while parts are added.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// Three texts grow side by side: the content types, the workbook and its relationships. A part has
// to be declared consistently in them to be found by a reader. Names and XML fragments are
// inserted as they are, so special characters in them must already be escaped, and sheet_xml needs
// at least as many entries as names.
void write_simple_xlsx(const std::filesystem::path& path, const std::vector<std::string>& names,
                       const std::vector<std::string>& sheet_xml, const std::string& shared_items,
                       const std::string& styles, bool date1904) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string ct = R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
  std::string wb = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook " + ns + ">";
  // Switches the workbook to the 1904 date system, in which the same serial number means a later
  // day than in the default 1900 system.
  if (date1904) wb += "<workbookPr date1904=\"1\"/>";
  wb += "<sheets>";
  std::string rels = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  std::vector<std::pair<std::string, std::string>> parts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Sheet numbers start at 1 and tie the entries together: for i = 0 the sheet has sheetId 1 and
    // r:id rId1, and that relationship points to worksheets/sheet1.xml.
    std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + names[i] + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    ct += "<Override PartName=\"/xl/worksheets/sheet" + n +
          ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet " + ns + "><sheetData>" + sheet_xml[i] +
                           "</sheetData></worksheet>");
  }
  wb += "</sheets></workbook>";
  // Without shared items the part, its relationship and its content type are all left out, so
  // nothing refers to a missing part. The ids rIdS and rIdT cannot clash with the numbered ids of
  // the sheets.
  if (!shared_items.empty()) {
    rels += "<Relationship Id=\"rIdS\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.xml\"/>";
    ct += R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)";
    parts.emplace_back("xl/sharedStrings.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
                           shared_items + "</sst>");
  }
  if (!styles.empty()) {
    rels += "<Relationship Id=\"rIdT\" Type=\"" + rel + "styles\" Target=\"styles.xml\"/>";
    ct += R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)";
    parts.emplace_back("xl/styles.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" +
                           styles + "</styleSheet>");
  }
  rels += "</Relationships>";
  ct += "</Types>";
  // These go in last because their texts are complete only after the sheets and the optional parts
  // have been added.
  parts.emplace_back("[Content_Types].xml", ct);
  parts.emplace_back("_rels/.rels",
                     R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  parts.emplace_back("xl/workbook.xml", wb);
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
  write_zip(path, parts);
}

nlohmann::json openpyxl_dump(const std::filesystem::path& xlsx) {
  static const char* script = R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = []
for ws in wb.worksheets:
    rows = []
    for row in ws.iter_rows():
        rows.append([[c.data_type, None if c.value is None else str(c.value)] for c in row])
    out.append({"name": ws.title, "rows": rows})
print(json.dumps(out, ensure_ascii=False))
)";
  ProcResult r = run_process({"/usr/bin/python3", "-c", script, xlsx.string()});
  if (r.exit_code != 0) {
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller gets an empty array
    // and must not index into it blindly.
    ADD_FAILURE() << "openpyxl could not read " << xlsx << " (python3-openpyxl installed?): " << r.err;
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(r.out);
}

std::map<std::string, std::string> parts_of(const std::filesystem::path& package) {
  sheets::xlsx::Package pkg(package);
  std::map<std::string, std::string> out;
  for (auto& name : pkg.part_names()) out[name] = pkg.read(name);
  return out;
}

std::string encode_as(const std::string& utf8, const char* encoding) {
  iconv_t cd = iconv_open(encoding, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  // Four output bytes per input byte plus 8 leave ample room for an encoding such as GBK. iconv
  // lowers ol by what it writes: a three-byte UTF-8 character gets a buffer of 20, GBK uses 2, ol
  // ends at 18 and the text is cut to 2 bytes.
  std::string out(utf8.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t il = utf8.size(), ol = out.size();
  char* op = out.data();
  // Text that the target encoding cannot represent, or that is not valid UTF-8, ends in an
  // exception.
  if (iconv(cd, &in, &il, &op, &ol) == static_cast<std::size_t>(-1)) throw std::runtime_error("iconv");
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

}  // namespace testsupport
