#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "features/l10n/bundle.hpp"
#include "features/l10n/ftl.hpp"
#include "features/l10n/langid.hpp"

namespace quenlo::features::l10n {
namespace {

std::string format(const Bundle& bundle, std::string_view id, const FluentArgs& args = {}) {
  auto formatted = bundle.format(id, args);
  return formatted ? formatted->text : "<none>";
}

std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// `n` selects, each in the only variant of the one outside it.
std::string nested_selects(int n) { return repeat("{ $x ->\n *[a] ", n) + "x" + repeat("\n}", n); }

TEST(LanguageIds, CanonicalFormsAndRefusals) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"en_us", "en-US"},       {"zh-hant-tw", "zh-Hant-TW"}, {"sr-latn", "sr-Latn"},   {"  ", std::nullopt},
      {"", std::nullopt},       {" pt_br ", "pt-BR"},         {"es-419", "es-419"},     {"und", "und"},
      {"de-1996-AT", "de-1996-AT"}, {"x", "x"},               {"en-US-POSIX", "en-US-posix"},
  };
  // Underscores become hyphens, the script gets a capital, the region capitals and a named variant
  // small letters. Blank text gives no locale, but "x", which the parser below refuses, comes
  // through as it is.
  for (const auto& [text, want] : cases) EXPECT_EQ(normalise_locale(text), want) << text;
  for (std::string_view refused : {"x", "", "e1", "en--US", "Hant", "en-US-x", "toolonglanguage", "en-a"})
    EXPECT_FALSE(parse_language_identifier(refused)) << refused;
  EXPECT_EQ(normalise_locale_or_default(" \t", "en"), "en");
}

TEST(LanguageIds, CandidatesDropVariantsRegionThenScript) {
  // From the most to the least specific, so a caller can take the first that it has.
  EXPECT_EQ(locale_candidates("zh-Hant-TW"), (std::vector<std::string>{"zh-Hant-TW", "zh-Hant", "zh"}));
  EXPECT_EQ(locale_candidates("de_AT"), (std::vector<std::string>{"de-AT", "de"}));
  EXPECT_EQ(locale_candidates("ca-ES-valencia"), (std::vector<std::string>{"ca-ES-valencia", "ca-ES", "ca"}));
  EXPECT_EQ(locale_candidates("fr"), (std::vector<std::string>{"fr"}));
  // A text that is no identifier is its own only candidate, with just the underscore replaced.
  EXPECT_EQ(locale_candidates("not_a-locale!"), (std::vector<std::string>{"not-a-locale!"}));
}

TEST(LanguageIds, SystemLocaleFollowsGettextOrder) {
  using Env = std::map<std::string, std::string>;
  // LANGUAGE, LC_ALL and LC_MESSAGES each go before LANG, and an empty LANGUAGE counts as unset.
  // Of a list the first entry is taken, and what follows "." or "@" is cut off. C and POSIX mean
  // no locale, and POSIX in LC_ALL ends the search although LANG names German.
  const std::vector<std::pair<Env, std::optional<std::string>>> cases = {
      {{{"LANGUAGE", "pt_BR:en"}, {"LANG", "de_DE.UTF-8"}}, "pt-BR"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "fr_FR.UTF-8@euro"}, {"LANG", "de_DE"}}, "fr-FR"},
      {{{"LC_MESSAGES", "sv_SE"}, {"LANG", "de_DE"}}, "sv-SE"},
      {{{"LANG", "de_AT.UTF-8"}}, "de-AT"},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [env, want] : cases) {
    // Reads the row's map, so the environment the tests run in has no influence.
    auto getenv = [&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(system_locale_from(getenv), want) << testing::PrintToString(env);
  }
}

