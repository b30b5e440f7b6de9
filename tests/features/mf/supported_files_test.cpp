// The scan of paths handed to the queue, over real folders, files and links
// made by each case in a temporary directory.
#include "features/mf/supported_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/sql/support/sql_test_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::mf::supported_files {
namespace {

namespace fs = std::filesystem;
namespace depth = usersettings::drop_directories_depth;

// Keys are lower case and carry no dot, so PHOTO.JPG is found under "jpg". There is no entry for
// "txt", which makes dir/notes.txt in the tree below the file every scan has to pass over.
const ExtensionMap kExtensions{{"jpg", MediaType::Image}, {"png", MediaType::Image}, {"mp4", MediaType::Video},
                               {"gif", MediaType::Gif}};

// The folder of the first cases: a picture, a text and a picture one and two
// levels down.
const std::vector<std::string> kTree{"dir/a.jpg", "dir/notes.txt", "dir/sub/b.png", "dir/sub/deeper/c.gif"};

// Rows are filled by position, so a field added or moved here shifts the values of the whole
// table.
struct ScanCase {
  std::string name;
  std::vector<std::string> files;                 // relative; parents are made
  std::vector<std::pair<std::string, std::string>> links;  // link -> target, both relative
  std::vector<std::string> given;                 // relative, or "=" and the text as it is
  Settings settings;
  // An empty {} in a row gives no restriction at all; a list of media types narrows both files
  // given directly and files found in folders.
  std::optional<std::vector<MediaType>> restriction;
  // Compared as an ordered list, so a wrong order or a path listed twice fails the row too.
  std::vector<std::string> expected;              // relative
};

// Each call starts from a fresh Settings holding the extension map, so a change made for one row
// can't reach another.
Settings with(auto change) {
  Settings s{.extensions = kExtensions};
  change(s);
  return s;
}
// Only the extension map is set. Rows using this also pin the defaults of Settings: of kTree only
// dir/a.jpg is expected, because dir/sub/b.png lies one level too deep.
const Settings kDefaults{.extensions = kExtensions};

class Scan : public ::testing::TestWithParam<ScanCase> {
 protected:
  // The argument must not begin with a slash: joining an absolute path would drop the temporary
  // directory and give the path outside it. A NUL inside the text survives, since strings and
  // paths carry their length.
  std::string at(const std::string& relative) const { return (tmp.path() / relative).string(); }
  sql_test::TempDir tmp;
};

TEST_P(Scan, CollectsTheSupportedFiles) {
  const ScanCase& c = GetParam();
  for (const std::string& file : c.files) {
    fs::create_directories(fs::path(at(file)).parent_path());
    // The stream is a temporary, so the byte is flushed and the file closed before the next
    // statement. The content plays no part in what is expected.
    std::ofstream(at(file)) << "x";
  }
  // Targets are made absolute, so "dir/inner" leads to pics beside dir and not to dir/pics. A link
  // can be made before its target exists, which the dangling row needs; the link's own folder,
  // however, must come from a listed file.
  for (const auto& [link, target] : c.links) fs::create_symlink(at(target), at(link));
  std::vector<std::string> given;
  // "=a.jpg" reaches the scan as the bare "a.jpg"; without the mark every path would be made
  // absolute and the relative case could not be written.
  for (const std::string& path : c.given) given.push_back(path.starts_with('=') ? path.substr(1) : at(path));
  std::vector<std::string> expected;
  for (const std::string& path : c.expected) expected.push_back(at(path));

  auto found = collect_with(c.settings, given, c.restriction);
  ASSERT_TRUE(found) << found.error().render();
  EXPECT_EQ(*found, expected);
}

// Depth counts the given folder as the first level: Limited{2} adds dir/sub/b.png but not
// dir/sub/deeper/c.gif. The texts with a NUL state their length, 9 + 1 + 4 = 14 for the first,
// because a plain literal would end at the NUL. In the "ÉPS" names the letter after the hex escape
// must not be a hex digit, or the escape would swallow it.
INSTANTIATE_TEST_SUITE_P(
    Table, Scan,
    ::testing::Values(
        ScanCase{"default_depth_takes_the_folders_own_files", kTree, {}, {"dir"}, kDefaults, {}, {"dir/a.jpg"}},
        ScanCase{"depth_two_adds_the_direct_subfolders",
                 kTree,
                 {},
                 {"dir"},
                 with([](Settings& s) { s.depth = depth::Limited{2}; }),
                 {},
                 {"dir/a.jpg", "dir/sub/b.png"}},
        ScanCase{"unlimited_walks_the_whole_tree",
                 kTree,
                 {},
                 {"dir"},
                 with([](Settings& s) { s.depth = depth::Unlimited{}; }),
                 {},
                 {"dir/a.jpg", "dir/sub/b.png", "dir/sub/deeper/c.gif"}},
        ScanCase{"depth_zero_takes_nothing_from_a_folder",
                 kTree,
                 {},
                 {"dir", "dir/sub/b.png"},
                 with([](Settings& s) { s.depth = depth::Limited{0}; }),
                 {},
                 {"dir/sub/b.png"}},
        ScanCase{"drop_directories_off_keeps_files_given_directly",
                 {"dir/a.jpg", "x.png"},
                 {},
                 {"dir", "x.png"},
                 with([](Settings& s) { s.enable_drop_directories = false; }),
                 {},
                 {"x.png"}},
        ScanCase{"folder_media_types_do_not_apply_to_files_given_directly",
                 {"dir/a.jpg", "dir/v.mp4"},
                 {},
                 {"dir/a.jpg", "dir"},
                 with([](Settings& s) { s.drop_media_types = {MediaType::Video}; }),
                 {},
                 {"dir/a.jpg", "dir/v.mp4"}},
        ScanCase{"a_file_given_directly_and_in_its_folder_is_listed_once",
                 {"dir/a.jpg"},
                 {},
                 {"dir", "dir/a.jpg", "dir"},
                 kDefaults,
                 {},
                 {"dir/a.jpg"}},
        ScanCase{"a_link_to_a_picture_is_taken_under_the_links_path",
                 {"pics/a.jpg"},
                 {{"link.jpg", "pics/a.jpg"}},
                 {"link.jpg"},
                 kDefaults,
                 {},
                 {"link.jpg"}},
        ScanCase{"links_to_folders_are_never_walked",
                 {"pics/a.jpg", "dir/b.png"},
                 {{"linked", "pics"}, {"dir/inner", "pics"}},
                 {"linked", "dir"},
                 with([](Settings& s) { s.depth = depth::Unlimited{}; }),
                 {},
                 {"dir/b.png"}},
        ScanCase{"a_dangling_link_and_a_missing_path_are_left_out",
                 {"a.jpg"},
                 {{"dangling.jpg", "gone.jpg"}},
                 {"dangling.jpg", "missing.jpg", "a.jpg"},
                 kDefaults,
                 {},
                 {"a.jpg"}},
        ScanCase{"extensions_are_lower_cased_and_a_dotless_name_is_its_own",
                 {"PHOTO.JPG", "MP4", "README", "clip.Mp4"},
                 {},
                 {"PHOTO.JPG", "MP4", "README", "clip.Mp4"},
                 kDefaults,
                 {},
                 {"PHOTO.JPG", "MP4", "clip.Mp4"}},
        ScanCase{"a_full_case_mapping_lowers_non_ascii_extensions",
                 {"scan.\xC3\x89PS"},  // "ÉPS"
                 {},
                 {"scan.\xC3\x89PS"},
                 with([](Settings& s) { s.extensions["\xC3\xA9ps"] = MediaType::Pdf; }),
                 {},
                 {"scan.\xC3\x89PS"}},
        ScanCase{"a_relative_path_counts_as_missing", {"a.jpg"}, {}, {"=a.jpg", "=./a.jpg"}, kDefaults, {}, {}},
        // The system would see a text file and a folder before the NUL.
        ScanCase{"a_path_holding_nul_counts_as_missing",
                 {"notes.txt", "dir/a.jpg"},
                 {},
                 {std::string("notes.txt\0.mp4", 14), std::string("dir\0x", 5)},
                 kDefaults,
                 {},
                 {}},
        ScanCase{"an_unreadable_extension_map_supports_nothing",
                 {"a.jpg", "dir/b.png"},
                 {},
                 {"a.jpg", "dir"},
                 Settings{},
                 {},
                 {}},
        ScanCase{"the_restriction_applies_to_files_and_folders",
                 {"a.jpg", "v.mp4", "dir/w.mp4", "dir/b.png"},
                 {},
                 {"a.jpg", "v.mp4", "dir"},
                 kDefaults,
                 std::vector<MediaType>{MediaType::Video},
                 {"v.mp4", "dir/w.mp4"}}),
    test_support::CaseName());

// A folder the scan may not open ends it, naming the folder. Root opens any
// folder, so the scan then runs in a child with the rights of "nobody".
TEST(ScanFailure, AnUnreadableFolderEndsTheScan) {
  sql_test::TempDir tmp;
  const fs::path locked = tmp.path() / "locked";
  fs::create_directories(locked);
  // The file goes in before the folder is closed, as mode 0 would keep a user other than root from
  // creating it. The temporary directory is opened to 0755 so the child can still reach the locked
  // folder under another user.
  std::ofstream(locked / "a.jpg") << "x";
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0);

