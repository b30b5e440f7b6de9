#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "features/l10n/bundle.hpp"
#include "features/l10n/ftl.hpp"
#include "features/l10n/langid.hpp"

namespace quenlo::features::l10n {
namespace {

std::string format(const Bundle& bundle, std::string_view id, const FluentArgs& args = {}) {
  auto formatted = bundle.format(id, args);
  return formatted ? formatted->text : "<none>";
}

TEST(LanguageIds, CanonicalFormsAndRefusals) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"en_us", "en-US"},       {"zh-hant-tw", "zh-Hant-TW"}, {"sr-latn", "sr-Latn"},   {"  ", std::nullopt},
      {"", std::nullopt},       {" pt_br ", "pt-BR"},         {"es-419", "es-419"},     {"und", "und"},
      {"de-1996-AT", "de-1996-AT"}, {"x", "x"},               {"en-US-POSIX", "en-US-posix"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(normalise_locale(text), want) << text;
  for (std::string_view refused : {"x", "", "e1", "en--US", "Hant", "en-US-x", "toolonglanguage", "en-a"})
    EXPECT_FALSE(parse_language_identifier(refused)) << refused;
  EXPECT_EQ(normalise_locale_or_default(" \t", "en"), "en");
}

TEST(LanguageIds, CandidatesDropVariantsRegionThenScript) {
  EXPECT_EQ(locale_candidates("zh-Hant-TW"), (std::vector<std::string>{"zh-Hant-TW", "zh-Hant", "zh"}));
  EXPECT_EQ(locale_candidates("de_AT"), (std::vector<std::string>{"de-AT", "de"}));
  EXPECT_EQ(locale_candidates("ca-ES-valencia"), (std::vector<std::string>{"ca-ES-valencia", "ca-ES", "ca"}));
  EXPECT_EQ(locale_candidates("fr"), (std::vector<std::string>{"fr"}));
  EXPECT_EQ(locale_candidates("not_a-locale!"), (std::vector<std::string>{"not-a-locale!"}));
}

TEST(LanguageIds, SystemLocaleFollowsGettextOrder) {
  using Env = std::map<std::string, std::string>;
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
    auto getenv = [&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(system_locale_from(getenv), want) << testing::PrintToString(env);
  }
}

TEST(FtlReader, EveryErrorIsNamedByItsLine) {
  const ftl::Resource r = ftl::parse("ok = fine\nbad = { $x\nalso-ok = yes\n1bad = no\nf = { NUMBER($n) }\n"
                                     "t = { -term(case: \"x\") }\n#bad comment\n");
  ASSERT_EQ(r.errors.size(), 5u) << testing::PrintToString(r.errors);
  EXPECT_TRUE(r.errors[0].starts_with("line 2: ")) << r.errors[0];
  EXPECT_TRUE(r.errors[1].starts_with("line 4: ")) << r.errors[1];
  EXPECT_TRUE(r.errors[2].starts_with("line 5: ")) << r.errors[2];
  EXPECT_TRUE(r.errors[3].starts_with("line 6: ")) << r.errors[3];
  EXPECT_TRUE(r.errors[4].starts_with("line 7: ")) << r.errors[4];
  EXPECT_EQ(r.entries.size(), 2u);
}

TEST(FtlBundle, OneBadEntryRefusesTheWholeText) {
  auto built = build_bundle("en", "good = Good\nbad = { $n ->\n    [one] x\n}\n", "en");
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().message().starts_with("l10n-fluent-resource-parse-error locale=en errors=[\"line 2: "))
      << built.error().message();
  auto twice = build_bundle("de", "a = 1\n-a = term\na = 2\n", "en");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "l10n-fluent-bundle-add-resource-error locale=de errors=[\"Attempt to override an existing message: "
            "\\\"a\\\"\"]");
}

TEST(FtlBundle, AttributesOnlyAndUnknownIdsGiveNoText) {
  auto bundle = build_bundle("en", "attrs =\n    .label = Label\nplain = Plain\n", "en").value();
  EXPECT_FALSE(bundle->format("attrs", {}));
  EXPECT_FALSE(bundle->format("missing", {}));
  EXPECT_EQ(format(*bundle, "plain"), "Plain");
}

TEST(FtlBundle, AnUnreadableLocaleTakesTheDefaultLocalesForms) {
  const std::string_view ftl = "n = { $n }\nc = { $n ->\n    [few] few\n   *[other] other\n}\n";
  auto in_german = build_bundle("x", ftl, "de").value();
  EXPECT_EQ(format(*in_german, "n", {{"n", 1234.5}}), "1.234,5");
  auto in_polish = build_bundle("x", ftl, "pl").value();
  EXPECT_EQ(format(*in_polish, "c", {{"n", 3.0}}), "few");
  // Neither reads: the root locale's forms.
  auto root = build_bundle("x", ftl, "y").value();
  EXPECT_EQ(format(*root, "n", {{"n", 1234.5}}), "1,234.5");
}

TEST(FtlBundle, FormattingErrorsAreCollectedWithPlaceholders) {
  auto bundle = build_bundle("en", "m = { $a } and { nope } and { -t }\nc = { c }\n", "en").value();
  auto formatted = bundle->format("m", {});
  ASSERT_TRUE(formatted);
  EXPECT_EQ(formatted->text, "\u2068{$a}\u2069 and \u2068{nope}\u2069 and \u2068{-t}\u2069");
  EXPECT_EQ(formatted->errors,
            (std::vector<std::string>{"Unknown variable: $a", "Unknown message: nope", "Unknown term: -t"}));
  auto cycle = bundle->format("c", {});
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->text, "{???}");
  EXPECT_EQ(cycle->errors, (std::vector<std::string>{"Cyclic reference"}));
}

TEST(FtlBundle, SharedBundleFormatsFromManyThreads) {
  auto bundle = build_bundle("de", "m = { $n ->\n    [one] ein\n   *[other] { $n } Dateien\n}\n", "en").value();
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (format(*bundle, "m", {{"n", 1000.0}}) != "\u20681.000\u2069 Dateien") ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quenlo::features::l10n
