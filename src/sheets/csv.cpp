/*
 * Reads CSV bytes into a Table and writes rows back as CSV. On reading, the bytes are decoded to
 * UTF-8, split into records by a one-pass parser, checked for width and passed to
 * table_from_records. read_csv_table repeats that whole path for each encoding until one gets
 * through, relying on every step to report failure as a SheetError. Writing quotes fields so that
 * the same parser can read them back.
 */
#include "sheets/csv.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

#include "platform/files.h"
#include "sheets/error.h"
#include "text/pytext.h"

namespace sheets {

const char* encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Utf8Sig: return "utf-8-sig";
    case Encoding::Utf8: return "utf-8";
    case Encoding::Gbk: return "gbk";
    case Encoding::Gb2312: return "gb2312";
    case Encoding::Ansi: return "ansi";
  }
  return "";
}

namespace {

const char* iconv_name(Encoding e) {
  switch (e) {
    case Encoding::Gbk: return "GBK";
    case Encoding::Gb2312: return "GB2312";
    case Encoding::Ansi: return "GB18030";
    default: return "UTF-8";
  }
}

// Converts `in` from `from` to `to`. On input that cannot be converted, returns false with
// the position of the offending byte in `bad` and errno's reason in `why`.
bool iconv_convert(std::string_view in, const char* to, const char* from, Encoding e, std::string& out,
                   std::size_t& bad, int& why) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw SheetError("LookupError", std::string("unknown encoding: ") + encoding_name(e));
  // A first guess at the size; the loop doubles it whenever iconv reports E2BIG. iconv advances ip
  // and in_left itself, so the retry goes on where it stopped, and done marks the output already
  // written.
  out.assign(in.size() * 2 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  std::size_t in_left = in.size();
  std::size_t done = 0;
  bool ok = true;
  while (in_left > 0) {
    char* op = out.data() + done;
    std::size_t out_left = out.size() - done;
    std::size_t r = ::iconv(cd, &ip, &in_left, &op, &out_left);
    done = out.size() - out_left;
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // errno is saved at once, since the iconv_close below may change it.
      why = errno;
      bad = in.size() - in_left;
      ok = false;
      break;
    }
  }
  ::iconv_close(cd);
  // Drops the unused tail of the buffer; for empty input the loop never runs and this leaves an
  // empty string.
  out.resize(done);
  return ok;
}

std::string iconv_to_utf8(std::string_view bytes, Encoding e) {
  std::string out;
  std::size_t pos = 0;
  int why = 0;
  if (!iconv_convert(bytes, "UTF-8", iconv_name(e), e, out, pos, why)) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "'%s' codec can't decode byte 0x%02x in position %zu: %s", encoding_name(e),
                  static_cast<unsigned char>(bytes[pos]), pos,
                  why == EINVAL ? "incomplete multibyte sequence" : "illegal multibyte sequence");
    throw SheetError("DecodeError", buf);
  }
  return out;
}

std::string iconv_from_utf8(std::string_view text, Encoding e) {
  std::string out;
  std::size_t pos = 0;
  int why = 0;
  if (!iconv_convert(text, iconv_name(e), "UTF-8", e, out, pos, why)) {
    char buf[160];
    // pos counts bytes of the UTF-8 text, not characters.
    std::snprintf(buf, sizeof buf, "'%s' codec can't encode the character at position %zu", encoding_name(e), pos);
    throw SheetError("EncodeError", buf);
  }
  return out;
}

}  // namespace

// Position of the first byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF are invalid), or npos.
static std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    char32_t cp, min;
    // n is the sequence length and min the smallest code point that needs that length. C0 AF
    // decodes to 0x2F, which is below 0x80 and therefore overlong. A stray continuation byte fits
    // no branch and is reported itself.
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
    else return i;
    // A sequence cut off by the end of the text is reported at its lead byte, like the other
    // faults inside a sequence.
    if (i + n > s.size()) return i;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string decode(std::string_view bytes, Encoding e) {
  if (e == Encoding::Utf8Sig || e == Encoding::Utf8) {
    std::size_t bad = first_invalid_utf8(bytes);
    if (bad != std::string_view::npos) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid utf-8",
                    static_cast<unsigned char>(bytes[bad]), bad);
      throw SheetError("DecodeError", buf);
    }
    // The mark is optional for Utf8Sig. Under plain Utf8 it is kept and would become part of the
    // first field.
    if (e == Encoding::Utf8Sig && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
  }
  return iconv_to_utf8(bytes, e);
}

std::string encode(std::string_view utf8, Encoding e) {
  // Both UTF-8 variants return the text as it is, with no byte order mark added.
  if (e == Encoding::Utf8Sig || e == Encoding::Utf8) return std::string(utf8);
  return iconv_from_utf8(utf8, e);
}

