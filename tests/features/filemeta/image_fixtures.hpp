#pragma once
// Small images made at test time with ffmpeg, tagged and read back with
// exiftool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/command.hpp"

namespace quenlo::features::filemeta::test {

inline bool have_image_tools() {
  return test_support::have_command("ffmpeg") && test_support::have_command("exiftool");
}

// A 16x16 image in the format of the path's extension; false when ffmpeg
// cannot write it.
inline bool make_image(const std::string& path, const std::string& codec_args = "") {
  return test_support::run_command("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 " +
                                   codec_args + " '" + path + "' 2>/dev/null")
      .ok();
}

// Camera, owner, time and location, in every place exiftool writes them.
inline bool tag_identifying(const std::string& path) {
  return test_support::run_command(
             "exiftool -q -q -overwrite_original -IFD0:Make=Acme -IFD0:Model=X1 -IFD0:Artist=Someone "
             "-IFD0:Software=Cam -IFD0:Orientation#=6 -ExifIFD:DateTimeOriginal='2020:01:02 03:04:05' "
             "-GPS:GPSLatitude=48.1 -GPS:GPSLatitudeRef=N -GPS:GPSLongitude=11.5 -GPS:GPSLongitudeRef=E "
             "-XMP-dc:Creator=Someone -IPTC:Keywords=holiday '" +
             path + "' 2>/dev/null")
      .ok();
}

// exiftool's tags of the file, each as "Group:Name" with numeric values.
inline nlohmann::json read_tags(const std::string& path) {
  auto out = test_support::command_output("exiftool -j -G1 -n '" + path + "' 2>/dev/null");
  if (!out) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(*out, nullptr, false);
  if (!parsed.is_array() || parsed.empty()) return nlohmann::json::object();
  return parsed[0];
}

// Whether any tag's name (after the group) is `name`.
inline bool has_tag(const nlohmann::json& tags, const std::string& name) {
  for (const auto& [key, value] : tags.items()) {
    const auto colon = key.find(':');
    if (colon != std::string::npos && key.substr(colon + 1) == name) return true;
  }
  return false;
}

inline std::optional<nlohmann::json> tag_value(const nlohmann::json& tags, const std::string& name) {
  for (const auto& [key, value] : tags.items()) {
    const auto colon = key.find(':');
    if (colon != std::string::npos && key.substr(colon + 1) == name) return value;
  }
  return std::nullopt;
}

}  // namespace quenlo::features::filemeta::test
