// Checks the frame pattern against the verbose original run by Python's `re`.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "stacktrace_parser/parser.hpp"
#include "stacktrace_parser/utils.hpp"

namespace quenlo::stacktrace_parser {
namespace {

namespace fs = std::filesystem;
const fs::path kDir = STACKTRACE_PARSER_TESTS_DIR;

// Binary mode keeps line endings and invalid bytes as they are on disk. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns what the command wrote to standard output, or nothing if it could not be started or
// ended with a non-zero status. The pipe is read to its end before pclose, so long output cannot
// block the child.
std::optional<std::string> run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

// The path printed by the lookup is discarded, so "yes" is the only possible output; a failed
// lookup ends non-zero and counts as no Python.
bool have_python() { return run("command -v python3 >/dev/null 2>&1 && echo yes").value_or("") == "yes\n"; }

std::vector<fs::path> fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kDir / "fixtures"))
    if (e.path().extension() == ".txt" && e.path().filename() != "frame_pattern.txt") out.push_back(e.path());
  // Directory iteration has no defined order; sorting keeps the command line and the traces
  // stable.
  std::sort(out.begin(), out.end());
  return out;
}

nlohmann::json our_matches(std::string_view text) {
  const RE2& re = parser_regex();
  const char* names[] = {"addr_old", "symbol", "addr_new", "path", "lineno", "colno"};
  const auto& index = re.NamedCapturingGroups();
  // One more than the named and unnamed groups, because slot 0 holds the whole match.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(n));
  nlohmann::json out = nlohmann::json::array();
  re2::StringPiece t(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(t, pos, t.size(), RE2::UNANCHORED, g.data(), n)) {
    nlohmann::json m = nlohmann::json::object();
    for (const char* name : names) {
      const auto& s = g[static_cast<std::size_t>(index.at(name))];
      // A group that took no part has a null data pointer and becomes JSON null, which keeps it
      // apart from a group that matched empty text.
      m[name] = s.data() ? nlohmann::json(std::string(s.data(), s.size())) : nlohmann::json(nullptr);
    }
    out.push_back(std::move(m));
    // The groups are views into t, so pointer subtraction gives the offset: a match of 5 bytes
    // found at 10 resumes the search at 15.
    pos = static_cast<std::size_t>(g[0].data() - t.data()) + g[0].size();
  }
  return out;
}

TEST(FramePatternReference, VerbatimPatternIsTheOriginal) {
  EXPECT_EQ(read_file(kDir / "fixtures" / "frame_pattern.txt").size(), 766u);
}

TEST(FramePatternReference, SameGroupsAndFramesAsPython) {
  if (!have_python()) GTEST_SKIP() << "python3 not found";
  auto files = fixtures();
  ASSERT_FALSE(files.empty());
  // Python is started once for all fixtures and its answer is keyed by the path strings passed
  // here. The quotes keep a path with spaces as one argument.
  std::string cmd = "python3 '" + (kDir / "reference_frames.py").string() + "' '" +
                    (kDir / "fixtures" / "frame_pattern.txt").string() + "'";
  for (const fs::path& file : files) cmd += " '" + file.string() + "'";
  auto out = run(cmd);
  ASSERT_TRUE(out.has_value());
  const auto all = nlohmann::json::parse(*out);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const auto& want = all.at(file.string());

    const std::string text = read_file(file);
    // The pattern is given repaired text here, while FrameIter below gets the raw bytes, so its
    // own repair is tested too.
    EXPECT_EQ(our_matches(utils::to_valid_utf8(text)), want.at("matches"));

    nlohmann::json frames = nlohmann::json::array();
    FrameIter it(text);
    while (auto f = it.next()) frames.push_back(*f);
    EXPECT_EQ(frames, want.at("frames"));
  }
}

}  // namespace
}  // namespace quenlo::stacktrace_parser
