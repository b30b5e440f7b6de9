// The pieces the permission check and the page scheme stand on: wildcard
// patterns, URLs split into their parts, and which pages are ours.
#include <gtest/gtest.h>

#include "shell/context/permissions.hpp"
#include "shell/context/scheme.hpp"
#include "shell/context/settings.hpp"
#include "shell/context/url.hpp"

namespace quenlo::shell::context {
namespace {

TEST(WildcardPattern, StarRunsOverAnythingQuestionMarkIsOneCharacter) {
  // A star also matches nothing and runs across "/" and ":", while a question mark needs exactly
  // one character. A backslash makes the next character literal, so "a\\?" in the source matches
  // "a?" but not "ab". The pattern must cover the whole text: "main" does not match "main2".
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*", "", true},           {"*", "a/b:c", true},       {"main", "main", true},   {"main", "main2", false},
      {"main", "mai", false},    {"a?c", "abc", true},       {"a?c", "ac", false},     {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},  {"*://x", "http://x", true}, {"\\*", "*", true},      {"\\*", "a", false},
      {"a\\?", "a?", true},      {"a\\?", "ab", false},      {"**a", "bba", true},     {"", "", true},
  };
  for (const auto& c : cases) {
    const auto p = WildcardPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // The pattern ends in a single backslash with nothing after it to make literal, so it does not
  // compile.
  EXPECT_FALSE(WildcardPattern::compile("main\\"));
}

TEST(ParseUrl, SplitsSchemeAuthorityAndRest) {
  // What stands before the "@" is user information, including its ":1". The host is therefore what
  // follows, and the URL has no port.
  const auto userinfo = parse_url("http://127.0.0.1:1@evil.example/");
  ASSERT_TRUE(userinfo);
  EXPECT_TRUE(userinfo->has_userinfo);
  EXPECT_EQ(userinfo->host, "evil.example");
  EXPECT_FALSE(userinfo->port);

  // Scheme and host are lowered, the port stays text, and rest runs from the first slash with its
  // case, query and fragment kept. path_of then cuts "/x?y#z" down to "/x".
  const auto loud = parse_url("HTTP://LocalHost:8080/x?y#z");
  ASSERT_TRUE(loud);
  EXPECT_EQ(*loud, (UrlParts{.scheme = "http", .has_authority = true, .has_userinfo = false, .host = "localhost",
                             .port = "8080", .rest = "/x?y#z"}));
  EXPECT_EQ(path_of(loud->rest), "/x");

  // Without "//" there is no authority, so the "@" does not mark user information and stays in
  // rest.
  const auto mail = parse_url("mailto:a@b");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->has_authority);
  EXPECT_FALSE(mail->has_userinfo);
  EXPECT_EQ(mail->rest, "a@b");

  const auto file = parse_url("file:///etc/passwd");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host, "");
  EXPECT_EQ(file->rest, "/etc/passwd");

  const auto v6 = parse_url("http://[::1]:80/");
  ASSERT_TRUE(v6);
  // The brackets stay part of the host, so that the colons inside them are not taken for the start
  // of a port.
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, "80");

  // In order: no colon, a scheme that begins with a digit, a port that is not a number, an
  // unclosed bracket, a missing host and an empty scheme.
  for (const char* bad : {"nocolon", "1http://x", "http://h:8x/", "http://[::1/", "http:///x", ":x"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(IsOwnOrigin, OnlyThePageSchemeOnLocalhost) {
  // Case does not matter, but a port, user information or a missing "//" makes the page foreign.
  // So do the http forms that carry the scheme's name in their host.
  const struct {
    const char* uri;
    bool ours;
  } cases[] = {
      {"quenlo-app://localhost/", true},          {"quenlo-app://localhost/index.html?x#y", true},
      {"QUENLO-APP://LOCALHOST/", true},          {"quenlo-app://localhost", true},
      {"quenlo-app://evil/", false},              {"quenlo-app://localhost:1/", false},
      {"quenlo-app://a@localhost/", false},       {"quenlo-app:localhost", false},
      {"http://quenlo-app.localhost/", false},    {"https://quenlo-app.localhost/", false},
      {"quenlo-compat://localhost/", false},      {"http://127.0.0.1:1420/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_origin(c.uri), c.ours) << c.uri;
}

TEST(SemanticVersion, ParsesWholeVersionsOnly) {
  const auto v = parse_version("1.0.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Version{1, 0, 2, "", ""}));
  const auto full = parse_version("2.10.0-rc.1+build.5");
  ASSERT_TRUE(full);
  // The pre-release follows the "-" and the build the "+", both stored without their sign; text()
  // puts them back and gives the input again.
  EXPECT_EQ(*full, (Version{2, 10, 0, "rc.1", "build.5"}));
  EXPECT_EQ(full->text(), "2.10.0-rc.1+build.5");
  // Three numbers are required, without leading zeros; "1.0.2-01" breaks the same rule in its
  // pre-release. A "-" or "+" with nothing after it is refused too.
  for (const char* bad : {"1.0", "1.0.2.3", "01.0.2", "1.0.2-", "1.0.2+", "1.0.2-01", "v1.0.2", "1.0.x", ""})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

}  // namespace
}  // namespace quenlo::shell::context
