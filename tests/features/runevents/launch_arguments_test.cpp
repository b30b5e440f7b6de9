// A launch's arguments sorted into what the program is asked to do.
#include "features/runevents/launch_arguments.hpp"

#include <gtest/gtest.h>

namespace quenlo::features::runevents {
namespace {

TEST(LaunchArguments, EachArgumentGoesWhereItsKindBelongs) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    LaunchArguments expected;
  } cases[] = {
      {"nothing", {}, {.plain = true}},
      {"autostart-alone", {"--autostart"}, {.plain = true}},
      {"headless-alone", {"--headless"}, {.plain = true}},
      {"relative-and-absolute",
       {"a.mp4", "../b/c.png", "/x/./y.gif"},
       {.files = {"/home/me/a.mp4", "/home/b/c.png", "/x/y.gif"}}},
      {"file-urls",
       {"file:///d/My%20b.png", "file://localhost/d/c.pdf", "file://elsewhere/d/e.png"},
       {.files = {"file:///d/My%20b.png", "file://localhost/d/c.pdf", "file://elsewhere/d/e.png"}}},
      {"scheme-any-case",
       {"quenlo://desktop/settings/open?page=general", "QUENLO://desktop/x", "quenlox://y", "/a.mp4"},
       {.urls = {"quenlo://desktop/settings/open?page=general", "QUENLO://desktop/x"},
        .files = {"/a.mp4"}}},
      {"after-double-dash", {"--", "--headless", "--autostart"}, {.files = {"/home/me/--headless", "/home/me/--autostart"}}},
      {"fs-context-menu",
       {"--fs-context-menu=com.quenlo.fs.contextmenu.compress_here", "/d/c.mp4", "rel.png", "quenlo://desktop/x"},
       {.fs_context_menu = FsContextMenuArguments{"com.quenlo.fs.contextmenu.compress_here",
                                                  {"/d/c.mp4", "/home/me/rel.png"}}}},
      {"fs-context-menu-without-paths",
       {"--fs-context-menu=x"},
       {.fs_context_menu = FsContextMenuArguments{"x", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Relative paths are resolved against /home/me and tidied, so ../b/c.png becomes
    // /home/b/c.png, while file URLs keep their text. The last argument is the URL scheme, matched
    // in any case.
    const LaunchArguments sorted = sort_launch_arguments(c.argv, "/home/me", "quenlo");
    EXPECT_EQ(sorted.files, c.expected.files);
    EXPECT_EQ(sorted.urls, c.expected.urls);
    EXPECT_EQ(sorted.plain, c.expected.plain);
    // Must be an ASSERT: once both sides agree, checking `sorted` alone is enough to dereference
    // both below.
    ASSERT_EQ(sorted.fs_context_menu.has_value(), c.expected.fs_context_menu.has_value());
    if (sorted.fs_context_menu) {
      EXPECT_EQ(sorted.fs_context_menu->user_data, c.expected.fs_context_menu->user_data);
      EXPECT_EQ(sorted.fs_context_menu->paths, c.expected.fs_context_menu->paths);
    }
  }
}

}  // namespace
}  // namespace quenlo::features::runevents
