/*
 * Extracts archives with unzip() into a temporary directory and checks the files, their modes, the
 * error message and the recorded events. The archives come from make_zip(), from outside programs
 * (python3, zip, 7zz) or from patching the bytes of a finished archive. UnzipTest stores the
 * archive, runs the coroutine to its end and builds the expected error text; the parameterised
 * suites derive from it and add tables of cases. Entries are extracted in central-directory order,
 * so a bad entry leaves the earlier ones in place, while a damaged directory must leave nothing
 * written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/test_support.hpp"
#include "service/archiver/archiver.hpp"
#include "service/archiver/support/recording_observer.hpp"
#include "service/archiver/support/zip_writer.hpp"
#include "service/archiver/zip.hpp"
#include "service/http/support/servers.hpp"
#include "support/files.hpp"
#include "support/failure.hpp"

namespace quenlo::service::archiver {
namespace {

namespace fs = std::filesystem;
using test_support::make_zip;
using test_support::read_file;
using test_support::RecordingObserver;
using test_support::run_program;
using test_support::TempDir;
using test_support::with;
using test_support::random_bytes;
using test_support::write_file;
using test_support::ZipEntry;
using test_support::ZipLayout;

// Compressible and incompressible stretches, more than one copy buffer long.
std::string sample(unsigned seed) {
  // The seed goes into both parts, so two samples differ in their text as well as in their random
  // tail, and entries mixed up with each other would show.
  std::string out;
  for (int i = 0; i < 4000; ++i) out += "line " + std::to_string(i * seed) + " of a sample text\n";
  return out + random_bytes(150 * 1024, seed);
}

mode_t permissions(const fs::path& p) {
  // lstat() reports a link's own mode if one stands where the file should be. The mask keeps the
  // setuid, setgid and sticky bits, so one that survived extraction makes a comparison with 0755
  // fail.
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class UnzipTest : public ::testing::Test {
 protected:
  UnzipTest() : rt_(2) {}

  // Without an observer from the caller each run gets a fresh one, so events of two extractions in
  // one test do not mix. observer_ refers to the latest run.
  Result<void> extract(const fs::path& archive, std::shared_ptr<RecordingObserver> observer = nullptr) {
    if (!observer) observer = std::make_shared<RecordingObserver>();
    observer_ = observer;
    return runtime::test::block_on(rt_.rt(), unzip(archive, out(), observer));
  }
  // The path is the same in each call, so a test has one archive at a time under this name.
  fs::path archive_of(const std::string& bytes) {
    const fs::path p = dir_.path() / "archive.zip";
    write_file(p, bytes);
    return p;
  }
  // The fixture does not create this directory: unzip() makes it, unless a test has put something
  // there first.
  fs::path out() const { return dir_.path() / "out"; }
  std::string failure(const std::string& id_and_path) const { return "archiver-unzip-error: " + id_and_path; }

  runtime::test::CurrentRuntime rt_;
  TempDir dir_;
  std::shared_ptr<RecordingObserver> observer_;
};

// ---- Methods and writers ---------------------------------------------------

struct Inputs {
  // files[i] holds contents[i]; the tests compare the two by index after extraction.
  std::vector<fs::path> files;
  std::vector<std::string> contents;
};

Inputs make_inputs(const fs::path& dir, std::vector<std::string> contents) {
  fs::create_directories(dir);
  Inputs in{.files = {}, .contents = std::move(contents)};
  for (size_t i = 0; i < in.contents.size(); ++i) {
    in.files.push_back(dir / ("input" + std::to_string(i) + ".bin"));
    write_file(in.files.back(), in.contents[i]);
  }
  return in;
}

using Writer = std::function<Result<void>(const fs::path& archive, const Inputs& in)>;

// The method is captured by value, as the writer runs only later, inside a test. Entries get bare
// file names, so each comes out directly under out().
Writer ours(std::uint16_t method) {
  return [method](const fs::path& archive, const Inputs& in) -> Result<void> {
    std::vector<ZipEntry> entries;
    for (size_t i = 0; i < in.files.size(); ++i)
      entries.push_back(ZipEntry(in.files[i].filename().string(), in.contents[i], method));
    write_file(archive, make_zip(entries));
    return {};
  };
}

// The arguments after the script are the archive, the method and the input files. "DEFLATED", for
// example, selects the constant zipfile.ZIP_DEFLATED, and basename() drops the directories.
Writer python(std::string method) {
  return [method](const fs::path& archive, const Inputs& in) {
    std::vector<std::string> args = {
        "-c",
        "import os, sys, zipfile\n"
        "m = getattr(zipfile, 'ZIP_' + sys.argv[2])\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', m) as z:\n"
        "    for p in sys.argv[3:]: z.write(p, os.path.basename(p))\n",
        archive.string(), method};
    for (const auto& f : in.files) args.push_back(f.string());
    return run_program("python3", args);
  };
}

Writer info_zip(std::vector<std::string> flags) {
  return [flags](const fs::path& archive, const Inputs& in) {
    std::vector<std::string> args = flags;
    // -j stores bare names without directories, to match where the test looks for the files. The
    // method flags stand before the archive's name.
    args.insert(args.end(), {"-q", "-j", archive.string()});
    for (const auto& f : in.files) args.push_back(f.string());
    return run_program("zip", args);
  };
}

Writer seven_zip(std::string method) {
  return [method](const fs::path& archive, const Inputs& in) {
    // -tzip asks for a ZIP archive instead of the program's own format, and -mm sets the method
    // used inside it.
    std::vector<std::string> args = {"a", "-bd", "-bso0", "-tzip", "-mm=" + method, archive.string()};
    for (const auto& f : in.files) args.push_back(f.string());
    return run_program("7zz", args);
  };
}

struct MethodCase {
  // Also becomes part of the test's name, where gtest accepts only letters, digits and
  // underscores.
  std::string name;
  Writer writer;
  std::uint16_t method;  // what the archive's entries must use
};
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

class UnzipMethodTest : public UnzipTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(UnzipMethodTest, ComesOutByteIdentical) {
  const auto& c = GetParam();
  // The third input is empty: an entry with no output at all, which must still appear as a file.
  const Inputs in = make_inputs(dir_.path() / "in", {sample(1), sample(2), ""});
  const fs::path archive = dir_.path() / "archive.zip";
  auto written = c.writer(archive, in);
  ASSERT_TRUE(written.has_value()) << written.error().render();
  {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    auto zip = zip::Archive::read(fd);
    ASSERT_TRUE(zip.has_value()) << zip.error().render();
    ASSERT_EQ(zip->entries().size(), in.files.size());
    // Checks the first entry only, since a tool may store an empty file without compressing it.
    // Without this check a tool that fell back to another method would go unnoticed.
    EXPECT_EQ(zip->entries()[0].method, c.method) << "the fixture does not use the method under test";
  }

  auto got = extract(archive);
  ASSERT_TRUE(got.has_value()) << got.error().render();
  for (size_t i = 0; i < in.files.size(); ++i)
    EXPECT_TRUE(read_file(out() / in.files[i].filename()) == in.contents[i]) << in.files[i].filename();
  const auto lines = observer_->lines();
  // Started announces uncompressed bytes; the empty third input adds nothing.
  const std::uint64_t total = in.contents[0].size() + in.contents[1].size();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Started " + std::to_string(total));
  EXPECT_EQ(lines.back(), "Finished");
}

INSTANTIATE_TEST_SUITE_P(
    Writers, UnzipMethodTest,
    ::testing::Values(MethodCase{"ours_stored", ours(0), 0}, MethodCase{"ours_deflate", ours(8), 8},
                      MethodCase{"ours_bzip2", ours(12), 12}, MethodCase{"ours_zstd", ours(93), 93},
                      MethodCase{"ours_lzma_without_end_marker", ours(14), 14},
                      MethodCase{"ours_xz", ours(95), 95}, MethodCase{"python_stored", python("STORED"), 0},
                      MethodCase{"python_deflated", python("DEFLATED"), 8},
                      MethodCase{"python_bzip2", python("BZIP2"), 12}, MethodCase{"python_lzma", python("LZMA"), 14},
                      MethodCase{"infozip_stored", info_zip({"-0"}), 0},
                      MethodCase{"infozip_deflate", info_zip({"-9"}), 8},
                      MethodCase{"infozip_bzip2", info_zip({"-Z", "bzip2"}), 12},
                      MethodCase{"sevenzip_deflate64", seven_zip("Deflate64"), 9},
                      MethodCase{"sevenzip_lzma", seven_zip("LZMA"), 14},
                      MethodCase{"sevenzip_bzip2", seven_zip("BZip2"), 12}),
    [](const auto& info) { return info.param.name; });

// Distances beyond 32 KiB and lengths beyond 258 exist only in Deflate64.
TEST_F(UnzipTest, Deflate64LongDistancesAndLengthsComeOutByteIdentical) {
  // The second copy of the block starts 40 KiB after the first, out of reach for Deflate's 32 KiB
  // window, and the long runs of one letter invite matches far longer than 258 bytes.
  const std::string block = random_bytes(40 * 1024, 7);
  const Inputs in = make_inputs(dir_.path() / "in", {block + block, std::string(1024 * 1024, 'q'),
                                                     random_bytes(70 * 1024, 8) + std::string(100000, 'z')});
  const fs::path archive = dir_.path() / "archive.zip";
  auto written = seven_zip("Deflate64")(archive, in);
  ASSERT_TRUE(written.has_value()) << written.error().render();
  auto got = extract(archive);
  ASSERT_TRUE(got.has_value()) << got.error().render();
  for (size_t i = 0; i < in.files.size(); ++i)
    EXPECT_TRUE(read_file(out() / in.files[i].filename()) == in.contents[i]) << i;
}

// Written to a pipe, zip cannot go back to the local headers: the sizes
// follow the data in descriptors and the central directory.
TEST_F(UnzipTest, EntriesWithDataDescriptorsComeOutByteIdentical) {
  const Inputs in = make_inputs(dir_.path() / "in", {sample(4), "small"});
  const fs::path archive = dir_.path() / "archive.zip";
  // The paths are passed as arguments and not pasted into the script, so they need no escaping
  // there. The second "sh" only fills $0.
  auto written = run_program("sh", {"-c", "zip -q -j - \"$1\" \"$2\" | cat > \"$3\"", "sh", in.files[0].string(),
                                    in.files[1].string(), archive.string()});
  ASSERT_TRUE(written.has_value()) << written.error().render();
  {
    auto zip = zip::Archive::read(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zip.has_value()) << zip.error().render();
    ASSERT_EQ(zip->entries().size(), 2u);
    // Bit 3 of the flags announces a data descriptor. Without it the archive would extract just as
    // well and the test would show nothing about descriptors.
    EXPECT_NE(zip->entries()[0].flags & 0x0008, 0) << "the fixture has no data descriptor";
  }
  auto got = extract(archive);
  ASSERT_TRUE(got.has_value()) << got.error().render();
  for (size_t i = 0; i < in.files.size(); ++i)
    EXPECT_TRUE(read_file(out() / in.files[i].filename()) == in.contents[i]) << i;
}

// Zstandard frames and XZ streams may follow one another in one entry.
TEST_F(UnzipTest, ConcatenatedFramesAndStreamsAreReadToTheEnd) {
  const std::string a = sample(6);
  const std::string b = random_bytes(10000, 6);
  std::vector<ZipEntry> entries;
  for (std::uint16_t method : {93, 95}) {
    // Two complete streams back to back, with the declared size of both. A reader that stopped at
    // the end of the first would deliver only `a` and fall short of that size.
    const std::string packed = test_support::compress(method, a) + test_support::compress(method, b);
    entries.push_back(test_support::precompressed("m" + std::to_string(method), packed, method, a + b));
  }
  auto got = extract(archive_of(make_zip(entries)));
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_TRUE(read_file(out() / "m93") == a + b);
  EXPECT_TRUE(read_file(out() / "m95") == a + b);
}

TEST_F(UnzipTest, Zip64RecordsAndFieldsAreRead) {
  const std::string data = sample(3);
  // The values would fit the ordinary fields, but zip64 fills those with all ones, so the reader
  // has to use the extra field.
  const std::vector<ZipEntry> entries = {with(ZipEntry("big.bin", data, 8), [](ZipEntry& e) { e.zip64 = true; }),
                                         with(ZipEntry("small.txt", "small"), [](ZipEntry& e) { e.zip64 = true; })};
  auto got = extract(archive_of(make_zip(entries, ZipLayout{.central_order = {}, .zip64_end = true})));
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_TRUE(read_file(out() / "big.bin") == data);
  EXPECT_EQ(read_file(out() / "small.txt"), "small");
}

// ---- Order and names --------------------------------------------------------

TEST_F(UnzipTest, CentralDirectoryOrderDecidesOrderAndIndices) {
  const std::vector<ZipEntry> entries = {ZipEntry("a.txt", "a"), ZipEntry("b.txt", "b"),
                                         ZipEntry("../evil", "evil")};
  // The directory lists b.txt, ../evil, a.txt. The bad name thus has index 1, although its data is
  // third in the file, and a.txt comes too late to be written.
  auto got = extract(archive_of(make_zip(entries, ZipLayout{.central_order = {1, 2, 0}, .zip64_end = false})));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), failure("archiver-unzip-invalid-entry-path index=1"));
  EXPECT_EQ(test_support::names_in(out()), std::vector<std::string>{"b.txt"});
}

struct BadName {
  // Names the test, since the bad names themselves hold characters that gtest does not accept
  // there.
  std::string label;
  std::string name;
};
void PrintTo(const BadName& c, std::ostream* os) { *os << c.label; }

class UnzipBadNameTest : public UnzipTest, public ::testing::WithParamInterface<BadName> {};

TEST_P(UnzipBadNameTest, FailsWithItsIndexAndKeepsEarlierEntries) {
  // The bad name is at index 2 because the directory entry "dir/" counts as well. The entry after
  // it must not be written, although nothing is wrong with it.
  const std::vector<ZipEntry> entries = {ZipEntry("first.txt", "1"),
                                         ZipEntry("dir/", ""),
                                         ZipEntry(GetParam().name, "evil"),
                                         ZipEntry("after.txt", "after")};
  auto got = extract(archive_of(make_zip(entries)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), failure("archiver-unzip-invalid-entry-path index=2"));
  EXPECT_EQ(test_support::names_in(out()), (std::vector<std::string>{"dir", "first.txt"}));
  // "../evil" would land beside out, so the parent directory is listed too.
  EXPECT_EQ(test_support::names_in(dir_.path()), (std::vector<std::string>{"archive.zip", "out"}));
  EXPECT_EQ(observer_->lines().back(), "Failed " + failure("archiver-unzip-invalid-entry-path index=2"));
}

INSTANTIATE_TEST_SUITE_P(Names, UnzipBadNameTest,
                         ::testing::Values(BadName{"parent", "../evil"}, BadName{"absolute", "/etc/x"},
                                           BadName{"windows_parent", "..\\evil"},
                                           BadName{"nul", std::string("a\0b", 3)},
                                           BadName{"below_after_descent", "a/../../evil"}),
                         [](const auto& info) { return info.param.label; });

TEST_F(UnzipTest, NamesResolveLexicallyAndBackslashesSeparate) {
  // "a/../b" is resolved as text, so no directory `a` appears in the listing below. A trailing
  // backslash marks a directory like a trailing slash, and "." and doubled slashes vanish.
  const std::vector<ZipEntry> entries = {
      ZipEntry("a/../b", "b"), ZipEntry("bin\\", ""),
      ZipEntry("win\\dir\\file.txt", "w"), ZipEntry("./c//d", "d")};
  auto got = extract(archive_of(make_zip(entries)));
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_EQ(read_file(out() / "b"), "b");
  EXPECT_TRUE(fs::is_directory(out() / "bin"));
  EXPECT_EQ(read_file(out() / "win" / "dir" / "file.txt"), "w");
  EXPECT_EQ(read_file(out() / "c" / "d"), "d");
  EXPECT_EQ(test_support::names_in(out()), (std::vector<std::string>{"b", "bin", "c", "win"}));
}

// ---- Links ------------------------------------------------------------------

TEST_F(UnzipTest, LinkEntryBecomesAFileAndCarriesNoWriteOutside) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // For a Unix host the mode is in the upper 16 bits, and 0120777 says symbolic link. If it were
  // honoured, lnk would point to outside and lnk/x would be written there.
  const std::vector<ZipEntry> entries = {
      with(ZipEntry("lnk", outside.string()), [](ZipEntry& e) { e.external_attributes = 0120777u << 16; }),
      ZipEntry("lnk/x", "payload")};
  auto got = extract(archive_of(make_zip(entries)));
  ASSERT_FALSE(got.has_value());
  // The second entry fails because its parent is now a regular file.
  EXPECT_EQ(got.error().message(), failure("archiver-unzip-create-parent path=" + (out() / "lnk").string()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out() / "lnk")));
  // The link's target has become plain file content.
  EXPECT_EQ(read_file(out() / "lnk"), outside.string());
  EXPECT_TRUE(test_support::names_in(outside).empty());
}

TEST_F(UnzipTest, LinksPlantedInTheDestinationAreNotFollowed) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "file", "original");
  fs::create_directories(out());
  // One link stands where a file is to be written, the other where a parent directory is needed.
  // The first is replaced, the second makes its entry fail.
  fs::create_symlink(outside / "file", out() / "file");
  fs::create_symlink(outside, out() / "planted");
  const std::vector<ZipEntry> entries = {ZipEntry("file", "new"),
                                         ZipEntry("planted/x", "payload")};
  auto got = extract(archive_of(make_zip(entries)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), failure("archiver-unzip-create-parent path=" + (out() / "planted").string()));
  // The link itself gave way to a new file. Had it been opened for writing, "new" would be in
  // outside/file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out() / "file")));
  EXPECT_EQ(read_file(out() / "file"), "new");
  EXPECT_EQ(read_file(outside / "file"), "original");
  EXPECT_EQ(test_support::names_in(outside), std::vector<std::string>{"file"});
}

TEST_F(UnzipTest, DestinationUnderALinkIsUsed) {
  fs::create_directories(dir_.path() / "real");
  // Links are refused below the destination, but the destination itself may be one.
  fs::create_symlink(dir_.path() / "real", out());
  auto got = extract(archive_of(make_zip({ZipEntry("d/f", "f")})));
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_EQ(read_file(dir_.path() / "real" / "d" / "f"), "f");
}

// ---- Modes ------------------------------------------------------------------

struct ModeCase {
  std::string name;
  std::uint16_t host;
  // With host 3 the upper 16 bits are a Unix mode, of which only the nine permission bits are
  // kept: 0104755 gives 0755. With host 0 the lowest bit means read-only and turns 0664 into 0444.
  std::uint32_t attributes;
  mode_t expected;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class UnzipModeTest : public UnzipTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(UnzipModeTest, PermissionsFollowTheHostSystem) {
  const auto& c = GetParam();
  auto got = extract(archive_of(
      make_zip({with(ZipEntry("f", "x"), [&c](ZipEntry& e) { e.host = c.host, e.external_attributes = c.attributes; })})));
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_EQ(permissions(out() / "f"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Hosts, UnzipModeTest,
                         ::testing::Values(ModeCase{"unix_executable", 3, 0100755u << 16, 0755},
                                           ModeCase{"unix_setuid_masked", 3, 0104755u << 16, 0755},
                                           ModeCase{"unix_setgid_sticky_masked", 3, 0103640u << 16, 0640},
                                           ModeCase{"msdos", 0, 0x20, 0664},
                                           ModeCase{"msdos_read_only", 0, 0x21, 0444}),
                         [](const auto& info) { return info.param.name; });

// ---- Damaged data -------------------------------------------------------------

struct DamageCase {
  std::string name;
  ZipEntry entry;  // named "bad.bin"
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class UnzipDamageTest : public UnzipTest, public ::testing::WithParamInterface<DamageCase> {};

// No part of the damaged file stays to look like the whole.
TEST_P(UnzipDamageTest, FailsReadingThatFile) {
  // A copy, as the parameter is const. The table leaves names empty, and setting the same one here
  // fixes the path in the expected error.
  ZipEntry bad = GetParam().entry;
  bad.name = "bad.bin";
  auto got = extract(archive_of(make_zip({ZipEntry("good.txt", "good"), bad})));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), failure("archiver-unzip-read-file path=" + (out() / "bad.bin").string()));
  EXPECT_EQ(read_file(out() / "good.txt"), "good");
  EXPECT_EQ(test_support::names_in(out()), std::vector<std::string>{"good.txt"});
}

// At namespace scope, so the lambdas in the tables can use it without capturing anything.
const std::string kData = sample(5);

// Some cases contradict intact data in the headers (CRC, size, the encryption flag), others damage
// the stream itself. keep_compressed_bytes cuts a real stream, while declared_method puts unpacked
// bytes under a method they were not made with. An empty Deflate64 entry fails as well, since even
// no output needs a final block.
INSTANTIATE_TEST_SUITE_P(
    Entries, UnzipDamageTest,
    ::testing::Values(
        DamageCase{"bad_crc", with(ZipEntry("", kData, 8), [](ZipEntry& e) { e.crc32 = 0x12345678; })},
        DamageCase{"stored_longer_than_declared", with(ZipEntry("", kData), [](ZipEntry& e) { e.uncompressed_size = kData.size() - 1; })},
        DamageCase{"deflate_longer_than_declared", with(ZipEntry("", kData, 8), [](ZipEntry& e) { e.uncompressed_size = 100; })},
        // Small enough for every bound, it gives far more than it declares.
        DamageCase{"zeros_longer_than_declared",
                   with(ZipEntry("", std::string(std::size_t{16} << 20, '\0'), 8), [](ZipEntry& e) { e.uncompressed_size = 300 * 1024; })},
        DamageCase{"shorter_than_declared", with(ZipEntry("", kData, 95), [](ZipEntry& e) { e.uncompressed_size = kData.size() + 1; })},
        DamageCase{"truncated_deflate", with(ZipEntry("", kData, 8), [](ZipEntry& e) { e.keep_compressed_bytes = 5000; })},
        DamageCase{"truncated_bzip2", with(ZipEntry("", kData, 12), [](ZipEntry& e) { e.keep_compressed_bytes = 5000; })},
        DamageCase{"truncated_zstd", with(ZipEntry("", kData, 93), [](ZipEntry& e) { e.keep_compressed_bytes = 5000; })},
        DamageCase{"truncated_lzma", with(ZipEntry("", kData, 14), [](ZipEntry& e) { e.keep_compressed_bytes = 5000; })},
        DamageCase{"truncated_xz", with(ZipEntry("", kData, 95), [](ZipEntry& e) { e.keep_compressed_bytes = 5000; })},
        DamageCase{"encrypted", with(ZipEntry("", kData), [](ZipEntry& e) { e.flags = 1; })},
        DamageCase{"garbage_deflate", with(ZipEntry("", random_bytes(4000, 1)), [](ZipEntry& e) { e.declared_method = 8; })},
        DamageCase{"garbage_deflate64", with(ZipEntry("", random_bytes(4000, 2)), [](ZipEntry& e) { e.declared_method = 9; })},
        DamageCase{"empty_deflate64", with(ZipEntry("", ""), [](ZipEntry& e) { e.declared_method = 9; })},
        DamageCase{"garbage_lzma", with(ZipEntry("", random_bytes(4000, 3)), [](ZipEntry& e) { e.declared_method = 14; })},
        DamageCase{"other_method", with(ZipEntry("", kData), [](ZipEntry& e) { e.declared_method = 99; })}),
    [](const auto& info) { return info.param.name; });

// ---- Damaged directories ------------------------------------------------------

void put32_at(std::string& bytes, size_t at, std::uint32_t v) {
  // Low byte first: 0x00010203 is written as 03 02 01 00. All four positions must already exist,
  // as operator[] neither checks nor extends the string.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t get32_at(const std::string& bytes, size_t at) {
  std::uint32_t v = 0;
  // Starts at the highest byte. The cast matters: a negative char such as 0xFF would be
  // sign-extended and fill the bits above it.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// `id` with "{archive}" standing for the archive's path.
std::string naming(std::string id, const fs::path& archive) {
  // 9 is the length of "{archive}". An id without it is returned unchanged. The table cannot hold
  // the real path, as the temporary directory exists only while a test runs.
  if (auto at = id.find("{archive}"); at != std::string::npos) id.replace(at, 9, archive.string());
  return id;
}

struct DirectoryCase {
  std::string name;
  // Changes the finished archive in place.
  std::function<void(std::string&)> damage;
  std::string id;  // "{archive}" stands for the archive's path
};
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class UnzipDirectoryTest : public UnzipTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(UnzipDirectoryTest, FailsWithItsIdAndWritesNothing) {
  // Indices 0 to 2 in the expected ids refer to these entries. The second is compressed and long,
  // the others are stored and tiny.
  std::string bytes = make_zip({ZipEntry("one.txt", "one"),
                                ZipEntry("two.bin", kData, 8),
                                ZipEntry("three.txt", "three")});
  GetParam().damage(bytes);
  const fs::path archive = archive_of(bytes);
  auto got = extract(archive);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), failure(naming(GetParam().id, archive)));
  // one.txt must be missing even when only a later entry is bad, so each entry has to be located
  // and sized before the first write.
  EXPECT_TRUE(test_support::names_in(out()).empty());
}

// The end record is the last 22 bytes; the central directory's offset is at +16.
size_t end_at(const std::string& b) { return b.size() - 22; }
// Holds for archives without ZIP64 end records; with them this field would be all ones.
size_t directory_at(const std::string& b) { return get32_at(b, end_at(b) + 16); }
// The n-th central record (each is 46 bytes plus its name here).
size_t record_at(const std::string& b, int n) {
  size_t at = directory_at(b);
  // Bytes 28 and 29 hold the name's length. Extra field and comment are not added, as make_zip()
  // writes neither for the entries used here.
  for (int i = 0; i < n; ++i) at += 46 + (static_cast<unsigned char>(b[at + 28]) | (b[at + 29] << 8));
  return at;
}

// Positions in the end record: +8 both counts, +12 directory size, +16 directory offset. In a
// central record: +20 compressed size, +28 name length, +42 local header offset. In a local
// header: +26 name length. Faults within the directory are reported with the archive's path, those
// found by following a record to its local header with that entry's index.
INSTANTIATE_TEST_SUITE_P(
    Damage, UnzipDirectoryTest,
    ::testing::Values(
        DirectoryCase{"empty_file", [](std::string& b) { b.clear(); }, "archiver-unzip-read-archive path={archive}"},
        DirectoryCase{"cut_end_record", [](std::string& b) { b.resize(b.size() - 10); },
                      "archiver-unzip-read-archive path={archive}"},
        DirectoryCase{"cut_in_directory", [](std::string& b) { b.erase(directory_at(b) + 60, 30); },
                      "archiver-unzip-read-archive path={archive}"},
        DirectoryCase{"directory_beyond_file", [](std::string& b) { put32_at(b, end_at(b) + 16, 0x7FFFFFF0); },
                      "archiver-unzip-read-archive path={archive}"},
        DirectoryCase{"directory_size_beyond_file", [](std::string& b) { put32_at(b, end_at(b) + 12, 0xFFFFFF00); },
                      "archiver-unzip-read-archive path={archive}"},
        DirectoryCase{"count_too_large", [](std::string& b) { put32_at(b, end_at(b) + 8, 0xFFFFFFFF); },
                      "archiver-unzip-read-archive path={archive}"},
        DirectoryCase{"name_beyond_directory",
                      [](std::string& b) { b[record_at(b, 2) + 28] = '\xFF', b[record_at(b, 2) + 29] = '\x7F'; },
                      "archiver-unzip-read-archive path={archive}"},
        DirectoryCase{"bad_central_signature", [](std::string& b) { b[record_at(b, 1)] = 'X'; },
                      "archiver-unzip-read-archive path={archive}"},
        DirectoryCase{"zip64_locator_beyond_file",
                      [](std::string& b) {
                        // A locator is 20 bytes long and has the record's 64-bit position at +8.
                        // The lower half set here already points past the end of the file; the
                        // upper half stays 0.
                        std::string locator(20, '\0');
                        put32_at(locator, 0, 0x07064b50);
                        put32_at(locator, 8, 0xFFFFFF00);
                        // Inserted right before the end record, the place where a reader looks for
                        // a locator.
                        b.insert(end_at(b), locator);
                      },
                      "archiver-unzip-read-archive path={archive}"},
        DirectoryCase{"bad_local_signature", [](std::string& b) { b[get32_at(b, record_at(b, 1) + 42)] = 'X'; },
                      "archiver-unzip-size-entry index=1"},
        DirectoryCase{"local_header_beyond_file", [](std::string& b) { put32_at(b, record_at(b, 2) + 42, 0x7FFFFFF0); },
                      "archiver-unzip-size-entry index=2"},
        DirectoryCase{"data_beyond_file", [](std::string& b) { put32_at(b, record_at(b, 1) + 20, 0x7FFFFFF0); },
                      "archiver-unzip-size-entry index=1"},
        DirectoryCase{"local_name_beyond_file",
                      [](std::string& b) {
                        // The central record keeps the right name length. Only the local one grows
                        // to 65535, which moves the start of the data past the end of the file.
                        const size_t local = get32_at(b, record_at(b, 2) + 42);
                        b[local + 26] = '\xFF', b[local + 27] = '\xFF';
                      },
                      "archiver-unzip-size-entry index=2"}),
    [](const auto& info) { return info.param.name; });

// ---- Bounds ---------------------------------------------------------------------

// Each central record of `zip` (one entry) repeated `copies` times, all
// pointing at the same local header and data.
std::string sharing_one_entry(const std::string& zip, std::uint16_t copies) {
  const size_t directory = directory_at(zip);
  // With a single entry, everything between the directory's offset and the end record is its one
  // record.
  const std::string record = zip.substr(directory, end_at(zip) - directory);
  std::string out = zip.substr(0, directory);
  for (std::uint16_t i = 0; i < copies; ++i) out += record;
  std::string end = zip.substr(end_at(zip));
  // Both counts, for this disk and in total, must agree with the copies. The directory's offset
  // stays valid, since the bytes in front of it are unchanged.
  end[8] = end[10] = static_cast<char>(copies & 0xFF);
  end[9] = end[11] = static_cast<char>(copies >> 8);
  put32_at(end, 12, static_cast<std::uint32_t>(record.size() * copies));
  return out + end;
}

// The entries are empty, so that only their number breaks a bound.
std::string many_entries(size_t count) {
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < count; ++i) entries.push_back(ZipEntry("e" + std::to_string(i), ""));
  return make_zip(entries);
}

// `junk` bytes after the central records, counted in the directory's size.
std::string padded_directory(std::string zip, size_t junk) {
  const size_t end = end_at(zip);
  // Must come before the insertion, which moves the end record away from `end`. Two records of 47
  // bytes and 16 MiB + 1 - 94 of junk give 16777217.
  put32_at(zip, end + 12, get32_at(zip, end + 12) + static_cast<std::uint32_t>(junk));
  zip.insert(end, junk, '\0');
  return zip;
}

// An entry that declares `size` bytes from `compressed` bytes of (garbage) Deflate data.
ZipEntry declaring(std::string name, std::uint64_t size, size_t compressed, unsigned seed) {
  // The bytes are stored as they are and only called Deflate. Decoding them would end in a read
  // error, so a limit error shows that the declared size was judged first.
  return with(ZipEntry(std::move(name), random_bytes(compressed, seed)), [size](ZipEntry& e) {
    e.declared_method = 8;
    e.uncompressed_size = size;
  });
}

constexpr std::uint64_t kMiB = 1 << 20;

struct BoundCase {
  std::string name;
  // A function, so that the large archives are built only when their test runs.
  std::function<std::string()> archive;
  std::string id;  // "{archive}" stands for the archive's path
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class UnzipBoundTest : public UnzipTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(UnzipBoundTest, IsRefusedNamingTheArchiveBeforeAnythingIsWritten) {
  const fs::path archive = archive_of(GetParam().archive());
  auto got = extract(archive);
  ASSERT_FALSE(got.has_value());
  const std::string id = naming(GetParam().id, archive);
  EXPECT_EQ(got.error().message(), failure(id));
  // The failure is the only event: the bounds are checked before Started is sent.
  EXPECT_EQ(observer_->lines(), std::vector<std::string>{"Failed " + failure(id)});
  EXPECT_TRUE(test_support::names_in(out()).empty());
}

// The bounds: 10,000 entries, a 16 MiB directory, 1 GiB in all, 500 bytes per
// compressed byte of an entry and of the archive, any ratio up to 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Archives, UnzipBoundTest,
    ::testing::Values(
        // 1.5 MiB of zeros deflate to about 1.5 KB: 500 times that is under the floor.
        BoundCase{"deflated_zeros",
                  [] {
                    return make_zip({ZipEntry("first.txt", "first"), ZipEntry("zeros", std::string(3 * kMiB / 2, '\0'), 8)});
                  },
                  "archiver-unzip-limit-exceeded path={archive} index=1 bound=entry-ratio value=1572864 limit=1048576"},
        BoundCase{"entry_declaring_more_than_its_ratio",
                  [] { return make_zip({declaring("big", 501 * kMiB, kMiB, 1)}); },
                  "archiver-unzip-limit-exceeded path={archive} index=0 bound=entry-ratio value=525336576 limit=524288000"},
        // 16 entries of 1 MiB each, all made of one deflated MiB of about 1 KB.
        BoundCase{"entries_sharing_their_data",
                  [] { return sharing_one_entry(make_zip({ZipEntry("z", std::string(kMiB, '\0'), 8)}), 16); },
                  "archiver-unzip-limit-exceeded path={archive} bound=archive-ratio value=16777216 limit=1048576"},
        // Two entries of 550 MiB, each within its ratio.
        BoundCase{"more_than_a_gibibyte",
                  [] {
                    // Each entry may declare 2 MiB * 500 = 1000 MiB and the archive about twice
                    // that, so 550 MiB passes both ratios and the sum of 1100 MiB breaks only the
                    // total.
                    return make_zip({declaring("a", 550 * kMiB, 2 * kMiB, 2), declaring("b", 550 * kMiB, 2 * kMiB, 3)});
                  },
                  "archiver-unzip-limit-exceeded path={archive} bound=total-bytes value=1153433600 limit=1073741824"},
        BoundCase{"too_many_entries", [] { return many_entries(10'001); },
                  "archiver-unzip-limit-exceeded path={archive} bound=entries value=10001 limit=10000"},
        // Two records of 47 bytes, then junk up to one byte over 16 MiB.
        BoundCase{"directory_too_large",
                  [] {
                    return padded_directory(make_zip({ZipEntry("a", "a"), ZipEntry("b", "b")}), 16 * kMiB + 1 - 94);
                  },
                  "archiver-unzip-limit-exceeded path={archive} bound=directory-bytes value=16777217 limit=16777216"}),
    [](const auto& info) { return info.param.name; });

// What the process has had mapped at most; a decoder that allocated its
// window whole would raise it by that window.
std::uint64_t peak_mapped_bytes() {
  // VmPeak is a high-water mark that never falls, so the difference between two readings is what
  // the code in between added to it. The kernel gives the value in units of 1024 bytes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmPeak:")) return std::stoull(line.substr(7)) * 1024;
  ADD_FAILURE() << "no VmPeak";
  return 0;
}

// Half of the 2 GiB that the headers name: allocating such a window would surely exceed it, while
// an ordinary extraction stays far below.
constexpr std::uint64_t kBigAllocation = std::uint64_t{1} << 30;

struct WindowCase {
  std::string name;
  std::uint16_t method;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class UnzipWindowTest : public UnzipTest, public ::testing::WithParamInterface<WindowCase> {};

// A window of 2 GiB is refused before it is allocated and leaves no file; one
// of 128 MiB, the most allowed, decodes.
TEST_P(UnzipWindowTest, OverTheLimitIsRefusedBeforeItIsAllocated) {
  const std::string data = sample(9);
  const fs::path archive = dir_.path() / "archive.zip";
  const std::uint16_t method = GetParam().method;
  // Same data, different header: a log of 31 names 2 GiB, and 27 names 128 MiB, the 134217728
  // bytes of the limit.
  const auto zip_with_window = [&](unsigned log) {
    const std::string packed = test_support::compress_with_window(method, data, log);
    return make_zip({ZipEntry("first.txt", "first"), test_support::precompressed("windowed", packed, method, data)});
  };
  write_file(archive, zip_with_window(31));
  // Read after the archive is built, so that memory used for compressing is not counted against
  // the extraction.
  const std::uint64_t peak_before = peak_mapped_bytes();
  auto got = extract(archive);
  EXPECT_LT(peak_mapped_bytes() - peak_before, kBigAllocation);
  ASSERT_FALSE(got.has_value());
  const std::string id =
      "archiver-unzip-limit-exceeded path=" + archive.string() + " index=1 bound=window-bytes limit=134217728";
  EXPECT_EQ(got.error().message(), failure(id));
  EXPECT_EQ(observer_->lines().back(), "Failed " + failure(id));
  // Unlike the bounds on sizes and counts, the window is judged when its entry's turn comes, so
  // the entry before it is already written.
  EXPECT_EQ(test_support::names_in(out()), std::vector<std::string>{"first.txt"});

  // Proves that the limit is inclusive. The same destination is used, so first.txt from the failed
  // run is replaced.
  write_file(archive, zip_with_window(27));
  auto at_limit = extract(archive);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().render();
  EXPECT_TRUE(read_file(out() / "windowed") == data);
}

INSTANTIATE_TEST_SUITE_P(Methods, UnzipWindowTest,
                         ::testing::Values(WindowCase{"xz", 95}, WindowCase{"zstd", 93}),
                         [](const auto& info) { return info.param.name; });

// The five LZMA properties after ZIP's four header bytes: the dictionary is
// the little-endian 32-bit value at 5.
std::string with_lzma_dictionary(std::string packed, std::uint32_t dictionary) {
  put32_at(packed, 5, dictionary);
  return packed;
}

// An LZMA dictionary never exceeds its entry, whose output the reader holds to
// its size: a 2 GiB one named by a small entry is not allocated, and one
// that a large entry could use is refused before the decoder starts.
TEST_F(UnzipTest, LzmaDictionaryIsHeldToItsEntry) {
  const std::string data = sample(10);
  // 0x80000000 is 2 GiB. The matches reach back no farther than the data is long, so a dictionary
  // held to the entry's size still decodes them.
  const std::string packed = with_lzma_dictionary(test_support::compress(14, data), 0x80000000u);
  const fs::path archive = archive_of(make_zip({test_support::precompressed("small", packed, 14, data)}));
  std::uint64_t peak_before = peak_mapped_bytes();
  auto got = extract(archive);
  EXPECT_LT(peak_mapped_bytes() - peak_before, kBigAllocation);
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_TRUE(read_file(out() / "small") == data);

  // Garbage after the header: the decoder must not start at all.
  const std::string garbage = with_lzma_dictionary(std::string(9, '\0') + random_bytes(2 * kMiB, 4), 0x80000000u);
  const ZipEntry large = with(ZipEntry("large", garbage), [](ZipEntry& e) {
    e.data[2] = 5;     // five property bytes
    e.data[4] = 0x5D;  // lc 3, lp 0, pb 2
    e.declared_method = 14;
    // More than the 128 MiB window limit, but less than the 1 GiB total and the roughly 1000 MiB
    // that 2 MiB of data may declare, so the window bound is the one that breaks. The error's
    // value is this size, 268435456, and not the 2 GiB in the header.
    e.uncompressed_size = 256 * kMiB;
  });
  // Clears the first extraction's file, so that the last check sees only what the second one
  // wrote.
  fs::remove_all(out());
  write_file(archive, make_zip({large}));
  peak_before = peak_mapped_bytes();
  got = extract(archive);
  EXPECT_LT(peak_mapped_bytes() - peak_before, kBigAllocation);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), failure("archiver-unzip-limit-exceeded path=" + archive.string() +
                                           " index=0 bound=window-bytes value=268435456 limit=134217728"));
  EXPECT_TRUE(test_support::names_in(out()).empty());
}

// ---- Retries and events ---------------------------------------------------------

// A read-only file left by an earlier run is replaced, also for a user who is
// not root (root may write into a 0o555 file anyway).
TEST_F(UnzipTest, SecondRunOverReadOnlyFileSucceedsForAnyUser) {
  // Set only in the child process that this test starts below; it names the directory prepared by
  // the parent.
  const char* child_dir = std::getenv("QUENLO_UNZIP_RETRY_DIR");
  const fs::path work = child_dir ? fs::path(child_dir) : dir_.path() / "shared";
  const std::vector<ZipEntry> entries = {
      with(ZipEntry("tool", "tool"), [](ZipEntry& e) { e.external_attributes = 0100555u << 16; })};
  // Root is not stopped by a file's mode, so the retry would prove nothing. Root prepares the
  // archive and runs this same test again as another user.
  if (child_dir == nullptr && ::geteuid() == 0) {
    fs::create_directories(work);
    write_file(work / "archive.zip", make_zip(entries));
    // The other user has to create out in this directory and also needs access to the directory
    // above it.
    fs::permissions(work, fs::perms::all);
    fs::permissions(dir_.path(), fs::perms::all);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // --clear-groups drops the supplementary groups as well, and the filter keeps the child to
    // this one test.
    auto ran = run_program("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                       "QUENLO_UNZIP_RETRY_DIR=" + work.string(), self,
                                       "--gtest_filter=UnzipTest.SecondRunOverReadOnlyFileSucceedsForAnyUser"});
    ASSERT_TRUE(ran.has_value()) << ran.error().render();
    // Looks at the file the child left behind; the parent extracts nothing itself.
    EXPECT_EQ(permissions(work / "out" / "tool"), 0555);
    return;
  }
  if (child_dir == nullptr) {
    fs::create_directories(work);
    write_file(work / "archive.zip", make_zip(entries));
  }
  // Catches a child that still runs as root, for which the loop below would pass without meaning.
  ASSERT_NE(::geteuid(), 0u);
  // The first run leaves the file with mode 0555. The second must replace it, as opening it for
  // writing would be denied to this user.
  for (int run = 0; run < 2; ++run) {
    auto got = runtime::test::block_on(
        rt_.rt(), unzip(work / "archive.zip", work / "out", std::make_shared<RecordingObserver>()));
    ASSERT_TRUE(got.has_value()) << "run " << run << ": " << got.error().render();
    EXPECT_EQ(permissions(work / "out" / "tool"), 0555);
  }
}

TEST_F(UnzipTest, AllEmptyArchiveGivesStartedZeroThenFinished) {
  // One archive has no entries, the other has a directory and two empty files, one of them
  // compressed. In both the total is 0 and no Progress is reported.
  for (const auto& entries : {std::vector<ZipEntry>{},
                              std::vector<ZipEntry>{ZipEntry("d/", ""),
                                                    ZipEntry("d/empty", ""),
                                                    ZipEntry("e", "", 8)}}) {
    auto got = extract(archive_of(make_zip(entries)));
    ASSERT_TRUE(got.has_value()) << got.error().render();
    EXPECT_EQ(observer_->lines(), (std::vector<std::string>{"Started 0", "Finished"}));
  }
}

// With its forwarding task held up by a slow Started, an extraction still
// reports Started and its Progress before the outcome.
TEST_F(UnzipTest, SlowForwardingStillEndsWithTheOutcome) {
  std::vector<ZipEntry> entries;
  std::uint64_t total = 0;
  for (unsigned i = 0; i < 8; ++i) {
    entries.push_back(ZipEntry("f" + std::to_string(i), sample(i + 1)));
    total += entries.back().data.size();
  }
  const fs::path archive = archive_of(make_zip(entries));
  for (bool fails : {false, true}) {
    // The ninth entry has index 8. Its one byte is part of the total in Started, which is why 1 is
    // added below: the sizes are summed before this name is refused.
    if (fails) {
      entries.push_back(ZipEntry("../evil", "x"));
      write_file(archive, make_zip(entries));
    }
    // Started takes 100 ms to deliver, so the extraction runs ahead of its observer. Order must
    // survive that, both in success and in failure.
    auto observer = std::make_shared<RecordingObserver>(
        RecordingObserver::Options{.started_delay = std::chrono::milliseconds(100), .progress_jammed = false});
    auto got = extract(archive, observer);
    EXPECT_EQ(test_support::failure_message(got),
              fails ? failure("archiver-unzip-invalid-entry-path index=8") : "(succeeded)");
    const auto lines = observer->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "Started " + std::to_string(total + (fails ? 1 : 0)));
    EXPECT_EQ(lines.back(), fails ? "Failed " + failure("archiver-unzip-invalid-entry-path index=8") : "Finished");
    // Starting from 0 also rules out a report of no bytes.
    std::uint64_t last = 0;
    for (const auto& p : observer->progress()) {
      EXPECT_GT(p.processed_bytes, last);
      EXPECT_LE(p.processed_bytes, p.total_bytes);
      EXPECT_FLOAT_EQ(p.percentage, static_cast<float>(p.processed_bytes) / static_cast<float>(p.total_bytes) * 100.0F);
      last = p.processed_bytes;
    }
  }
}

TEST_F(UnzipTest, MissingArchiveFailsOpening) {
  const fs::path archive = dir_.path() / "missing.zip";
  auto got = extract(archive);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), failure("archiver-unzip-open-archive path=" + archive.string()));
  // Even a failure before anything was read reaches the observer, as its only event.
  EXPECT_EQ(observer_->lines(), std::vector<std::string>{"Failed " + failure("archiver-unzip-open-archive path=" +
                                                                               archive.string())});
}

}  // namespace
}  // namespace quenlo::service::archiver
