// Stored names and the reading of what a student machine sends: header pieces, item headers,
// relative paths; and what of a homework folder its readers read.
#include <gtest/gtest.h>

#include <filesystem>

#include "homework/sender_index.h"
#include "homework/stored_names.h"
#include "homework/upload_wire.h"
#include "support/temp_dir.h"

using namespace homework;

// Parts are joined by underscores in a fixed order: classroom, time, address, seat, student. Each
// is cleaned before joining, so no part can bring in a path separator.
TEST(StoredNames, PartsInOrderAndEveryPartMadeSafe) {
  HomeworkSettingsRecord s;
  Submitter who{"10.0.0.31", "张三", "05", true};
  EXPECT_EQ(stored_base_name(s, who, "2025-03-14-0935"), "05_张三");
  s.classroom_name_enabled = s.time_enabled = s.ip_enabled = true;
  s.classroom_name = " J2 ";
  EXPECT_EQ(stored_base_name(s, who, "2025-03-14-0935"), "J2_2025-03-14-0935_10.0.0.31_05_张三");
  s.classroom_name = "a/b:c";
  who.student_name = "..\\李/四\x01";
  // Every unsuitable character becomes one underscore and leading dots are dropped: "..\李/四" plus
  // a control byte turns into "_李_四_". The joining underscore before it accounts for the double
  // one after 05.
  EXPECT_EQ(stored_base_name(s, who, "2025-03-14-0935"), "a_b_c_2025-03-14-0935_10.0.0.31_05__李_四_");
  HomeworkSettingsRecord plain;
  Submitter unknown{"10.0.0.9"};
  // The address is added although ip_enabled is off. Without it, all unknown machines would share
  // the name 00_未知学生.
  EXPECT_EQ(stored_base_name(plain, unknown, ""), "00_未知学生_10.0.0.9");

  EXPECT_EQ(sent_extension("D:\\作业\\报告.DOCX"), ".DOCX");
  EXPECT_EQ(sent_extension("a/b.tar.gz"), ".gz");
  EXPECT_EQ(sent_extension(".bashrc"), "");
  EXPECT_EQ(sent_extension("x.d*c"), ".d_c");
  // Only the part after the last slash or backslash is searched, so the dot in the folder name
  // does not count.
  EXPECT_EQ(sent_extension("dir.v2\\noext"), "");
  EXPECT_EQ(stored_sent_name("01_张伟_95.xlsx"), "01_张伟_95.xlsx");
  EXPECT_EQ(stored_sent_name("x?.txt"), "x_.txt");
  // A separator or colon makes the whole name refused, whereas the question mark above is merely
  // replaced.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x"}) EXPECT_FALSE(stored_sent_name(bad)) << bad;
  // The explicit length keeps the zero byte in the string. Built from a plain literal it would end
  // there and be the acceptable name "a".
  EXPECT_FALSE(stored_sent_name(std::string("a\0b", 3)));

  // Starts as true, so the false expected below can only have been set by the call.
  bool found = true;
  EXPECT_EQ(student_name_from_info("未找到匹配信息", &found), "未知学生");
  EXPECT_FALSE(found);
  EXPECT_EQ(student_name_from_info("一班|张三|05|10.0.0.31", &found), "张三");
  EXPECT_TRUE(found);
}

TEST(UploadWire, AHeaderReadsTheSameWhateverPiecesItComesIn) {
  const std::string h = "57:{\"type\": \"file\", \"name\": \"第一课.docx\", \"size\": 12}";
  // Steps of 1 and 2 bytes split the three-byte Chinese characters, while 100 delivers the whole
  // header at once.
  for (std::size_t step : {1u, 2u, 3u, 7u, 100u}) {
    UploadHeaderReader r;
    UploadHeaderReader::State st = UploadHeaderReader::State::NeedMore;
    for (std::size_t i = 0; i < h.size() && st == UploadHeaderReader::State::NeedMore; i += step)
      st = r.feed(h.substr(i, step));
    ASSERT_EQ(st, UploadHeaderReader::State::Done) << step;
    EXPECT_EQ(r.json()["name"], "第一课.docx");
    EXPECT_EQ(r.length_field(), "57");
  }
  struct Case {
    std::string bytes;
    UploadHeaderReader::State at_end;
  } cases[] = {
      {"", UploadHeaderReader::State::NoSeparator},
      {"no colon", UploadHeaderReader::State::NoSeparator},
      {"5:{\"a\"", UploadHeaderReader::State::BadJson},
      {"5:{x}", UploadHeaderReader::State::BadJson},
      {"5:{}\n", UploadHeaderReader::State::Done},
      {"5:{} x", UploadHeaderReader::State::BadJson},
      {"5:\xe5\xbc", UploadHeaderReader::State::NotUtf8},
      {"\xff:{}", UploadHeaderReader::State::NotUtf8},
      {std::string(70000, 'x'), UploadHeaderReader::State::NoSeparator},
  };
  // finish() gives the verdict once no more bytes will come, so JSON that is merely incomplete
  // turns from NeedMore into BadJson. The number before the colon does not decide the end: "5:{}"
  // is complete with two bytes of JSON. Trailing white space is accepted, other text is not.
  for (const auto& c : cases) {
    UploadHeaderReader r;
    r.feed(c.bytes);
    EXPECT_EQ(r.finish(), c.at_end) << c.bytes.substr(0, 20);
    // Matters for the 70000-byte case: a sender that never sends a colon must not make the reader
    // store without limit.
    EXPECT_LE(r.text().size(), kMaxHeaderBytes);
  }
  // An unfinished character waits for its last bytes; a wrong byte is refused at once.
  UploadHeaderReader r;
  EXPECT_EQ(r.feed("5:{\"a\": \"\xe5\xbc"), UploadHeaderReader::State::NeedMore);
  EXPECT_EQ(r.feed("\xa0\"}"), UploadHeaderReader::State::Done);
  UploadHeaderReader bad;
  // 0xE5 opens a three-byte character and 0x41 cannot continue one, so no later byte could repair
  // it.
  EXPECT_EQ(bad.feed("5:{\"a\": \"\xe5\x41"), UploadHeaderReader::State::NotUtf8);
}