TEST(FtlReader, EveryErrorIsNamedByItsLine) {
  const ftl::Resource r = ftl::parse("ok = fine\nbad = { $x\nalso-ok = yes\n1bad = no\nf = { NUMBER($n) }\n"
                                     "t = { -term(case: \"x\") }\n#bad comment\n.orphan = x\n");
  // The count is asserted before the errors are indexed.
  ASSERT_EQ(r.errors.size(), 5u) << testing::PrintToString(r.errors);
  EXPECT_TRUE(r.errors[0].starts_with("line 2: ")) << r.errors[0];
  EXPECT_TRUE(r.errors[1].starts_with("line 4: ")) << r.errors[1];
  EXPECT_TRUE(r.errors[2].starts_with("line 5: ")) << r.errors[2];
  EXPECT_TRUE(r.errors[3].starts_with("line 6: ")) << r.errors[3];
  EXPECT_TRUE(r.errors[4].starts_with("line 8: ")) << r.errors[4];
  EXPECT_EQ(r.entries.size(), 2u);
}

TEST(FtlReader, ReadsWhatTheReferenceReads) {
  struct Case {
    std::string ftl;
    std::string want;
  };
  // A value is wrapped in isolates only when its pattern holds something else too, so `{\t$x\t}`
  // alone gives a bare X. The common indent is taken off a block: in the third row the placeable
  // starts at column 0, so the text keeps its four spaces.
  const std::vector<Case> cases = {
      {"m =\n{ $x } items\n", "\u2068X\u2069 items"},
      {"m = Start\n{ $x }\n", "Start\n\u2068X\u2069"},
      {"m =\n    text\n{ $x }\n", "    text\n\u2068X\u2069"},
      {"m = {\t$x\t}\n", "X"},
      {"m = { $x\t->\n\t[X] x\n\t*[other] other\n\t}\n", "x"},
      {"#x\n####\n#!\nm = Text\n", "Text"},
      {"  stray\n\tstray\nm = Text\n    .attr = A\n  \tand\n", "Text"},
      {"m = a\n\t b\n", "a\n\tb"},
  };
  for (const auto& c : cases) {
    auto bundle = build_bundle("en", c.ftl, "en");
    ASSERT_TRUE(bundle) << c.ftl << ": " << bundle.error().message();
    EXPECT_EQ(format(**bundle, "m", {{"x", std::string("X")}}), c.want) << c.ftl;
  }
}

TEST(FtlReader, NestingPastTheBoundIsAnErrorOfItsEntry) {
  const std::string braces = repeat("{ ", 100'000) + "\"x\"" + repeat(" }", 100'000);
  // Two inputs far past the bound, which unbounded recursion might not survive, and one that is a
  // single level past it.
  for (const std::string& deep : {braces, nested_selects(20'000), nested_selects(ftl::kMaxNesting + 1)}) {
    // The good entries on both sides show that only `m` is lost.
    const ftl::Resource r = ftl::parse("a = A\nm = " + deep + "\nb = B\n");
    ASSERT_EQ(r.errors.size(), 1u) << testing::PrintToString(r.errors);
    EXPECT_EQ(r.errors[0], fmt::format("line 2: placeables nested deeper than {}", ftl::kMaxNesting));
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].id, "b");
  }
  // Exactly at the bound a text still reads.
  const std::string at_bound = repeat("{ ", ftl::kMaxNesting) + "\"x\"" + repeat(" }", ftl::kMaxNesting);
  auto bundle = build_bundle("en", "m = " + at_bound + "\n", "en");
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(format(**bundle, "m"), "x");
}

