// The transfer archive, its streaming in protocol versions 1 and 2, the rate limiter and the
// bandwidth helpers.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <algorithm>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ports.h"
#include "filesend/archive.h"
#include "filesend/archive_stream.h"
#include "filesend/bandwidth.h"
#include "filesend/digest.h"
#include "filesend/rate_limiter.h"
#include "peers/fake_student.h"
#include "shell/constants.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using peers::FakeStudent;

namespace {

struct Entry {
  std::string name;
  int method;
  bool utf8_flag;
  std::string data;
};

// The archive's entries as a ZIP reader sees them, in central-directory order.
std::vector<Entry> entries_of(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::vector<Entry> out;
  if (!za) {
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    Entry e{st.name, st.comp_method, false, {}};
    if (st.size > 0) {
      zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
      e.data.resize(st.size);
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(e);
  }
  zip_close(za);
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class Archive : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path tmp() {
    fs::create_directories(dir / "tmp");
    return dir / "tmp";
  }
};

}  // namespace

TEST_F(Archive, EntriesNamesMethodAndRelease) {
  const fs::path src = dir / "作业";
  fs::create_directories(src / "a" / "b");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "第" + std::to_string(i) + "行 compressible text\n";
  testsupport::write_text(src / "说明.txt", text);
  testsupport::write_text(src / "a" / "x.txt", "x");
  auto meta = filesend::_create_broadcast_archive(src.string(), tmp());
  EXPECT_EQ(meta->display_name, "作业");
  EXPECT_EQ(meta->archive_name, "作业.zip");
  EXPECT_EQ(meta->compress_mode, "deflate");
  ASSERT_TRUE(meta->compress_ratio);
  EXPECT_LT(*meta->compress_ratio, 0.92);
  EXPECT_TRUE(meta->data);
  EXPECT_FALSE(meta->archive_path);
  EXPECT_EQ(meta->total_size, static_cast<std::int64_t>(meta->view.size()));
  EXPECT_EQ(meta->archive_hash, filesend::sha256_hex(meta->view));
  EXPECT_TRUE(fs::path(meta->temp_dir).filename().string().starts_with("broadcast_"));
  auto entries = entries_of(meta->view);
  std::vector<std::string> names;
  for (auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  }
  // The folder, its files, then each subfolder in turn (a folder's files before its subfolders).
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "作业/");
  EXPECT_EQ(names[1], "作业/说明.txt");
  EXPECT_EQ(names[2], "作业/a/");
  EXPECT_TRUE((names[3] == "作业/a/x.txt" && names[4] == "作业/a/b/") ||
              (names[3] == "作业/a/b/" && names[4] == "作业/a/x.txt"));
  EXPECT_EQ(entries[1].data, text);
  // The first local header is the folder's: its name is UTF-8, flagged by bit 11.
  ASSERT_GT(meta->view.size(), 8u);
  EXPECT_EQ(meta->view.substr(0, 4), std::string_view("PK\x03\x04", 4));
  EXPECT_TRUE(static_cast<unsigned char>(meta->view[7]) & 0x08);
  const fs::path temp = meta->temp_dir;
  EXPECT_TRUE(fs::exists(temp));
  filesend::_cleanup_broadcast_archive(meta.get());
  filesend::_cleanup_broadcast_archive(meta.get());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(meta->view.empty());
  filesend::_cleanup_broadcast_archive(nullptr);
}

TEST_F(Archive, StoredWhenTheSampleDoesNotCompress) {
  const fs::path src = dir / "photos";
  fs::create_directories(src);
  testsupport::write_text(src / "a.jpg", random_bytes(600000, 1));
  testsupport::write_text(src / "b.mp4", random_bytes(300000, 2));
  auto meta = filesend::_create_broadcast_archive(src.string(), tmp());
  EXPECT_EQ(meta->compress_mode, "store");
  for (auto& e : entries_of(meta->view)) EXPECT_EQ(e.method, ZIP_CM_STORE) << e.name;
}

