// Writes the C++ source that carries constant data into the program, run by
// the build before the library that compiles it:
//
//   asset_table_generator assets DIR OUT.cpp NAMESPACE::FUNCTION
//     the web UI under DIR as the asset table: one Brotli stream per file
//     (quality 11, 22-bit window), identical streams stored once, a script
//     hash for each ".js" and ".mjs" file in walk order and an empty hash
//     list for each ".html" page. A path that is not UTF-8, or no
//     "/index.html", fails.
//   asset_table_generator icon PNG OUT.cpp NAMESPACE::FUNCTION
//     an 8-bit RGB or RGBA PNG as RGBA pixels.
//
// OUT.cpp is written only when its text changes, so that an unchanged input
// compiles nothing again.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.hpp"
#include "utils/strings.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bytes as a string literal of escapes and printable ASCII; an octal
// escape always has three digits, so a digit after it stays a digit.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += ch;
      ++line;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
      line += 4;
    }
    if (line >= 96) {
      out += "\"\n    \"";
      line = 0;
    }
  }
  return out + "\"";
}

std::pair<std::string, std::string> split_qualified(std::string_view name) {
  const auto at = name.rfind("::");
  if (at == std::string_view::npos || at == 0) throw Failure("the function must be named with its namespace");
  return {std::string(name.substr(0, at)), std::string(name.substr(at + 2))};
}

void write_if_changed(const fs::path& out, const std::string& text) {
  std::error_code ec;
  if (fs::exists(out, ec)) {
    std::ifstream in(out, std::ios::binary);
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == text) return;
  }
  fs::create_directories(out.parent_path(), ec);
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) throw Failure("cannot write " + tmp.string());
  }
  fs::rename(tmp, out);
}

Bytes brotli(std::string_view data) {
  Bytes out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                             &size, out.data()))
    throw Failure("brotli failed");
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr)) throw Failure("sha256 failed");
  return "'sha256-" + quenlo::codec::base64_encode(std::span<const std::uint8_t>(digest, length)) + "'";
}

// The files under `dir`, depth first, each folder's names in byte order.
void walk(const fs::path& dir, const std::string& prefix, std::vector<std::pair<std::string, fs::path>>& out) {
  std::vector<fs::directory_entry> children;
  for (const auto& entry : fs::directory_iterator(dir)) children.push_back(entry);
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : children) {
    const std::string name = entry.path().filename().string();
    const std::string key = prefix + "/" + name;
    if (!quenlo::utils::is_valid_utf8(name))
      throw Failure(quenlo::utils::debug_quoted(key) + " is not UTF-8: an asset key must be");
    if (entry.is_directory() && !entry.is_symlink()) {
      walk(entry.path(), key, out);
    } else if (entry.is_regular_file()) {
      out.emplace_back(key, entry.path());
    }
  }
}