  // Made before the fork so both processes hold it: a failed expectation in the child would not
  // reach this process, so the child sends its text instead.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to leave through _exit. Returning would run the rest of the test twice and
  // destroy tmp in both processes.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group is dropped before the user, since after setuid the process would no longer have
    // the right to change its group. Status 3 then fails the exit check below.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto found = collect_with(kDefaults, {locked.string()}, std::nullopt);
    // An unexpected success sends a text of its own, so the final comparison shows what happened.
    const std::string text = found ? std::string("no error") : found.error().message();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  // Reading ends when the last writing end is closed, which is why the parent closes its own copy
  // first. It comes before the wait, so a child with a long text can't block on a full pipe.
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(locked.c_str(), 0755);
  // The exit status means something only after a normal exit, so that is tested first. The
  // folder's rights are already back at this point, because a failed ASSERT leaves the test at
  // once.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "supported-files-read-dir-error path=" + locked.string());
}

// ---------------------------------------------------------------- pairing

InputFile input(std::string path, std::string marker) {
  InputFile file;
  file.absolutePath = std::move(path);
  // Parentheses keep the marker a JSON string. Braces could wrap it in an array, and reading it
  // back as a string would then throw.
  file.presetsGlobal = nlohmann::json(std::move(marker));
  return file;
}