TEST_F(Archive, EdgesOfTheEstimateAndOfTheWalk) {
  // Missing folder, empty files only, a sample below 4096 bytes: deflate with ratio 0.
  EXPECT_EQ(filesend::_estimate_compressibility((dir / "none").string()), (std::pair<bool, double>{true, 0.0}));
  fs::create_directories(dir / "empties");
  testsupport::write_text(dir / "empties" / "e1", "");
  EXPECT_EQ(filesend::_estimate_compressibility((dir / "empties").string()), (std::pair<bool, double>{true, 0.0}));
  testsupport::write_text(dir / "empties" / "small.txt", "small");
  EXPECT_EQ(filesend::_estimate_compressibility((dir / "empties").string()), (std::pair<bool, double>{true, 0.0}));
  auto empties = filesend::_create_broadcast_archive((dir / "empties").string(), tmp());
  EXPECT_EQ(empties->compress_mode, "deflate");
  EXPECT_EQ(*empties->compress_ratio, 0.0);
  EXPECT_EQ(entries_of(empties->view).size(), 3u);

  // A folder that does not exist: an archive of the end record alone.
  auto missing = filesend::_create_broadcast_archive((dir / "none").string(), tmp());
  EXPECT_EQ(missing->total_size, 22);
  EXPECT_TRUE(entries_of(missing->view).empty());

  // However the folder's path is written, every entry name starts with the folder's own name.
  fs::create_directories(dir / "name" / "a" / "b");
  for (const std::string& written : {std::string("name"), std::string("name/"), std::string("name//"),
                                     std::string("name/.")}) {
    auto meta = filesend::_create_broadcast_archive((dir / written).string(), tmp());
    EXPECT_EQ(meta->display_name, "name") << written;
    std::vector<std::string> names;
    for (auto& e : entries_of(meta->view)) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"name/", "name/a/", "name/a/b/"})) << written;
  }
}

TEST_F(Archive, LinksAndSpecialFilesAreLeftOut) {
  const fs::path src = dir / "课件";
  fs::create_directories(src / "sub");
  testsupport::write_text(src / "a.txt", "a");
  testsupport::write_text(dir / "outside.txt", "secret");
  fs::create_symlink(dir / "outside.txt", src / "link.txt");
  fs::create_directory_symlink(dir.path(), src / "sub" / "up");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  auto meta = filesend::_create_broadcast_archive(src.string(), tmp());
  std::vector<std::string> names;
  for (auto& e : entries_of(meta->view)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"课件/", "课件/a.txt", "课件/sub/"}));
  std::vector<std::string> skipped = meta->skipped;
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"课件/link.txt（符号链接）", "课件/pipe（特殊文件）",
                                               "课件/sub/up（符号链接）"}));
}

TEST_F(Archive, OnDiskBeyondTheMemoryLimitAndUnreadableFiles) {
  auto& k = shell::constants();
  const auto saved = k.BROADCAST_INMEMORY_LIMIT;
  k.BROADCAST_INMEMORY_LIMIT = 1048576 + 99;  // 100 bytes of files no longer fit
  const fs::path src = dir / "big";
  fs::create_directories(src);
  testsupport::write_text(src / "f.txt", std::string(100, 'z'));
  auto meta = filesend::_create_broadcast_archive(src.string(), tmp());
  k.BROADCAST_INMEMORY_LIMIT = saved;
  ASSERT_TRUE(meta->archive_path);
  EXPECT_FALSE(meta->data);
  EXPECT_GE(meta->file_handle, 0);
  EXPECT_EQ(meta->archive_hash, filesend::_compute_sha256(*meta->archive_path));
  EXPECT_EQ(entries_of(meta->view)[1].data, std::string(100, 'z'));
  filesend::_cleanup_broadcast_archive(meta.get());
  EXPECT_FALSE(fs::exists(*meta->archive_path));

  if (::geteuid() != 0) {  // root reads everything
    testsupport::write_text(src / "secret", "s");
    fs::permissions(src / "secret", fs::perms::none);
    EXPECT_THROW(filesend::_create_broadcast_archive(src.string(), tmp()), std::exception);
    // A failed packing leaves no temporary folder behind.
    EXPECT_TRUE(fs::is_empty(tmp()));
  }
}

