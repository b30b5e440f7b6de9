/*
 * Splits a link's text into scheme, host, path segments and decoded query pairs, and turns those
 * into one typed action. read_url does the splitting and decoding once; parse_deeplink then
 * matches host and segments and fetches values by key through the query helpers. The list helpers
 * rest on bracketed, which tells key[] from key[N]. An address that is not known gives Unsupported
 * and no error; errors are for known addresses whose values are missing, malformed or at odds with
 * each other.
 */
#include "features/deeplinks/parse.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>

#include "codec/base64.hpp"
#include "codec/codec.hpp"
#include "features/mf/api/input_files.hpp"
#include "shell/app.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::deeplinks {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, a broken escape stays as
// written; what is not UTF-8 after decoding is replaced by its caller.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // The bound asks for two characters after the percent sign, so "%2" at the end stays as
      // written. Decoded output is not read again: "%2541" gives "%41", not "A".
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Runs once more when start equals the size, which covers an empty last piece; then start passes
  // the size and the loop ends. Pieces are cut before decoding, so an escaped "&" or "=" stays
  // inside its value. "a=1&&b" gives (a, 1) and (b, empty).
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      // Only the first "=" divides: "a=b=c" is the name "a" with the value "b=c".
      const std::size_t eq = pair.find('=');
      pairs.emplace_back(utils::utf8_lossy(form_decode(pair.substr(0, eq))),
                         eq == std::string_view::npos ? std::string()
                                                      : utils::utf8_lossy(form_decode(pair.substr(eq + 1))));
    }
    start = end + 1;
  }
  return pairs;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The bracket forms of `key`: (index or none, value) in their order.
struct Bracketed {
  std::vector<std::string> plain;
  std::vector<std::pair<unsigned long long, std::string>> indexed;
};

Bracketed bracketed(const DeeplinkUrl& url, std::string_view key) {
  Bracketed found;
  for (const auto& [name, value] : url.query) {
    // The length test comes first and keeps name[key.size()] in range: "presets[]" is just long
    // enough for the key "presets", and leaves nothing inside the brackets.
    if (name.size() < key.size() + 2 || !name.starts_with(key) || name[key.size()] != '[' || name.back() != ']')
      continue;
    const std::string_view inside = std::string_view(name).substr(key.size() + 1, name.size() - key.size() - 2);
    if (inside.empty()) {
      found.plain.push_back(value);
      continue;
    }
    unsigned long long n = 0;
    // The whole of the inside has to be a decimal number that fits; "[1x]", "[-1]" or an
    // overflowing index drops the pair without an error.
    const auto [end, ec] = std::from_chars(inside.data(), inside.data() + inside.size(), n);
    if (ec == std::errc() && end == inside.data() + inside.size()) found.indexed.emplace_back(n, value);
  }
  return found;
}

// Serves both directions, name to page and page to name. The size has to equal the number of rows:
// a spare slot would hold an empty name and match an empty page value. Fallback has no row, so
// settings_page_path answers "general" for it.
constexpr std::array<std::pair<std::string_view, SettingsPage>, 9> kPages{{
    {"general", SettingsPage::General},
    {"compression", SettingsPage::Compression},
    {"jobs-history", SettingsPage::JobsHistory},
    {"main-window", SettingsPage::MainWindow},
    {"popover", SettingsPage::Popover},
    {"extensions", SettingsPage::Extensions},
    {"automation", SettingsPage::Automation},
    {"software-update", SettingsPage::SoftwareUpdate},
    {"about", SettingsPage::About},
}};