// No files are made for these rows; the paths are plain text, and the marker tells which entry a
// file's settings came from.
struct PairCase {
  std::string name;
  std::vector<InputFile> inputs;
  std::vector<std::string> collected;
  std::vector<std::string> excluded;
  std::vector<std::pair<std::string, std::string>> expected;  // path, marker of the settings it got
};

class Pairing : public ::testing::TestWithParam<PairCase> {};

// Entries with equal paths are merged first, then each collected file is matched. A file that no
// entry encloses is missing from the result, as /dx/a.jpg is for the entry /d.
TEST_P(Pairing, EachFileGetsTheSettingsOfItsEntry) {
  const PairCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> got;
  for (const InputFile& file : pair_with_inputs(distinct_inputs(c.inputs), c.collected, c.excluded))
    got.emplace_back(file.absolutePath, file.presetsGlobal->get<std::string>());
  EXPECT_EQ(got, c.expected);
}

// In the row with the root, /de/a.jpg begins with the letters of /d but lies outside that folder,
// so it falls to "/". /d/e/f/g.jpg lies under all three entries and takes the deepest, /d/e.
INSTANTIATE_TEST_SUITE_P(
    Table, Pairing,
    ::testing::Values(
        PairCase{"a_file_given_directly_keeps_its_own_entry",
                 {input("/d", "folder"), input("/d/a.jpg", "own")},
                 {"/d/a.jpg", "/d/b.jpg"},
                 {},
                 {{"/d/a.jpg", "own"}, {"/d/b.jpg", "folder"}}},
        PairCase{"the_longest_enclosing_folder_wins",
                 {input("/d/sub", "inner"), input("/d", "outer")},
                 {"/d/sub/a.jpg", "/d/b.jpg"},
                 {},
                 {{"/d/sub/a.jpg", "inner"}, {"/d/b.jpg", "outer"}}},
        PairCase{"a_name_prefix_is_not_a_folder",
                 {input("/d", "d")},
                 {"/dx/a.jpg"},
                 {},
                 {}},
        PairCase{"the_last_of_equal_paths_gives_the_settings",
                 {input("/a.jpg", "first"), input("/a.jpg", "last")},
                 {"/a.jpg"},
                 {},
                 {{"/a.jpg", "last"}}},
        PairCase{"a_folder_spelled_with_slashes_or_the_root_encloses_its_files",
                 {input("/", "root"), input("/d//", "d"), input("/d/e", "e")},
                 {"/d/a.jpg", "/x.jpg", "/d/e/f/g.jpg", "/de/a.jpg"},
                 {},
                 {{"/d/a.jpg", "d"}, {"/x.jpg", "root"}, {"/d/e/f/g.jpg", "e"}, {"/de/a.jpg", "root"}}},
        PairCase{"of_two_spellings_of_one_folder_the_longer_wins",
                 {input("/d/", "slash"), input("/d", "bare")},
                 {"/d/a.jpg"},
                 {},
                 {{"/d/a.jpg", "slash"}}},
        PairCase{"excluded_paths_are_left_out",
                 {input("/d", "d")},
                 {"/d/out.jpg", "/d/in.jpg"},
                 {"/d/out.jpg"},
                 {{"/d/in.jpg", "d"}}}),
    test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::mf::supported_files