namespace {

// One fake student machine with its file receiver on a port of its own, and an archive.
class ArchiveStream : public ::testing::Test {
 protected:
  void SetUp() override {
    student = std::make_unique<FakeStudent>(peers::loopback(5));
    port = testsupport::held_port();
    ASSERT_TRUE(student->listen_file_transfer(port));
    link.port = port;
    link.retry_pause_s = 0;
    link.ready_first_s = 1;
    link.final_s = 5;
  }
  filesend::ArchiveRef archive(std::size_t size) {
    auto m = std::make_shared<filesend::ArchiveMeta>();
    m->data = std::make_shared<std::string>(random_bytes(size, 7));
    m->view = *m->data;
    m->total_size = static_cast<std::int64_t>(size);
    m->archive_name = "作业.zip";
    m->display_name = "作业";
    m->dest_path = "D:\\作业";
    m->archive_hash = filesend::sha256_hex(m->view);
    m->chunk_size = 2097152;
    return m;
  }
  // What the machine kept, once it has answered `n` exchanges.
  std::vector<FakeStudent::FileItem> received(std::size_t n) {
    student->wait_file_items(n, 5);
    return student->file_items();
  }
  std::vector<filesend::BroadcastEvent> events() {
    std::vector<filesend::BroadcastEvent> out;
    while (auto e = queue.get_nowait()) out.push_back(*e);
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.kind == "status") out.push_back(e.text);
    return out;
  }
  std::unique_ptr<FakeStudent> student;
  int port = 0;
  filesend::ArchiveLink link;
  filesend::BroadcastQueue queue;
};

}  // namespace

TEST_F(ArchiveStream, Version2ByteStream) {
  auto m = archive(2621440);  // 2.5 MiB
  EXPECT_TRUE(filesend::_send_archive_to_ip(student->ip(), *m, queue, nullptr, nullptr, link));
  auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].meta, R"({"archive_name": "\u4f5c\u4e1a.zip", "display_name": "\u4f5c\u4e1a", "dest_path": "D:\\\u4f5c\u4e1a", "total_size": 2621440, "chunk_size": 2097152, "archive_hash": ")" +
                             m->archive_hash + R"(", "protocol": 2})");
  EXPECT_EQ(got[0].data, *m->data);
  EXPECT_EQ(got[0].answer, "ARCHIVE_OK\n");
  std::vector<std::int64_t> bytes;
  for (auto& e : events()) bytes.push_back(e.bytes);
  EXPECT_EQ(bytes, (std::vector<std::int64_t>{1048576, 1048576, 524288}));
}

TEST_F(ArchiveStream, Version1ChunksWithAResend) {
  auto m = archive(5242880);  // 5 MiB in chunks of 2 MiB
  FakeStudent::FileScript s;
  s.archive_version = 1;
  s.nack_chunk = 1;
  student->set_file_script(s);
  EXPECT_TRUE(filesend::_send_archive_to_ip(student->ip(), *m, queue, nullptr, nullptr, link));
  auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  using C = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(got[0].chunks, (std::vector<C>{{0, 2097152}, {1, 2097152}, {1, 2097152}, {2, 1048576}}));
  EXPECT_EQ(got[0].data, *m->data);
  std::vector<std::int64_t> bytes;
  for (auto& e : events()) bytes.push_back(e.bytes);
  EXPECT_EQ(bytes, (std::vector<std::int64_t>{2097152, 2097152, 1048576}));
}

TEST_F(ArchiveStream, EmptyArchiveAndTheReadyReplies) {
  auto empty = archive(0);
  EXPECT_TRUE(filesend::_send_archive_to_ip(student->ip(), *empty, queue, nullptr, nullptr, link));
  EXPECT_TRUE(events().empty());

  struct Case {
    std::string ready;
    bool ok;
    std::string status;
  };
  const std::string ip = student->ip();
  const Case cases[] = {
      {"ARCHIVE_READY2", true, ""},
      {"ok ARCHIVE_READY:v2\n", true, ""},
      {"ARCHIVE_READY:v3", true, ""},  // version 1
      {"BUSY", false, ip + " 未准备接收(BUSY)"},
  };
  auto m = archive(1000);
  for (auto& c : cases) {
    FakeStudent::FileScript s;
    s.archive_ready = c.ready;
    student->set_file_script(s);
    EXPECT_EQ(filesend::_send_archive_to_ip(ip, *m, queue, nullptr, nullptr, link), c.ok) << c.ready << statuses().size();
    auto st = statuses();
    if (!c.status.empty()) { EXPECT_EQ(st, (std::vector<std::string>{c.status})); }
  }
}