TEST(FtlReader, ManyEntriesKeepTheirLines) {
  std::string text;
  std::vector<int> lines;
  int line = 1;
  for (int i = 0; i < 100'000; ++i) {
    if (i % 1000 == 0) {
      text += "#x\n  stray\n";
      line += 2;
    }
    lines.push_back(line);
    if (i % 10 == 0) {
      text += fmt::format("k{} =\n    block\n    {{ $n }}\n", i);
      line += 3;
    } else {
      text += fmt::format("k{} = v{}\n", i, i);
      line += 1;
    }
  }
  // The last line of the text, so a miscount anywhere before it would show in the line its error
  // names.
  text += "bad = {\n";
  const ftl::Resource r = ftl::parse(text);
  ASSERT_EQ(r.entries.size(), 100'000u);
  for (int i : {0, 1, 10, 999, 1000, 54'321, 99'999}) {
    EXPECT_EQ(r.entries[static_cast<size_t>(i)].id, fmt::format("k{}", i));
    EXPECT_EQ(r.entries[static_cast<size_t>(i)].line, lines[static_cast<size_t>(i)]) << i;
  }
  ASSERT_EQ(r.errors.size(), 1u) << testing::PrintToString(r.errors);
  EXPECT_TRUE(r.errors[0].starts_with(fmt::format("line {}: ", line))) << r.errors[0];
}

TEST(FtlBundle, OneBadEntryRefusesTheWholeText) {
  // The select has no default variant marked with "*", so it does not parse, and the good entry
  // above it does not save the bundle.
  auto built = build_bundle("en", "good = Good\nbad = { $n ->\n    [one] x\n}\n", "en");
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().message().starts_with("l10n-fluent-resource-parse-error locale=en errors=[\"line 2: "))
      << built.error().message();
  // A term and a message may share a name, so `-a` is no clash; the second `a` is.
  auto twice = build_bundle("de", "a = 1\n-a = term\na = 2\n", "en");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "l10n-fluent-bundle-add-resource-error locale=de errors=[\"Attempt to override an existing message: "
            "\\\"a\\\"\"]");
}

TEST(FtlBundle, AttributesOnlyAndUnknownIdsGiveNoText) {
  auto bundle = build_bundle("en", "attrs =\n    .label = Label\nplain = Plain\n", "en").value();
  // A message that has only attributes answers like an unknown id.
  EXPECT_FALSE(bundle->format("attrs", {}));
  EXPECT_FALSE(bundle->format("missing", {}));
  EXPECT_EQ(format(*bundle, "plain"), "Plain");
}

TEST(FtlBundle, AnUnreadableLocaleTakesTheDefaultLocalesForms) {
  const std::string_view ftl = "n = { $n }\nc = { $n ->\n    [few] few\n   *[other] other\n}\n";
  // "x" is no language identifier, so the default's German forms apply: a dot between thousands
  // and a decimal comma.
  auto in_german = build_bundle("x", ftl, "de").value();
  EXPECT_EQ(format(*in_german, "n", {{"n", 1234.5}}), "1.234,5");
  auto in_polish = build_bundle("x", ftl, "pl").value();
  // 3 is "few" in Polish, while German or English would take "other".
  EXPECT_EQ(format(*in_polish, "c", {{"n", 3.0}}), "few");
  // Neither reads: the root locale's forms.
  auto root = build_bundle("x", ftl, "y").value();
  EXPECT_EQ(format(*root, "n", {{"n", 1234.5}}), "1,234.5");
}

TEST(FtlBundle, FormattingErrorsAreCollectedWithPlaceholders) {
  auto bundle = build_bundle("en", "m = { $a } and { nope } and { -t }\nc = { c }\n", "en").value();
  // Nothing that `m` refers to exists. Each gap leaves its name in braces and adds one error, in
  // the order of the text.
  auto formatted = bundle->format("m", {});
  ASSERT_TRUE(formatted);
  EXPECT_EQ(formatted->text, "\u2068{$a}\u2069 and \u2068{nope}\u2069 and \u2068{-t}\u2069");
  EXPECT_EQ(formatted->errors,
            (std::vector<std::string>{"Unknown variable: $a", "Unknown message: nope", "Unknown term: -t"}));
  // `c` refers to itself; the cycle is reported once instead of being followed.
  auto cycle = bundle->format("c", {});
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->text, "{???}");
  EXPECT_EQ(cycle->errors, (std::vector<std::string>{"Cyclic reference"}));
}

