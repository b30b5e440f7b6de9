// The asset table generator, checked with outside tools: the reference
// decoder gives back each file, openssl gives each script's hash, identical
// files share one stream; and the generator's refusals and its output kept
// untouched when nothing changed.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "shell/context/asset_tables.hpp"
#include "support/command.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::lib {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string and does not fail here, so a caller has to rule that out where it matters.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Single quotes keep spaces and other shell characters literal. The path itself must not contain a
// single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(AssetTableGenerator, TheReferenceDecoderGivesBackEveryFile) {
  ASSERT_TRUE(test_support::have_command("brotli")) << "scripts/setup installs brotli";
  test_support::TempDir tmp;
  const auto table = test::fixture_assets();
  // With an empty table the loop below would check nothing and still pass.
  ASSERT_FALSE(table.entries().empty());
  for (const auto& [key, stream] : table.entries()) {
    const fs::path file = tmp.path() / "stream.br";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // brotli opens the file. Each turn overwrites the same file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
    const auto decoded = test_support::command_output("brotli -d -c " + quoted(file));
    ASSERT_TRUE(decoded) << key;
    // Keys start with a slash, which has to go: joining a path with an absolute one drops the left
    // side. So "/assets/own.js" becomes "assets/own.js" under the fixture folder.
    EXPECT_EQ(*decoded, read(fs::path(QUENLO_FIXTURE_WEBUI) / std::string(key.substr(1)))) << key;
  }
}

TEST(AssetTableGenerator, EachScriptHashIsOpensslsInWalkOrder) {
  ASSERT_TRUE(test_support::have_command("openssl"));
  const auto table = test::fixture_assets();
  // The order matters, since entry i is compared with hash i. The .mjs file counts as a script as
  // well.
  const char* scripts[] = {"assets/own.js", "assets/probe.js", "assets/same-a.js", "assets/same-b.js",
                           "assets/worker.mjs"};
  ASSERT_EQ(table.global_hashes().size(), std::size(scripts));
  for (std::size_t i = 0; i < std::size(scripts); ++i) {
    const fs::path file = fs::path(QUENLO_FIXTURE_WEBUI) / scripts[i];
    // A SHA-256 digest has 32 bytes, which is 44 characters in base64. That fits on one line, so
    // cutting at the first newline keeps all of it.
    const auto digest = test_support::command_output("openssl dgst -sha256 -binary " + quoted(file) + " | base64");
    ASSERT_TRUE(digest);
    EXPECT_EQ(table.global_hashes()[i].text, "'sha256-" + digest->substr(0, digest->find('\n')) + "'") << scripts[i];
    EXPECT_EQ(table.global_hashes()[i].kind, shell::context::CspHashSource::Kind::Script);
  }
  // Two files with one content: one stored stream, two equal hashes.
  std::map<std::string_view, std::span<const std::uint8_t>> by_key;
  for (const auto& [key, stream] : table.entries()) by_key.emplace(key, stream);
  // Comparing the data pointers shows that the two keys share storage; comparing bytes would also
  // pass for two equal copies.
  EXPECT_EQ(by_key.at("/assets/same-a.js").data(), by_key.at("/assets/same-b.js").data());
  EXPECT_NE(by_key.at("/assets/own.js").data(), by_key.at("/assets/same-a.js").data());
  // Positions 2 and 3 are same-a.js and same-b.js in the list above. The hash list keeps one entry
  // for each file even though the stream is shared.
  EXPECT_EQ(table.global_hashes()[2], table.global_hashes()[3]);
  // Every page has its own, empty, list.
  ASSERT_EQ(table.pages().size(), 1u);
  EXPECT_EQ(table.pages()[0].page, "/index.html");
  EXPECT_TRUE(table.pages()[0].hashes.empty());
}

struct Generated {
  int status;
  std::string output;
};

// The redirection puts the error stream into the output too, so a refusal's message can be
// searched for whichever stream it was written to.
Generated generate(const fs::path& dir, const fs::path& out) {
  const auto r = test_support::run_command(std::string(QUENLO_ASSET_TABLE_GENERATOR) + " assets " + quoted(dir) + " " +
                                           quoted(out) + " quenlo::test::made 2>&1");
  return {r.status, r.output};
}

// Missing parent folders are created, and an existing file is replaced, which the last test uses
// to change a script.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AssetTableGenerator, RefusesAKeyThatIsNotUtf8AndATreeWithoutItsEntryPage) {
  test_support::TempDir tmp;
  write(tmp.path() / "latin" / "index.html", "<p></p>");
  // The byte E9 opens a three-byte sequence in UTF-8, and a dot cannot continue it, so the name is
  // not valid. The tree does have its entry page, which leaves the name as the only cause of
  // refusal.
  write(tmp.path() / "latin" / "assets" / "caf\xe9.js", "1;");
  const Generated latin = generate(tmp.path() / "latin", tmp.path() / "latin.cpp");
  EXPECT_NE(latin.status, 0);
  EXPECT_NE(latin.output.find("is not UTF-8"), std::string::npos) << latin.output;
  EXPECT_FALSE(fs::exists(tmp.path() / "latin.cpp"));

  write(tmp.path() / "pageless" / "assets" / "app.js", "1;");
  // An index.html further down does not count as the entry page, which has to be at the top of the
  // tree.
  write(tmp.path() / "pageless" / "assets" / "index.html", "<p>not at the top</p>");
  const Generated pageless = generate(tmp.path() / "pageless", tmp.path() / "pageless.cpp");
  EXPECT_NE(pageless.status, 0);
  EXPECT_NE(pageless.output.find("has no index.html"), std::string::npos) << pageless.output;
  EXPECT_FALSE(fs::exists(tmp.path() / "pageless.cpp"));
}

// The result starts zeroed, so a file that is not there gives time zero, which also differs from
// the mark used below.
struct timespec modified(const fs::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

TEST(AssetTableGenerator, AnUnchangedTreeLeavesTheSourceUntouched) {
  test_support::TempDir tmp;
  // Nothing here creates the gen folder, so the generator has to make it.
  const fs::path dir = tmp.path() / "webui", out = tmp.path() / "gen" / "assets.cpp";
  write(dir / "index.html", "<p></p>");
  write(dir / "assets" / "app.js", "run();");
  ASSERT_EQ(generate(dir, out).status, 0);
  const std::string first = read(out);
  // This also rules out an empty read, which would make the later comparison with the first text
  // mean nothing.
  ASSERT_NE(first.find("quenlo::test"), std::string::npos);
  // Marked old, so that any write would show.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, out.c_str(), old, 0), 0);

  ASSERT_EQ(generate(dir, out).status, 0);
  EXPECT_EQ(modified(out).tv_sec, 1000000000);
  EXPECT_EQ(read(out), first);

  // A changed script must bring a new write. Without this half, a generator that never rewrote its
  // output would pass the checks above.
  write(dir / "assets" / "app.js", "run(2);");
  ASSERT_EQ(generate(dir, out).status, 0);
  EXPECT_NE(modified(out).tv_sec, 1000000000);
  EXPECT_NE(read(out), first);
}

}  // namespace
}  // namespace quenlo::lib