TEST_F(ArchiveStream, ReadyReplySplitAcrossReads) {
  // However the ready reply is cut on its way, the version it names is the version used.
  struct Case {
    std::string ready;
    int split_at;
    bool after_ack;  // the second piece once the first was acknowledged, as TCP holds it back
  };
  const Case cases[] = {
      {"ARCHIVE_READY:v2\n", 14, false},  // "ARCHIVE_READY:" first
      {"ARCHIVE_READY:v2\n", 13, true},   // "ARCHIVE_READY" first
      {"ARCHIVE_READY:v2\n", 16, false},  // the line end alone comes later
      {"ARCHIVE_READY", 6, false},         // version 1, in two pieces
  };
  auto m = archive(3000);
  std::size_t n = 0;
  for (auto& c : cases) {
    FakeStudent::FileScript s;
    s.archive_ready = c.ready;
    s.split_at = c.split_at;
    s.split_reply_ms = 200;
    s.split_after_ack = c.after_ack;
    student->set_file_script(s);
    EXPECT_TRUE(filesend::_send_archive_to_ip(student->ip(), *m, queue, nullptr, nullptr, link)) << c.split_at;
    auto got = received(++n);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back().data, *m->data) << c.split_at;
    events();
  }
}

TEST_F(ArchiveStream, AChunkRefusedAgainAndAgainEndsThatMachine) {
  auto m = archive(3000000);
  FakeStudent::FileScript s;
  s.archive_version = 1;
  s.nack_forever = 1;
  student->set_file_script(s);
  EXPECT_FALSE(filesend::_send_archive_to_ip(student->ip(), *m, queue, nullptr, nullptr, link));
  auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  using C = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(got[0].chunks, (std::vector<C>{{0, 2097152}, {1, 902848}, {1, 902848}, {1, 902848}, {1, 902848}}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{student->ip() + " 传输中断: 数据块 1 多次校验失败（已重发 3 次）"}));
}

TEST_F(ArchiveStream, RefusingStallingAndVanishingStudents) {
  auto m = archive(1000);
  const std::string ip = student->ip();
  FakeStudent::FileScript s;
  s.stall = true;  // takes the request and says nothing
  student->set_file_script(s);
  EXPECT_FALSE(filesend::_send_archive_to_ip(ip, *m, queue, nullptr, nullptr, link));
  EXPECT_EQ(statuses(), (std::vector<std::string>{ip + " 未准备接收(无响应)"}));

  s = {};
  s.archive_final = "ERROR disk full\n";
  student->set_file_script(s);
  EXPECT_FALSE(filesend::_send_archive_to_ip(ip, *m, queue, nullptr, nullptr, link));
  EXPECT_EQ(statuses(), (std::vector<std::string>{ip + " 传输中断: ERROR disk full"}));

  s.archive_final = "\n";
  student->set_file_script(s);
  EXPECT_FALSE(filesend::_send_archive_to_ip(ip, *m, queue, nullptr, nullptr, link));
  EXPECT_EQ(statuses(), (std::vector<std::string>{ip + " 传输中断: 学生端校验失败"}));

  s = {};
  s.archive_version = 1;
  s.archive_final = "";
  student->set_file_script(s);
  auto wrong = archive(1000);
  wrong->archive_hash = std::string(64, '0');  // the student's check fails
  EXPECT_FALSE(filesend::_send_archive_to_ip(ip, *wrong, queue, nullptr, nullptr, link));
  EXPECT_EQ(statuses(), (std::vector<std::string>{ip + " 传输中断: ERROR hash mismatch"}));

  // Nobody listening: three attempts, one event.
  link.port = testsupport::held_port();
  EXPECT_FALSE(filesend::_send_archive_to_ip(ip, *m, queue, nullptr, nullptr, link));
  auto st = statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_TRUE(st[0].starts_with(ip + " 连接失败: ")) << st[0];

  // Cancelled before the first attempt: no connection at all.
  const int conns = student->file_connections();
  auto cancel = std::make_shared<filesend::CancelFlag>();
  cancel->set();
  link.port = port;
  EXPECT_FALSE(filesend::_send_archive_to_ip(ip, *m, queue, cancel, nullptr, link));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(student->file_connections(), conns);
}

namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::uint32_t be32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<std::uint8_t>(b[i]);
  return v;
}

// One exchange as a receiver of `version` sees it: every byte the console wrote, in order,
// until it closed the connection. The receiver answers the way a real machine does.
std::string wire_of_one_exchange(net::Socket& listener, int version, const std::function<bool()>& send) {
  std::string wire;
  std::thread peer([&] {
    auto conn = net::accept_conn(listener, 5);
    if (!conn) return;
    auto take = [&](std::size_t n) {
      std::string part;
      if (conn->recv_exact(part, n, 5)) return std::string();
      wire += part;
      return part;
    };
    take(12);
    const std::string len = take(4);
    if (len.size() != 4) return;
    const auto meta = nlohmann::json::parse(take(be32_at(len, 0)));
    std::int64_t left = meta.value("total_size", std::int64_t(0));
    conn->send_all(version == 2 ? "ARCHIVE_READY:v2\n" : "ARCHIVE_READY", 5);
    if (version == 2) {
      take(static_cast<std::size_t>(left));
    } else {
      for (std::uint32_t index = 0; left > 0; ++index) {
        const std::string head = take(8);
        if (head.size() != 8) return;
        const std::uint32_t n = be32_at(head, 4);
        take(n + 64u);
        left -= n;
        conn->send_all("ACK " + std::to_string(index) + "\n", 5);
      }
    }
    conn->send_all("ARCHIVE_OK\n", 5);
    std::string rest;
    conn->recv_until_close(rest, 1 << 20, 5);  // nothing more may come
    wire += rest;
  });
  const bool ok = send();
  peer.join();
  return ok ? wire : std::string("(failed)");
}

}  // namespace