std::string assets_source(const fs::path& dir, std::string_view function) {
  const auto [ns, name] = split_qualified(function);
  std::vector<std::pair<std::string, fs::path>> files;
  walk(dir, "", files);
  if (std::none_of(files.begin(), files.end(), [](const auto& f) { return f.first == "/index.html"; }))
    throw Failure(dir.string() + " has no index.html: every route falls back to it");

  std::map<Bytes, std::size_t> streams;  // stream -> its number
  std::vector<const Bytes*> by_number;
  std::map<std::string, std::size_t> entries;  // key -> stream number, in byte order
  std::vector<std::string> hashes;             // walk order
  std::vector<std::string> pages;
  for (const auto& [key, path] : files) {
    const std::string data = read_file(path);
    auto [it, added] = streams.try_emplace(brotli(data), streams.size());
    if (added) by_number.push_back(&it->first);
    entries[key] = it->second;
    if (key.ends_with(".js") || key.ends_with(".mjs")) hashes.push_back(sha256_source(data));
    if (key.ends_with(".html")) pages.push_back(key);
  }
  std::sort(pages.begin(), pages.end());

  std::string out = "// Generated by the build from " + dir.filename().string() + "/; do not edit.\n";
  out += "#include \"shell/context/assets.hpp\"\n\nnamespace {\n\n";
  out += "using quenlo::shell::context::AssetEntry;\nusing quenlo::shell::context::CspHashSource;\n";
  out += "using quenlo::shell::context::PageHashes;\n\n";
  for (std::size_t i = 0; i < by_number.size(); ++i) {
    const Bytes& s = *by_number[i];
    out += "constexpr unsigned char kStream" + std::to_string(i) + "[" + std::to_string(s.size() + 1) + "] =\n    " +
           literal(std::string_view(reinterpret_cast<const char*>(s.data()), s.size())) + ";\n";
  }
  out += "\nconstexpr AssetEntry kEntries[] = {\n";
  for (const auto& [key, number] : entries)
    out += "    {" + literal(key) + ", {kStream" + std::to_string(number) + ", " +
           std::to_string(by_number[number]->size()) + "}},\n";
  out += "};\n";
  if (!hashes.empty()) {
    out += "\nconstexpr CspHashSource kHashes[] = {\n";
    for (const auto& h : hashes) out += "    {CspHashSource::Kind::Script, " + literal(h) + "},\n";
    out += "};\n";
  }
  out += "\nconstexpr PageHashes kPages[] = {\n";
  for (const auto& page : pages) out += "    {" + literal(page) + ", {}},\n";
  out += "};\n\n}  // namespace\n\nnamespace " + ns + " {\n\n";
  out += "quenlo::shell::context::EmbeddedAssetTable " + name + "() {\n";
  out += std::string("  return {kEntries, ") + (hashes.empty() ? "{}" : "kHashes") + ", kPages};\n}\n\n";
  out += "}  // namespace " + ns + "\n";
  return out;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// An 8-bit, non-interlaced RGB or RGBA PNG as RGBA rows.
Bytes png_rgba(std::string_view png, std::uint32_t& width, std::uint32_t& height) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!png.starts_with(kSignature)) throw Failure("not a PNG file");
  std::string idat;
  int colour = -1;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    const std::string_view type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) throw Failure("a PNG chunk runs past the file");
    const std::string_view data = png.substr(at + 8, length);
    if (type == "IHDR") {
      if (length != 13) throw Failure("bad IHDR");
      width = be32(data, 0);
      height = be32(data, 4);
      colour = std::uint8_t(data[9]);
      if (data[8] != 8 || (colour != 2 && colour != 6) || data[10] != 0 || data[11] != 0 || data[12] != 0)
        throw Failure("only 8-bit, non-interlaced RGB or RGBA PNG files are read");
    } else if (type == "IDAT") {
      idat += data;
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  if (colour < 0 || width == 0 || height == 0) throw Failure("a PNG file without its header");
  const std::size_t channels = colour == 6 ? 4 : 3;
  const std::size_t stride = width * channels;
  Bytes raw(height * (stride + 1));
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_size != raw.size())
    throw Failure("the PNG image data does not inflate to its size");
  Bytes rows(height * stride);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &rows[y * stride];
    const std::uint8_t* up = y ? &rows[(y - 1) * stride] : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= channels ? row[x - channels] : 0;
      const int b = up ? up[x] : 0;
      const int c = up && x >= channels ? up[x - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        default: throw Failure("unknown PNG filter");
      }
      row[x] = static_cast<std::uint8_t>(in[x] + predicted);
    }
  }
  if (channels == 4) return rows;
  Bytes rgba;
  rgba.reserve(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < rows.size(); i += 3) rgba.insert(rgba.end(), {rows[i], rows[i + 1], rows[i + 2], 255});
  return rgba;
}

std::string icon_source(const fs::path& png, std::string_view function) {
  const auto [ns, name] = split_qualified(function);
  std::uint32_t width = 0, height = 0;
  const Bytes rgba = png_rgba(read_file(png), width, height);
  std::string out = "// Generated by the build from " + png.filename().string() + "; do not edit.\n";
  // The pixels are the function's own, so that two pictures can share a unity unit.
  out += "#include \"shell/context/context.hpp\"\n\nnamespace " + ns + " {\n\n";
  out += "quenlo::shell::context::Image " + name + "() {\n  static constexpr unsigned char kPixels[" +
         std::to_string(rgba.size() + 1) + "] =\n      " +
         literal(std::string_view(reinterpret_cast<const char*>(rgba.data()), rgba.size())) + ";\n";
  out += "  return {" + std::to_string(width) + ", " + std::to_string(height) + ", {kPixels, " +
         std::to_string(rgba.size()) + "}};\n}\n\n";
  out += "}  // namespace " + ns + "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string_view(argv[1]) != "assets" && std::string_view(argv[1]) != "icon")) {
    std::fprintf(stderr, "usage: %s assets DIR OUT.cpp NAMESPACE::FUNCTION\n       %s icon PNG OUT.cpp NAMESPACE::FUNCTION\n",
                 argv[0], argv[0]);
    return 2;
  }
  try {
    const std::string text = std::string_view(argv[1]) == "assets" ? assets_source(argv[2], argv[4])
                                                                   : icon_source(argv[2], argv[4]);
    write_if_changed(argv[3], text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asset_table_generator: %s: %s\n", argv[2], e.what());
    return 1;
  }
  return 0;
}