TEST(UploadWire, ItemHeadersAndRelativePaths) {
  EXPECT_EQ(parse_item_header("FOLDER_COMPLETE").kind, ItemHeader::Kind::Complete);
  // The path comes back as sent, backslash included; splitting and cleaning it is left to
  // safe_relative_path.
  auto d = parse_item_header("DIR:a\\b");
  EXPECT_EQ(d.kind, ItemHeader::Kind::Dir);
  EXPECT_EQ(d.path, "a\\b");
  auto f = parse_item_header("a/b.txt: 12 ");
  EXPECT_EQ(f.kind, ItemHeader::Kind::File);
  EXPECT_EQ(f.path, "a/b.txt");
  EXPECT_EQ(f.size, 12);
  EXPECT_FALSE(parse_item_header("a:-1").size);
  EXPECT_FALSE(parse_item_header("a:1.5").size);
  // Seventeen digits would still fit a 64-bit integer, so the parser's own limit lies below that.
  EXPECT_FALSE(parse_item_header("a:99999999999999999").size);
  EXPECT_EQ(parse_item_header("word").kind, ItemHeader::Kind::Bad);

  EXPECT_EQ(safe_relative_path("a\\b/./c<>"), (std::vector<std::string>{"a", "b", "c__"}));
  // An empty path is accepted and yields no components, which differs from the refusals that
  // follow.
  EXPECT_EQ(safe_relative_path(""), std::vector<std::string>{});
  for (const char* bad : {"\\a", "/a", "a/../b", "..", "a\\..", "c:\\x"}) EXPECT_FALSE(safe_relative_path(bad)) << bad;
  EXPECT_FALSE(safe_relative_path(std::string("a\0b", 3)));
  EXPECT_EQ(limit_text(10), "10.0");
  EXPECT_EQ(limit_text(2.5), "2.5");
}

TEST(HomeworkFolder, OneRuleSaysWhatIsReadWhatIsLeftOutAndWhatIsNamed) {
  namespace fs = std::filesystem;
  testsupport::TempDir d;
  fs::create_directories(d / "同名_10.0.0.2");
  fs::create_directories(d / "其他");
  // A link to a folder is classed by what it points to, so it is set aside just like the folder
  // itself.
  fs::create_directory_symlink(d / "同名_10.0.0.2", d / "同名_10.0.0.4");
  for (const char* f : {"01_张三.docx", "同名_10.0.0.3", ".tavrel_senders.json"}) testsupport::write_text(d / f, "x");
  const std::pair<const char*, FolderEntry> cases[] = {
      {"01_张三.docx", FolderEntry::Homework},      {"其他", FolderEntry::Homework},
      {"同名_10.0.0.3", FolderEntry::Homework},     // a file of that name (an older console stored it)
      {"同名_10.0.0.2", FolderEntry::SetAside},     {"同名_10.0.0.4", FolderEntry::SetAside},
      {".tavrel_senders.json", FolderEntry::SenderIndex},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(folder_entry_kind(d / name), kind) << name;
  std::vector<std::string> set_aside;
  EXPECT_EQ(matching_entries(d.path(), &set_aside), (std::vector<std::string>{"01_张三.docx", "其他", "同名_10.0.0.3"}));
  // The sender index appears in neither list: it is not homework, and the teacher is not told of
  // it.
  EXPECT_EQ(set_aside, (std::vector<std::string>{"同名_10.0.0.2", "同名_10.0.0.4"}));
}