TEST_F(Archive, WireBytesOfBothVersionsFromMemoryAndFromDisk) {
  // Whatever the archive is held in and however often it is sent, the bytes on the wire are
  // the request, then the archive as one stream (version 2) or as chunks of index, length,
  // data and the data's SHA-256 in hexadecimal (version 1).
  EXPECT_EQ(filesend::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const fs::path src = dir / "课件";
  fs::create_directories(src);
  testsupport::write_text(src / "v.mp4", random_bytes(5 * 1048576 + 123, 9));
  auto& k = shell::constants();
  auto memory = filesend::_create_broadcast_archive(src.string(), tmp());
  const auto saved = k.BROADCAST_INMEMORY_LIMIT;
  k.BROADCAST_INMEMORY_LIMIT = 1048576;
  auto disk = filesend::_create_broadcast_archive(src.string(), tmp());
  k.BROADCAST_INMEMORY_LIMIT = saved;
  ASSERT_TRUE(memory->data);
  ASSERT_TRUE(disk->archive_path);
  ASSERT_EQ(memory->view, disk->view);

  const std::string ip = peers::loopback(6);
  auto listener = net::listen_tcp(ip, 0, 4, true);
  ASSERT_TRUE(listener);
  filesend::ArchiveLink link;
  link.port = listener->local_port();
  link.ready_first_s = 2;
  link.ready_v1_s = 0.1;
  link.final_s = 5;
  struct Case {
    filesend::ArchiveMeta* meta;
    int version;
    std::optional<std::int64_t> chunk;  // absent: the default chunk of 512 KiB
  };
  const Case cases[] = {
      {memory.get(), 2, 2097152}, {memory.get(), 1, 2097152}, {memory.get(), 1, 2097152},  // again
      {disk.get(), 2, 2097152},   {disk.get(), 1, 2097152},   {disk.get(), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    filesend::ArchiveMeta& m = *c.meta;
    m.dest_path = "D:\\课件";
    m.chunk_size = c.chunk;
    const std::int64_t chunk = c.chunk.value_or(524288);
    const std::string json = R"({"archive_name": "\u8bfe\u4ef6.zip", "display_name": "\u8bfe\u4ef6", "dest_path": "D:\\\u8bfe\u4ef6", "total_size": )" +
                             std::to_string(m.total_size) + R"(, "chunk_size": )" + std::to_string(chunk) +
                             R"(, "archive_hash": ")" + m.archive_hash + R"(", "protocol": 2})";
    std::string expected = "SEND_ARCHIVE" + be32(static_cast<std::uint32_t>(json.size())) + json;
    const std::string_view bytes = memory->view;
    if (c.version == 2) {
      expected += bytes;
    } else {
      for (std::size_t pos = 0, index = 0; pos < bytes.size(); pos += static_cast<std::size_t>(chunk), ++index) {
        const std::string_view piece = bytes.substr(pos, static_cast<std::size_t>(chunk));
        expected += be32(static_cast<std::uint32_t>(index)) + be32(static_cast<std::uint32_t>(piece.size()));
        expected += piece;
        expected += filesend::sha256_hex(piece);
      }
    }
    filesend::BroadcastQueue queue;
    const std::string wire = wire_of_one_exchange(*listener, c.version, [&] {
      return filesend::_send_archive_to_ip(ip, m, queue, nullptr, nullptr, link);
    });
    EXPECT_EQ(wire.size(), expected.size()) << (c.meta == disk.get() ? "disk" : "memory") << " v" << c.version;
    EXPECT_TRUE(wire == expected) << (c.meta == disk.get() ? "disk" : "memory") << " v" << c.version;
  }
}

TEST_F(Archive, AClassSendsFromOneArchiveAtOnce) {
  // Version-1 and version-2 machines at once, from memory and from disk: every chunk each
  // version-1 machine checks carries the right digest (it refuses any other), whichever
  // exchange made it.
  const fs::path src = dir / "课件";
  fs::create_directories(src);
  testsupport::write_text(src / "v.mp4", random_bytes(5 * 1048576 + 7, 3));
  auto& k = shell::constants();
  const auto saved = k.BROADCAST_INMEMORY_LIMIT;
  k.BROADCAST_INMEMORY_LIMIT = 1048576;
  auto disk = filesend::_create_broadcast_archive(src.string(), tmp());
  k.BROADCAST_INMEMORY_LIMIT = saved;
  auto memory = filesend::_create_broadcast_archive(src.string(), tmp());
  peers::FakeClass students(6, 20, false);
  const int port = testsupport::held_port();
  for (std::size_t i = 0; i < students.size(); ++i) {
    FakeStudent::FileScript s;
    s.archive_version = i % 3 == 2 ? 2 : 1;
    students[i].set_file_script(s);
    ASSERT_TRUE(students[i].listen_file_transfer(port));
  }
  filesend::ArchiveLink link;
  link.port = port;
  link.final_s = 10;
  std::size_t round = 0;
  for (filesend::ArchiveMeta* m : {disk.get(), memory.get()}) {
    ++round;
    m->chunk_size = 2097152;
    filesend::BroadcastQueue queue;
    std::vector<std::thread> pool;
    std::vector<int> ok(students.size(), 0);
    for (std::size_t i = 0; i < students.size(); ++i)
      pool.emplace_back([&, i] { ok[i] = filesend::_send_archive_to_ip(students[i].ip(), *m, queue, nullptr, nullptr, link); });
    for (auto& t : pool) t.join();
    for (std::size_t i = 0; i < students.size(); ++i) {
      EXPECT_TRUE(ok[i]) << i;
      students[i].wait_file_items(round, 5);  // kept once the verdict has gone
      auto got = students[i].file_items();
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(got.back().data == m->view) << i;
      using C = std::pair<std::uint32_t, std::uint32_t>;
      const auto last = static_cast<std::uint32_t>(m->total_size - 2 * 2097152);
      if (i % 3 != 2) { EXPECT_EQ(got.back().chunks, (std::vector<C>{{0, 2097152}, {1, 2097152}, {2, last}})) << i; }
    }
  }

  // A machine that goes away in the middle of the stream fails alone; the console stays up
  // (a write to a closed connection raises no signal).
  const std::string ip = peers::loopback(30);
  auto listener = net::listen_tcp(ip, 0, 4, true);
  ASSERT_TRUE(listener);
  link.port = listener->local_port();
  std::thread peer([&] {
    auto conn = net::accept_conn(*listener, 5);
    if (!conn) return;
    std::string part;
    if (conn->recv_exact(part, 16, 5)) return;
    conn->recv_exact(part, be32_at(part, 12), 5);
    conn->send_all("ARCHIVE_READY:v2\n", 5);
    conn->recv_exact(part, 1048576, 5);
    conn->close();  // with unread bytes: the console's next writes fail
  });
  filesend::BroadcastQueue queue;
  disk->chunk_size = 2097152;
  EXPECT_FALSE(filesend::_send_archive_to_ip(ip, *disk, queue, nullptr, nullptr, link));
  peer.join();
  std::vector<std::string> st;
  while (auto e = queue.get_nowait())
    if (e->kind == "status") st.push_back(e->text);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_TRUE(st[0].starts_with(ip + " 传输中断: ")) << st[0];
}

TEST(ArchiveLines, ReplyLinesAndTheReadyReader) {
  auto l = net::listen_tcp("127.0.0.1", 0, 4, true);
  ASSERT_TRUE(l);
  auto client = net::connect_tcp("127.0.0.1", l->local_port(), 2);
  auto server = net::accept_conn(*l, 2);
  ASSERT_TRUE(client && server);
  server->send_all("ACK 0\r\nmore", 1);
  EXPECT_EQ(filesend::_recv_line(*client, 1), "ACK 0");  // without a carry the rest is dropped
  // Two lines in one receive: the second waits in the carry for the next call.
  std::string carry;
  server->send_all("ACK 1\nARCHIVE_OK 3\n", 1);
  EXPECT_EQ(filesend::_recv_line(*client, 1, &carry), "ACK 1");
  EXPECT_EQ(filesend::_recv_line(*client, 1, &carry), "ARCHIVE_OK 3");
  EXPECT_TRUE(carry.empty());
  server->send_all("ARCHIVE_READY", 1);
  EXPECT_EQ(filesend::_recv_handshake(*client, 1, 0.05), "ARCHIVE_READY");
  // "ARCHIVE_READY" alone is version 1 once nothing more came for 0.05 s and a few round trips
  // (on loopback: 0.05 s), at most the longest wait given; a ":v2" within that counts.
  for (auto [pause_ms, want] : {std::pair{10, "ARCHIVE_READY:v2"}, {300, "ARCHIVE_READY"}}) {
    std::thread late([&, pause_ms = pause_ms] {
      server->send_all("ARCHIVE_READY", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      server->send_all(":v2\n", 1);
    });
    std::string rest;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(filesend::_recv_handshake(*client, 1, 0.05, &rest, 0.5), want) << pause_ms;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250)) << pause_ms;
    late.join();
    if (pause_ms > 100) { EXPECT_EQ(filesend::_recv_line(*client, 1), ":v2"); }  // it came too late
  }
  server->send_all("\xff\xfe\n", 1);
  EXPECT_THROW(filesend::_recv_line(*client, 1), std::exception);
  server->close();
  try {
    filesend::_recv_line(*client, 1);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "接收数据时出错: 连接已关闭");
  }
}

