// The file list a drag offers, read into local paths.
#include "shell/gtk/drag_overlay.hpp"

#include <gtest/gtest.h>

namespace quenlo::shell::gtk {
namespace {

TEST(DraggedPaths, OnlyLocalFilesThatAreKept) {
  const struct {
    std::string name;
    // A std::string and not a C string, since one case holds a NUL: its explicit length of 35 is
    // 18 bytes for the first line, one newline and 16 for the second URI.
    std::string data;
    // True when the first line is an operation such as `copy` or `cut` and not a file; `cut` alone
    // therefore gives no paths.
    bool gnome;
    // True drops paths under /var/folders, false keeps them, as the two TemporaryFolders cases
    // show with the same file.
    bool skip_temporary;
    std::vector<std::string> paths;
  } cases[] = {
      {"UriList", "file:///in/a%20b.png\r\nfile:///in/c.mp4\r\n", false, true, {"/in/a b.png", "/in/c.mp4"}},
      {"CommentsRemoteAndBroken",
       "# comment\r\nhttps://example.invalid/x.png\r\nfile://host.invalid/y.png\r\nnot a uri\r\n\r\nfile:///z.png",
       false, true, {"/z.png"}},
      {"HiddenAndEmpty", "file:///in/.secret.png\nfile:///in/.config/\nfile:///in/ok.png\n", false, false, {"/in/ok.png"}},
      {"GnomeAfterItsOperation", "copy\nfile:///in/a.png\nfile:///in/b.png", true, true, {"/in/a.png", "/in/b.png"}},
      {"GnomeOperationOnly", "cut", true, true, {}},
      {"TemporaryFoldersAtTheDrop", "file:///var/folders/t/a.png\nfile:///in/a.png", false, true, {"/in/a.png"}},
      {"TemporaryFoldersOnEnter", "file:///var/folders/t/a.png", false, false, {"/var/folders/t/a.png"}},
      {"NulInsideIsRefused", std::string("file:///in/a\0b.png\nfile:///in/c.png", 35), false, true, {"/in/c.png"}},
      {"Nothing", "", false, true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dragged_paths(c.data, c.gnome, c.skip_temporary), c.paths) << c.name;
}

}  // namespace
}  // namespace quenlo::shell::gtk
