// File URLs as the desktop hands them over, and the ones that name nothing
// of ours.
#include "platform/file_uri.hpp"

#include <gtest/gtest.h>

namespace quenlo::platform {
namespace {

// An empty host and localhost both mean this machine, and the scheme's case is ignored. Escapes
// are decoded once, to raw bytes: "%2523" becomes "%23", not "#".
TEST(FileUri, TheDesktopsFormsNameTheirLocalPaths) {
  const struct {
    const char* uri;
    const char* path;
  } cases[] = {
      {"file:///Users/a/My%20File.mov", "/Users/a/My File.mov"},
      {"file://localhost/tmp/c.gif", "/tmp/c.gif"},
      {"FILE:///tmp/x.png", "/tmp/x.png"},
      {"file:///tmp/%C3%A9t%C3%A9.mp4", "/tmp/\xC3\xA9t\xC3\xA9.mp4"},
      {"file:///tmp/a%2523b.pdf", "/tmp/a%23b.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_TRUE(is_file_uri(c.uri));
    const auto path = file_uri_path(c.uri);
    ASSERT_TRUE(path) << path.error().render();
    EXPECT_EQ(*path, c.path);
  }
}

// Another host, a path that is not absolute, an escaped NUL and an escape that is not hexadecimal.
TEST(FileUri, OtherHostsAndBrokenUrlsAreRefused) {
  for (const char* uri : {"file://otherhost/tmp/x.mp4", "file:relative.mp4", "file:///tmp/a%00b.mp4",
                          "file:///tmp/bad%zz.mp4"}) {
    SCOPED_TRACE(uri);
    const auto path = file_uri_path(uri);
    ASSERT_FALSE(path) << *path;
    EXPECT_NE(path.error().render().find("file-uri-invalid"), std::string::npos) << path.error().render();
  }
  // The explicit length, 13 characters before the NUL plus two, keeps the text from ending at the
  // NUL.
  const auto with_nul = file_uri_path(std::string("file:///tmp/a\0b", 15));
  ASSERT_FALSE(with_nul) << *with_nul;
  EXPECT_EQ(with_nul.error().render(), "file-uri-invalid");
  // The scheme counts only at the start and only when complete.
  for (const char* text : {"/tmp/file:x", "quenlo://open", "fil:"}) EXPECT_FALSE(is_file_uri(text)) << text;
}

}  // namespace
}  // namespace quenlo::platform