TEST(RateLimiter, CapacityAndGrants) {
  EXPECT_EQ(filesend::DynamicRateLimiter().capacity(), 12750000.0);
  EXPECT_EQ(filesend::DynamicRateLimiter(100.0).capacity(), 10625000.0);
  EXPECT_EQ(filesend::DynamicRateLimiter(std::string("50")).capacity(), 5312500.0);
  for (auto none : {filesend::DynamicRateLimiter(0.0).capacity(), filesend::DynamicRateLimiter(-5.0).capacity(),
                    filesend::DynamicRateLimiter(std::string("abc")).capacity()})
    EXPECT_EQ(none, 0.0);
  filesend::DynamicRateLimiter off(0.0);
  off.consume(1 << 30);
  EXPECT_EQ(off.get_total_bytes_sent(), 0);

  filesend::DynamicRateLimiter lim;
  lim.consume(1048576);
  EXPECT_LE(lim.allowance(), 12750000.0 - 1048576 + 1);
  lim.consume(524288);
  EXPECT_EQ(lim.get_total_bytes_sent(), 1572864);
  // A request of exactly the capacity on a full bucket is granted; one above it too, once the
  // bucket is full, leaving it owing the difference.
  filesend::DynamicRateLimiter exact(1.0, 1.0);  // 125000 bytes per second
  exact.consume(125000);
  filesend::DynamicRateLimiter above(1.0, 1.0);
  above.consume(200000);
  EXPECT_LT(above.allowance(), 0);
}