namespace {

// The two vectors run in parallel: lines[r] belongs to records[r], and end_record adds to both
// together.
struct ParsedCsv {
  std::vector<std::vector<std::string>> records;
  std::vector<std::size_t> lines;  // the line each record starts on, from 1
};

ParsedCsv parse(std::string_view s) {
  ParsedCsv out;
  std::vector<std::string> rec;
  std::string field;
  bool in_quotes = false;
  bool started = false;  // the record has content, so an empty line can be told apart
  std::size_t line = 1, rec_line = 1, quote_line = 0;
  auto end_record = [&] {
    if (started) {
      rec.push_back(std::move(field));
      out.records.push_back(std::move(rec));
      out.lines.push_back(rec_line);
    }
    // After the moves the old contents are unspecified, so both are cleared before they are used
    // again.
    rec.clear();
    field.clear();
    started = false;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Follows the current line until the record has content, then stays, so a record with line
    // breaks inside quotes keeps its first line.
    if (!started) rec_line = line;
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        // Inside quotes CR LF counts as one line: the CR is skipped here and its LF is counted.
        // Both characters stay in the field.
        if (c == '\n' || (c == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))) ++line;
        field += c;
      }
      continue;
    }
    switch (c) {
      case ',':
        rec.push_back(std::move(field));
        field.clear();
        started = true;
        break;
      case '"':
        // A quote opens a quoted part only at the start of a field. Text after the closing quote
        // is appended, so "a"b reads as ab.
        if (field.empty()) {
          in_quotes = true;
          quote_line = line;
        } else {
          field += c;  // a quote inside an unquoted field is kept
        }
        started = true;
        break;
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        [[fallthrough]];
      case '\n':
        ++line;
        end_record();
        break;
      default:
        field += c;
        started = true;
    }
  }
  if (in_quotes) throw SheetError("CsvError", "EOF inside string starting at line " + std::to_string(quote_line));
  // Stores a last record that has no line break; after a final line break started is false and
  // nothing is added.
  end_record();
  return out;
}

}  // namespace

// Rows keep their own widths here; the width check is made in csv_table only.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) { return parse(text).records; }

Table csv_table(std::string_view text) {
  auto parsed = parse(text);
  auto& records = parsed.records;
  if (records.empty()) throw SheetError("CsvError", "No columns to parse from file");
  // The header is the first record with any text (table_from_records skips blank ones too).
  std::size_t head = 0;
  // Stops at the last record at the latest, so head stays a valid index even when all records are
  // blank.
  while (head + 1 < records.size() &&
         std::all_of(records[head].begin(), records[head].end(), [](const std::string& f) { return f.empty(); }))
    ++head;
  std::size_t width = records[head].size();
  std::vector<TextRow> rows;
  rows.reserve(records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (r > head && records[r].size() > width)
      throw SheetError("CsvError", "Expected " + std::to_string(width) + " fields in line " + std::to_string(parsed.lines[r]) +
                                       ", saw " + std::to_string(records[r].size()));
    TextRow row;
    row.reserve(records[r].size());
    for (auto& f : records[r]) row.emplace_back(std::move(f));
    rows.push_back(std::move(row));
  }
  return table_from_records(std::move(rows));
}

const std::vector<Encoding>& seat_file_encodings() {
  // The order matters because the first success wins. UTF-8 is strict and comes first; its
  // multibyte text can often also be decoded as GBK, but into the wrong characters.
  static const std::vector<Encoding> e = {Encoding::Utf8Sig, Encoding::Utf8, Encoding::Gbk, Encoding::Gb2312,
                                          Encoding::Ansi};
  return e;
}

CsvRead read_csv_table(const std::filesystem::path& path, const std::vector<Encoding>& encodings) {
  SheetError last("CsvError", "no encoding to try");
  for (Encoding e : encodings) {
    try {
      std::error_code ec;
      auto bytes = platform::read_file(path, &ec);
      if (!bytes) throw SheetError("OSError", os_error_text(ec, path.string()), ec);
      return CsvRead{csv_table(decode(*bytes, e)), e};
    } catch (const SheetError& err) {
      // Any SheetError leads to the next encoding, including a failed read or a width error from
      // csv_table. The caller therefore sees the error of the last encoding tried, or the initial
      // one if the list is empty.
      last = err;
    }
  }
  throw last;
}

std::string encode_csv(const std::vector<std::vector<std::string>>& rows) {
  // The text starts with the UTF-8 byte order mark, which decode removes again under Utf8Sig.
  std::string out = "\xEF\xBB\xBF";
  for (auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      const std::string& f = row[i];
      // A lone empty field is written as "" because a bare line break would be skipped by parse
      // and the row lost.
      bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (row.size() == 1 && f.empty());
      if (!quote) {
        out += f;
        continue;
      }
      out += '"';
      for (char c : f) {
        // An inner quote is doubled: a"b becomes "a""b", which parse turns back into one quote.
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += "\r\n";
  }
  return out;
}

void write_csv(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& rows) {
  std::error_code ec;
  // A failed write surfaces as a SheetError that carries the system error code.
  if (!platform::write_file_atomic(path, encode_csv(rows), &ec))
    throw SheetError("OSError", os_error_text(ec, path.string()), ec);
}

}  // namespace sheets
