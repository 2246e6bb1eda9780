// The X11 clipboard layer that the chat pastes pictures through.
#include <gtest/gtest.h>

#include "clipboard_owner.h"
#include "platform/clipboard_image.h"

using platform::ClipboardImage;

TEST(UriList, LocalPathsOnly) {
  EXPECT_EQ(platform::parse_uri_list("# comment\r\nfile:///tmp/a%20b.png\r\nhttp://x/y\r\nfile://localhost/c.png\n"),
            (std::vector<std::string>{"/tmp/a b.png", "/c.png"}));
  EXPECT_EQ(platform::parse_uri_list("copy\nfile:///home/%E5%9B%BE.png"), (std::vector<std::string>{"/home/图.png"}));
  EXPECT_TRUE(platform::parse_uri_list("").empty());
}

TEST(ClipboardImageRead, PngFirstThenFiles) {
  {
    cliptest::ClipboardOwner owner({{"image/png", "\x89PNG small"}, {"text/uri-list", "file:///x.png"}});
    ASSERT_TRUE(owner.owns());
    auto pic = ClipboardImage().read();
    ASSERT_TRUE(pic.png);
    EXPECT_EQ(*pic.png, "\x89PNG small");
  }
  {
    cliptest::ClipboardOwner owner({{"text/uri-list", "file:///tmp/a.png\r\nfile:///tmp/b.png\r\n"}, {"UTF8_STRING", "x"}});
    auto pic = ClipboardImage().read();
    EXPECT_FALSE(pic.png);
    EXPECT_EQ(pic.files, (std::vector<std::string>{"/tmp/a.png", "/tmp/b.png"}));
  }
  {
    cliptest::ClipboardOwner owner(std::map<std::string, std::string>{{"UTF8_STRING", "just text"}});
    auto pic = ClipboardImage().read();
    EXPECT_FALSE(pic.png);
    EXPECT_TRUE(pic.files.empty());
  }
}

TEST(ClipboardImageRead, ALargePictureComesInPieces) {
  std::string big(700000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 13);
  cliptest::ClipboardOwner owner(std::map<std::string, std::string>{{"image/png", big}}, 65536);
  auto pic = ClipboardImage("", 5).read();
  ASSERT_TRUE(pic.png);
  EXPECT_EQ(pic.png->size(), big.size());
  EXPECT_TRUE(*pic.png == big);
}