// Quality, format and presets are matched to the files by position in the list of paths, so its
// length is what the other lists are checked against.
Result<DeeplinkAction> parse_compress(const DeeplinkUrl& url) {
  const std::vector<std::string> paths = query_file_paths(url);
  if (paths.empty()) return fail("deeplink-compress-files-missing-paths");
  const std::size_t n = paths.size();
  const QueryValues quality = query_value_or_list(url, "quality");
  const QueryValues format = query_value_or_list(url, "output_format");
  // presets[N] wins over presets[]; the last value of one N counts.
  std::map<unsigned long long, std::string> presets;
  const Bracketed given = bracketed(url, "presets");
  for (const auto& [index, value] : given.indexed) presets[index] = value;
  // The unnumbered values take the positions 0, 1 and so on in link order, and count only if no
  // numbered one was given.
  if (presets.empty())
    for (std::size_t i = 0; i < given.plain.size(); ++i) presets[i] = given.plain[i];
  std::optional<std::string> preset_id;
  if (auto id = query_first_value(url, "preset_id")) {
    std::string trimmed_id = trimmed(*id);
    if (!trimmed_id.empty()) preset_id = std::move(trimmed_id);
  }

  // Both would fill the same presetsOverride of a file, so a link may use one way or the other.
  if ((!quality.absent() || !format.absent()) && !presets.empty())
    return fail("deeplink-compress-files-presets-conflict");
  // A single value fits any number of files, but a list needs one value per file: two quality[]
  // values for three paths are refused.
  for (const QueryValues* values : {&quality, &format})
    if (const auto* list = std::get_if<QueryValues::List>(&values->value); list && list->values.size() != n)
      return fail("deeplink-compress-files-count-mismatch");
  // The map is sorted, so its last key is the largest: with two paths, presets[2] is refused. Gaps
  // are allowed and leave that file without an entry.
  if (!presets.empty() && presets.rbegin()->first >= n) return fail("deeplink-compress-files-count-mismatch");

  std::vector<mf::InputFile> files;
  for (std::size_t i = 0; i < n; ++i) {
    mf::InputFile file;
    file.absolutePath = paths[i];
    if (const auto entry_text = presets.find(i); entry_text != presets.end()) {
      auto bytes = codec::base64url_decode_strict(entry_text->second);
      if (!bytes) return fail(std::move(bytes.error()).context("deeplink-compress-files-invalid-presets-base64"));
      auto entry = codec::read_json<DeeplinkFileEntry>(std::string_view(
          reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (!entry) return fail(std::move(entry.error()).context("deeplink-compress-files-invalid-presets-json"));
      mf::api::ProcessFilesRequestItem item;
      // The path is taken from the link's list; the entry supplies the directory, the name, the
      // input behaviour and the presets.
      item.inputFileAbsolutePath = paths[i];
      item.outputDirectory = std::move(entry->outputDirectory);
      item.outputFileName = std::move(entry->outputFileName);
      item.inputFileBehaviour = std::move(entry->inputFileBehaviour);
      file = mf::api::to_input_file(std::move(item));
      // Has to follow the line above, which replaces the whole file and would wipe an override set
      // earlier.
      file.presetsOverride = std::move(entry->presets);
    } else if (!quality.absent() || !format.absent()) {
      nlohmann::json override = nlohmann::json::object();
      // A quality of "high" gives {"quality":{"type":"high"}}; a value the link does not have
      // leaves its key out.
      if (auto q = quality.for_file(i)) override["quality"] = {{"type", *q}};
      if (auto f = format.for_file(i)) override["outputFormat"] = {{"type", *f}};
      file.presetsOverride = std::move(override);
    }
    files.push_back(std::move(file));
  }
  return DeeplinkAction(action::CompressFiles{std::move(files), std::move(preset_id)});
}

}  // namespace

// Read as a browser reads a URL of a scheme it does not know: brackets and
// bars stay in the query as written, the host keeps its case.
Result<DeeplinkUrl> read_url(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
      text.substr(0, colon).find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") != std::string_view::npos)
    return fail("deeplink-url-invalid no scheme");
  // The length is given because the set starts with NUL; read as a C string it would be empty and
  // find nothing.
  if (text.find_first_of(std::string_view("\0\t\n\r", 4)) != std::string_view::npos)
    return fail("deeplink-url-invalid control character");
  DeeplinkUrl url;
  url.text = std::string(text);
  url.scheme = std::string(text.substr(0, colon));
  // Schemes are case-insensitive, and accept compares this one byte for byte.
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut first, so a "?" behind the "#" does not start a query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  bool has_query = false;
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
    has_query = true;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, slash);
    rest = rest.substr(slash);
    // User part and port are dropped: "u@desktop:80" leaves "desktop". An empty authority leaves
    // host unset, which parse_deeplink treats as Unsupported.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (const auto port = authority.rfind(':'); port != std::string_view::npos) authority = authority.substr(0, port);
    if (!authority.empty()) url.host = std::string(authority);
  }
  if (url.host && rest.starts_with('/')) {
    rest.remove_prefix(1);
    std::size_t start = 0;
    // "/files/add" gives "files" and "add". A trailing slash adds an empty segment, so
    // "/files/add/" has three and matches no known address. Segments are not percent-decoded.
    while (true) {
      const std::size_t end = rest.find('/', start);
      url.segments.emplace_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (has_query) url.query = form_pairs(query);
  return url;
}

SettingsPage settings_page_named(std::string_view value) {
  for (const auto& [name, page] : kPages)
    if (name == value) return page;
  return SettingsPage::Fallback;
}

std::string_view settings_page_path(SettingsPage page) {
  for (const auto& [name, known] : kPages)
    if (known == page) return name;
  return "general";
}

// A single value answers for each index, a list only for its own positions; absent or out of range
// gives none.
std::optional<std::string> QueryValues::for_file(std::size_t i) const {
  if (const auto* single = std::get_if<Single>(&value)) return single->value;
  if (const auto* list = std::get_if<List>(&value); list && i < list->values.size()) return list->values[i];
  return std::nullopt;
}

// The first of repeated names wins, whereas for a repeated presets[N] the last one does.
std::optional<std::string> query_first_value(const DeeplinkUrl& url, std::string_view key) {
  for (const auto& [name, value] : url.query)
    if (name == key) return value;
  return std::nullopt;
}

std::vector<std::string> query_indexed_values(const DeeplinkUrl& url, std::string_view key) {
  Bracketed found = bracketed(url, key);
  // One numbered value is enough to leave out the unnumbered ones. The numbers serve only for
  // ordering: [5] and [2] give two values, that of [2] first, and the stable sort keeps repeats of
  // one number in link order.
  if (found.indexed.empty()) return std::move(found.plain);
  std::stable_sort(found.indexed.begin(), found.indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> values;
  for (auto& [index, value] : found.indexed) values.push_back(std::move(value));
  return values;
}

std::vector<std::string> query_file_paths(const DeeplinkUrl& url) {
  std::vector<std::string> listed = query_indexed_values(url, "file_paths");
  // The bracket forms win over the plain key, whose single value is split at bars with empty
  // pieces skipped: "/a||/b" gives "/a" and "/b". A path that contains a bar therefore needs the
  // bracket form.
  if (!listed.empty()) return listed;
  std::vector<std::string> paths;
  const auto plain = query_first_value(url, "file_paths");
  if (!plain) return paths;
  std::size_t start = 0;
  while (start <= plain->size()) {
    const std::size_t end = std::min(plain->find('|', start), plain->size());
    if (end > start) paths.push_back(plain->substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

QueryValues query_value_or_list(const DeeplinkUrl& url, std::string_view key) {
  std::vector<std::string> listed = query_indexed_values(url, key);
  // Even one bracketed value makes a list, so quality[]=x with two paths fails the count check,
  // while quality=x applies to both.
  if (!listed.empty()) return QueryValues{QueryValues::List{std::move(listed)}};
  if (auto single = query_first_value(url, key)) return QueryValues{QueryValues::Single{std::move(*single)}};
  return QueryValues{QueryValues::Absent{}};
}

Result<DeeplinkAction> parse_deeplink(const DeeplinkUrl& url, shell::App& app) {
  if (!url.host) return DeeplinkAction(action::Unsupported{});
  const auto& s = url.segments;
  // Compared exactly, and read_url keeps the host's case, so "Desktop" is not matched.
  const bool desktop = *url.host == "desktop";
  if (desktop && s.size() == 3 && s[0] == "extensions" && s[1] == "external" && s[2] == "import") {
    auto value = query_first_value(url, "url");
    // Trimmed only to detect a blank value; the URL is passed on as it was written.
    if (!value || trimmed(*value).empty()) return fail("missing-extension-import-url");
    return DeeplinkAction(action::ImportExtension{std::move(*value)});
  }
  if (desktop && s.size() == 2) {
    if (s[0] == "settings" && s[1] == "open") {
      const auto page = query_first_value(url, "page");
      if (!page) return fail("missing-or-unsupported-settings-page");
      const SettingsPage named = settings_page_named(*page);
      // An unknown page is reported but still opens the settings, while a missing page is an
      // error.
      if (named == SettingsPage::Fallback) {
        const nlohmann::json payload{{"page", "Fallback"}};
        app.report_error("deeplinks-fallback", Error::msg("fallback-page page=Fallback"), &payload);
      }
      return DeeplinkAction(action::OpenSettings{named});
    }
    if (s[0] == "settings" && s[1] == "debug-traces")
      return DeeplinkAction(action::ShowDebugTraces{query_first_value(url, "job_id")});
    if (s[0] == "files" && s[1] == "add") {
      std::vector<std::string> paths = query_file_paths(url);
      if (paths.empty()) return fail("deeplink-add-files-missing-paths");
      return DeeplinkAction(action::AddFiles{std::move(paths)});
    }
    if (s[0] == "files" && s[1] == "compress") return parse_compress(url);
  }
  return DeeplinkAction(action::Unsupported{});
}

}  // namespace quenlo::features::deeplinks
