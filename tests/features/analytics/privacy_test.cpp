/*
 * Checks how paths and file URLs in text are replaced by the word "file" plus a lower-cased
 * extension, so that folder and file names drop out. Most tests run a table through one of two
 * entry points: text scrubbing, which finds paths inside a longer message, and single-path
 * redaction, which treats its whole argument as one path. Home directories are mostly passed in as
 * a list, which keeps results independent of the machine. The last test compares the fixed
 * patterns with a Python script, text by text.
 */
#include "features/analytics/privacy.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "support/command.hpp"

namespace quenlo::features::analytics::privacy {
namespace {

// Without a home pass, so that only the fixed patterns act.
std::string scrub(std::string_view text) { return scrub_paths_with_homes(text, {}); }

// A space ends a path, so "/Users/anna/Movies/Trip 2.MOV" is matched only up to "Trip", which has
// no extension, and " 2.MOV" stays as it was. An extension survives with up to 16 letters or
// digits: 16 are kept in lower case, 17 are dropped, and "final_cut" is dropped for its
// underscore.
TEST(Scrub, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"nothing to see here", "nothing to see here"},
      {"open failed: /Users/anna/Movies/Trip 2.MOV", "open failed: file 2.MOV"},
      {"file:///Users/anna/a%20b.PDF?x=1#p", "file.pdf"},
      {"C:\\Users\\anna\\doc.docx", "file.docx"},
      {"FILE:///tmp/x.png", "file.png"},
      {"file:///tmp/x.png", "file.png"},
      {"File:///tmp/x.png", "file.png"},
      {"[/Users/anna/a.mp4]", "[file.mp4]"},
      {"'/tmp/b.gif'", "'file.gif'"},
      {"/Users/anna/film.final_cut", "file"},
      {"/tmp/a.abcdefghijklmnopq", "file"},
      {"/tmp/a.ABCDEFGHIJKLMNOP", "file.abcdefghijklmnop"},
      {"(/tmp/a.txt), next", "(file.txt), next"},
      {"a /tmp/a.mov b /home/x/y.webm c", "a file.mov b file.webm c"},
      {"Movies/a.mov and /Library/Caches/a.db", "Movies/a.mov and /Library/Caches/a.db"},
      {"/Users alone, /tmpfiles/a/b.txt", "/Users alone, /tmpfiles/a/b.txt"},
      {"abc/tmp/x.txt", "abcfile.txt"},
      // The trailing slash belongs to the match (the path class includes "/").
      {"see /var/folders/x/T/tmp123/", "see file"},
      {"d:/media/clip.MKV;", "file.mkv;"},
      {"xC:\\a.txt and 1c:/a.txt", "xC:\\a.txt and 1c:/a.txt"},  // no word boundary
      {"-C:\\a.txt", "-file.txt"},
      {"afile:///tmp/y.png", "afile://file.png"},  // no boundary for the URL, but a listed root
      {"/tmp/.bashrc /tmp/name. /tmp/a/.. /tmp/a/./b.ts/.", "file file file file.ts"},
      {"/tmp/archive.tar.gz", "file.gz"},
      {"file://host/share/x.Mp3#frag?q", "file.mp3"},
      {"/tmp/a.b!!!", "file.b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(scrub(in), out) << in;
}

// The extension is judged after lower-casing: U+212A turns into a plain "k" and passes, while
// U+0130 turns into "i" plus a combining dot and fails, leaving just "file". A drive letter needs
// a word boundary in the Unicode sense, so a letter or circled number right before "C:" blocks the
// match.
TEST(Scrub, UnicodeWhiteSpaceAndWordCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/a.mp4\u2003rest", "file.mp4\u2003rest"},     // em space ends the path
      {"/tmp/a\u00a0b.mp4", "file\u00a0b.mp4"},           // no-break space ends the path
      {"/tmp/a.mp4\x1c" "rest", "file.mp4\x1c" "rest"},   // information separator
      {"éC:\\a.txt", "éC:\\a.txt"},                       // a letter is a word character
      {"中file:///x/a.png", "中file:///x/a.png"},
      {"\u2460C:/a.txt", "\u2460C:/a.txt"},               // so is a number that is no digit
      {"\u0301C:/a.txt", "\u0301file.txt"},               // a combining mark is not
      {"/Users/ánna/ファイル.MOV", "file.mov"},
      {"/tmp/a.\u212a", "file.k"},                        // Kelvin sign lower-cases to "k"
      {"/tmp/a.\u0130", "file"},                          // dotted I lower-cases to two code points
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(scrub(in), out) << in;
}

// The stray byte 0xFF becomes U+FFFD, which does not end a path, so the name behind it is scrubbed
// as well. A lone 0xC3 comes back as the three bytes EF BF BD even though no path matches.
TEST(Scrub, InvalidUtf8IsRepairedBeforeMatching) {
  EXPECT_EQ(scrub("x /Users/an\xffna/secret.mov y"), "x file.mov y");
  EXPECT_EQ(scrub("plain \xc3"), "plain \xEF\xBF\xBD");
}

// Query and fragment are cut before the extension is looked for, so "/a/b.png?x.mov" gives png and
// "/a/b#c.mov?d" gives none. Surrounding quotes and asterisks and a trailing slash are dropped,
// but a trailing hyphen or underscore counts as part of the extension and spoils it.
TEST(RedactFileUrl, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"file:///a/b.PNG", "file.png"},       {"FILE:///a/b.png", "file.png"},
      {"File:///a/b.png", "file.png"},       {"fILE://b", "file"},
      {"/a/b.png?x.mov", "file.png"},        {"/a/b#c.mov?d", "file"},
      {"'/a/b.png'", "file.png"},            {"**/a/b.png**", "file.png"},
      {"/a/b.png-", "file"},                 {"/a/b.png_", "file"},
      {"/a/b.png/", "file.png"},             {"C:\\a\\b.PDF", "file.pdf"},
      {"C:\\a.b\\c", "file"},                {"/a/..", "file"},
      {"/a/...", "file"},                    {"", "file"},
      {"/a/b.1234567890123456", "file.1234567890123456"},
      {"/a/b.12345678901234567", "file"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_file_url(in), out) << in;
}

TEST(HomeDirs, FromEnvironmentValue) {
  using V = std::vector<std::string>;
  EXPECT_EQ(home_dirs("/srv/users/anna"), (V{"/srv/users/anna", "/root"}));
  EXPECT_EQ(home_dirs("/srv/anna//"), (V{"/srv/anna", "/root"}));
  EXPECT_EQ(home_dirs("/root"), (V{"/root"}));
  // A home of "/" must yield no entry of its own, since it would be a prefix of every absolute
  // path.
  EXPECT_EQ(home_dirs("/"), (V{"/root"}));
  EXPECT_EQ(home_dirs("//"), (V{"/root"}));
  EXPECT_EQ(home_dirs("relative"), (V{"/root"}));
  EXPECT_EQ(home_dirs(""), (V{"/root"}));
  EXPECT_EQ(home_dirs(nullptr), (V{"/root"}));
}

// The home is matched whole, spaces included, where the fixed patterns would stop at the space in
// "John Smith". A name that merely begins with a home, such as /rootkit, has to stay as it is.
TEST(Scrub, HomePass) {
  const std::vector<std::string> homes = home_dirs("/srv/John Smith");
  const std::pair<std::string, std::string> cases[] = {
      {"open /srv/John Smith/Videos/a.MP4 failed", "open file.mp4 failed"},
      {"cwd=/srv/John Smith, ok", "cwd=file, ok"},
      {"/srv/John Smithers/a.txt", "/srv/John Smithers/a.txt"},  // another directory
      {"/root/.config/q.toml and /root", "file.toml and file"},
      {"/rootkit/a.txt", "/rootkit/a.txt"},
      {"/root/ next", "file next"},
      {"file:///root/a%20b.PDF?x=1", "file.pdf"},
      {"x/root/a.txt", "xfile.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(scrub_paths_with_homes(in, homes), out) << in;
}

TEST(Scrub, ProcessHomeIsReplaced) {
  EXPECT_EQ(scrub_paths("/root/x.gz"), "file.gz");
  const auto dirs = home_dirs(std::getenv("HOME"));
  // With fewer than two entries dirs[0] is /root, so there is no separate home to test.
  if (dirs.size() < 2) GTEST_SKIP() << "HOME is unset, relative, \"/\" or \"/root\"";
  EXPECT_EQ(scrub_paths("at " + dirs[0] + "/my docs/a.PDF"), "at file docs/a.PDF") << dirs[0];
  EXPECT_EQ(scrub_paths("at " + dirs[0] + "/a.PDF"), "at file.pdf");
}

TEST(Scrub, ThreadsScrubAtTheSameTime) {
  const std::string text = "a /Users/anna/x.mov b C:\\y.pdf c file:///z.png";
  const std::string want = scrub_paths(text);
  std::vector<std::thread> threads;
  // One int for each thread: elements of std::vector<bool> share storage, so threads writing
  // neighbouring ones would race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      bool all = true;
      for (int i = 0; i < 50; ++i) all = all && scrub_paths(text) == want;
      ok[t] = all;
    });
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_TRUE(v);
  EXPECT_EQ(want, "a file.mov b file.pdf c file.png");
}

// The fixed patterns as RE2 spells them against the originals run by Python's `re`.
TEST(Scrub, SameAsPythonReference) {
  if (!test_support::have_command("python3")) GTEST_SKIP();
  const std::vector<std::string> texts = {
      "open failed: /Users/anna/Movies/Trip 2.MOV",
      "file:///Users/anna/a%20b.PDF?x=1#p and FILE:///tmp/x.png, File:///tmp/y.png",
      "C:\\Users\\anna\\doc.docx; d:/x/y.Z7 \"e:\\q\\r.mp4\" xC:/no 9z:/no _a:/no",
      "see /var/folders/x/T/tmp123/ and /var and /var/ and /Users",
      "[/Users/anna/a.mp4] '/tmp/b.gif' (/tmp/a.txt), next {/opt/c.d} </etc/e.f>",
      "/Users/anna/film.final_cut /tmp/a.abcdefghijklmnopq /tmp/a.ABCDEFGHIJKLMNOP",
      "abc/tmp/x.txt /tmpfiles/a/b.txt /Library/a.txt Movies/a.mov",
      "/tmp/.bashrc /tmp/name. /tmp/a/.. /tmp/a/./b.ts/. /tmp/archive.tar.gz /tmp//a.B//",
      "file://host/share/x.Mp3#frag?q file:x.png file:/y.png file:///",
      "/tmp/a.mp4\u2003rest /tmp/b\u00a0c.mp4 /tmp/d.mp4\x1crest /tmp/e.mp4\u3000f /tmp/g\u2028h.i",
      "éC:\\a.txt 中file:///x/a.png \u2460C:/a.txt \u0301C:/a.txt \u0301file:///x/b.png",
      "/Users/ánna/ファイル.MOV /tmp/a.\u212a /tmp/a.\u0130 /tmp/a.\u00c9 /tmp/a.\u03a3",
      "a/tmp/b/c.d!!! /tmp/e.f!!! /tmp/'g.h /tmp/j.k?l=/m.n#o /mnt/%20.%41",
      "text\nwith /home/a/b.c\nlines\t/run/user/1000/x.sock\r\n",
  };
  const auto dir = std::filesystem::temp_directory_path() / ("privacy_ref_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "texts.json";
  // The unnamed stream is closed at the end of this statement, so the script finds the complete
  // file.
  std::ofstream(input) << nlohmann::json(texts).dump();
  auto out = test_support::command_output("python3 '" ANALYTICS_TESTS_DIR "/reference_scrub.py' '" + input.string() + "'");
  // Removed before the first assertion, which would otherwise return early and leave the folder
  // behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out.has_value());
  const auto want = nlohmann::json::parse(*out);
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(scrub(texts[i]), want[i].get<std::string>()) << texts[i];
}

}  // namespace
}  // namespace quenlo::features::analytics::privacy