TEST(Bandwidth, SpeedsProbeAndSizes) {
  const std::pair<std::vector<double>, std::optional<int>> speeds[] = {
      {{1000, 100}, 1000}, {{54}, 100},   {{300}, 300},     {{2500}, 2500}, {{20000}, 10000},
      {{9223372036854.775807}, 10000}, {{0, -1}, std::nullopt}, {{}, std::nullopt}, {{95}, 100}, {{10500}, 10000}};
  for (auto& [in, out] : speeds) EXPECT_EQ(filesend::bandwidth_from_speeds(in), out);

  testsupport::TempDir sys;
  for (auto [name, speed, device] : {std::tuple{"eth0", "1000\n", true}, std::tuple{"lo", "", false},
                                     std::tuple{"veth1", "10000\n", false}, std::tuple{"wlan0", "-1\n", true}}) {
    fs::create_directories(sys / name);
    if (device) fs::create_directories(sys / name / "device");
    if (*speed) testsupport::write_text(sys / name / "speed", speed);
  }
  EXPECT_EQ(platform::AdapterSpeed(sys.path()).speeds_mbps(), (std::vector<double>{1000}));
  EXPECT_EQ(filesend::detect_network_bandwidth(platform::AdapterSpeed(sys.path())), 1000);
  EXPECT_EQ(filesend::detect_network_bandwidth(platform::AdapterSpeed(sys / "none")), 120);

  EXPECT_EQ(filesend::calculate_dynamic_chunk_size(52428800), 1048576);
  EXPECT_EQ(filesend::calculate_dynamic_chunk_size(52428799), 524288);
  EXPECT_EQ(filesend::calculate_dynamic_chunk_size(104857600, 2), 2097152);
  using P = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(filesend::calculate_dynamic_tcp_buffer_size(100, 1048576), (P{2883584, 2883584}));
  EXPECT_EQ(filesend::calculate_dynamic_tcp_buffer_size(1000, 4194304), (P{4194304, 4194304}));
  EXPECT_EQ(filesend::calculate_dynamic_tcp_buffer_size(200, 1048576), (P{4194304, 4194304}));
  EXPECT_EQ(filesend::calculate_dynamic_tcp_buffer_size(5000, 0, 40), (P{16777216, 16777216}));

  FakeStudent student(peers::loopback(6));
  const int port = testsupport::held_port();
  ASSERT_TRUE(student.listen_file_transfer(port));
  auto mbps = filesend::test_actual_bandwidth(student.ip(), port);
  ASSERT_TRUE(mbps);
  EXPECT_GT(*mbps, 0);
  ASSERT_TRUE(student.wait_file_items(1));
  EXPECT_EQ(student.file_items()[0].data, std::string(1048576, '0'));
  FakeStudent::FileScript s;
  s.bandwidth_reply = "ERR";
  student.set_file_script(s);
  EXPECT_FALSE(filesend::test_actual_bandwidth(student.ip(), port));
  EXPECT_FALSE(filesend::test_actual_bandwidth(student.ip(), testsupport::held_port()));
}