TEST(FtlBundle, ExpansionStopsAtTheReferencesPlaceableLimit) {
  // 303 bytes that would expand to 17 MB: eleven references to eleven references, six times over.
  std::string laughs = "a0 = LOL\n";
  // a1 holds {a0} eleven times, a2 holds {a1} eleven times, and so on, so a6 would reach a0 11^6 =
  // 1,771,561 times.
  for (int i = 1; i <= 6; ++i) laughs += fmt::format("a{} =", i) + repeat(fmt::format("{{a{}}}", i - 1), 11) + "\n";
  const std::string limit = "Too many placeables expanded: 101, max allowed is 100";
  auto bundle = build_bundle("en",
                             laughs + "hundred = " + repeat("{ $v }", 100) + "\nmore = " + repeat("{ $v }", 101) +
                                 "\nselects = " + nested_selects(101) + "\n",
                             "en")
                    .value();
  auto expanded = bundle->format("a6", {});
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->text, "{???}");
  EXPECT_EQ(expanded->errors, std::vector<std::string>{limit});

  auto hundred = bundle->format("hundred", {});
  ASSERT_TRUE(hundred);
  // Exactly at the limit the text is complete. $v is not given, so each of the hundred placeables
  // also adds an error.
  EXPECT_EQ(hundred->text, repeat("\u2068{$v}\u2069", 100));
  EXPECT_EQ(hundred->errors.size(), 100u);
  // The errors met before the limit stay, as the reference's do.
  auto more = bundle->format("more", {});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->text, "{???}");
  // A hundred unknown variables and then the limit itself, while the text is replaced as a whole.
  ASSERT_EQ(more->errors.size(), 101u);
  EXPECT_EQ(more->errors.back(), limit);
  // Each select nested in a variant is one more placeable.
  auto selects = bundle->format("selects", {{"x", std::string("a")}});
  ASSERT_TRUE(selects);
  EXPECT_EQ(selects->text, "{???}");
  EXPECT_EQ(selects->errors, std::vector<std::string>{limit});
}

TEST(FtlBundle, ResolutionPastTheDepthBoundEndsTheFormat) {
  // Selectors of selectors as deep as the reader allows, each message's
  // innermost selector the next message: few placeables, deep recursion.
  std::string text;
  for (int m = 0; m < 50; ++m) {
    // The last message ends the chain with $x.
    const std::string inner = m + 1 < 50 ? fmt::format("m{}", m + 1) : "$x";
    // One level below the reader's bound, so each message parses; it is following the chain
    // through fifty of them that goes too deep.
    text += fmt::format("m{} = ", m) + repeat("{ ", ftl::kMaxNesting - 1) + inner +
            repeat(" ->\n *[a] a\n}", ftl::kMaxNesting - 1) + "\n";
  }
  auto bundle = build_bundle("en", text, "en").value();
  auto deep = bundle->format("m0", {{"x", std::string("a")}});
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->text, "{???}");
  ASSERT_EQ(deep->errors.size(), 1u);
  EXPECT_TRUE(deep->errors[0].starts_with("Too many nested expressions: ")) << deep->errors[0];
  // One message's worth stays within the bound.
  EXPECT_EQ(format(*bundle, "m49", {{"x", std::string("a")}}), "a");
}

TEST(FtlBundle, SharedBundleFormatsFromManyThreads) {
  auto bundle = build_bundle("de", "m = { $n ->\n    [one] ein\n   *[other] { $n } Dateien\n}\n", "en").value();
  std::vector<std::thread> threads;
  // The threads only count mismatches; the check is made once they have ended.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // 1000 takes the "other" form and is written 1.000 in German, with isolates because text
      // follows it.
      for (int i = 0; i < 200; ++i)
        if (format(*bundle, "m", {{"n", 1000.0}}) != "\u20681.000\u2069 Dateien") ++wrong;
    });
  }
  // Must come before the test returns, as the threads use its bundle and counter by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quenlo::features::l10n
