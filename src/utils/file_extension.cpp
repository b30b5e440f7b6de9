#include "utils/file_extension.hpp"

#include "utils/strings.hpp"

namespace quenlo::utils {

std::optional<std::string> file_name(std::string_view path) {
  // Walk back over separators and "." components; a "." is only a real
  // component (the current directory) at the very start of a relative path.
  std::size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;  // empty or root alone
    std::size_t begin = path.find_last_of('/', end - 1);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    const std::string_view comp = path.substr(begin, end - begin);
    if (comp == ".") {
      if (begin == 0) return std::nullopt;
      end = begin;
      continue;
    }
    if (comp == "..") return std::nullopt;
    return std::string(comp);
  }
  return std::nullopt;
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  auto name = file_name(path.native());
  if (!name) return std::nullopt;
  std::string text = utf8_lossy(*name);
  const auto dot = text.rfind('.');
  if (dot == std::string::npos) return text;
  return text.substr(dot + 1);
}

std::optional<std::string> normalize_file_extension(std::string_view extension) {
  std::string_view text = trim_unicode_whitespace(extension);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quenlo::utils
