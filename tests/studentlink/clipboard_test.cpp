// The X11 clipboard layer that the chat pastes pictures through.
#include <gtest/gtest.h>

#include "platform/clipboard_image.h"
#include "support/private_display.h"
// Last: Xlib's macros would clash with the headers above.
#include "clipboard_owner.h"

using platform::ClipboardImage;

TEST(UriList, LocalPathsOnly) {
  EXPECT_EQ(platform::parse_uri_list("# comment\r\nfile:///tmp/a%20b.png\r\nhttp://x/y\r\nfile://localhost/c.png\n"),
            (std::vector<std::string>{"/tmp/a b.png", "/c.png"}));
  EXPECT_EQ(platform::parse_uri_list("copy\nfile:///home/%E5%9B%BE.png"), (std::vector<std::string>{"/home/图.png"}));
  EXPECT_TRUE(platform::parse_uri_list("").empty());
}

// The clipboard belongs to a display: each test has one of its own.
TEST(ClipboardImageRead, PngFirstThenFiles) {
  testsupport::PrivateDisplay display;
  using Offers = std::map<std::string, std::string>;
  {
    cliptest::ClipboardOwner owner(Offers{{"image/png", "\x89PNG small"}, {"text/uri-list", "file:///x.png"}}, 65536,
                                   display.name());
    ASSERT_TRUE(owner.owns());
    auto pic = ClipboardImage(display.name()).read();
    ASSERT_TRUE(pic.png);
    EXPECT_EQ(*pic.png, "\x89PNG small");
  }
  {
    cliptest::ClipboardOwner owner(Offers{{"text/uri-list", "file:///tmp/a.png\r\nfile:///tmp/b.png\r\n"}, {"UTF8_STRING", "x"}},
                                   65536, display.name());
    auto pic = ClipboardImage(display.name()).read();
    EXPECT_FALSE(pic.png);
    EXPECT_EQ(pic.files, (std::vector<std::string>{"/tmp/a.png", "/tmp/b.png"}));
  }
  {
    cliptest::ClipboardOwner owner(Offers{{"UTF8_STRING", "just text"}}, 65536, display.name());
    auto pic = ClipboardImage(display.name()).read();
    EXPECT_FALSE(pic.png);
    EXPECT_TRUE(pic.files.empty());
  }
}

TEST(ClipboardImageRead, ALargePictureComesInPieces) {
  std::string big(700000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 13);
  testsupport::PrivateDisplay display;
  cliptest::ClipboardOwner owner(std::map<std::string, std::string>{{"image/png", big}}, 65536, display.name());
  auto pic = ClipboardImage(display.name(), 5).read();
  ASSERT_TRUE(pic.png);
  EXPECT_EQ(pic.png->size(), big.size());
  EXPECT_TRUE(*pic.png == big);
}
