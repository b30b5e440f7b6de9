// The image-metadata module: Exiv2's part of the metadata steps, in a
// module of its own so that the program maps Exiv2 (and what it links) only
// once it writes an image's metadata. A failure leaves it as its step's id
// and the library's message; no exception does.
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Exiv2 0.27 hands images out as std::auto_ptr; they are moved into
// std::unique_ptr at once.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "features/filemeta/image_metadata_entry.hpp"

namespace quenlo::features::filemeta {
namespace {

// A step that failed, with the library's message as its cause.
struct StepFailure {
  std::string step;
  std::string message;
};

// Exiv2 needs its XMP toolkit set up once per process, and must not print.
void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

// The main-image tags that name a person, a device or a time.
constexpr std::array<std::string_view, 9> kIdentifyingImageTags{
    "Artist", "Copyright", "DateTime", "DocumentName", "HostComputer", "ImageDescription", "Make", "Model", "Software"};

// DNG's private main-image tags (DNGVersion onwards).
constexpr std::uint16_t kFirstDngTag = 0xc612;
constexpr std::uint16_t kLastDngTag = 0xcd3f;
constexpr std::uint16_t kMakerNoteTag = 0x927c;

bool stripped(const Exiv2::Exifdatum& d) {
  const std::string group = d.groupName();
  if (group == "Photo" || group == "GPSInfo" || group == "Iop") return true;
  if (Exiv2::ExifTags::isMakerGroup(group)) return true;
  if (group == "Image") {
    if (d.tag() >= kFirstDngTag && d.tag() <= kLastDngTag) return true;
    const std::string name = d.tagName();
    for (auto tag : kIdentifyingImageTags)
      if (name == tag) return true;
  }
  return false;
}

bool has_group(const Exiv2::ExifData& exif, std::string_view group) {
  for (const auto& d : exif)
    if (d.groupName() == group) return true;
  return false;
}

// Replaces the output's group by the input's.
void set_group(Exiv2::ExifData& out, const Exiv2::ExifData& in, std::string_view group) {
  if (!has_group(in, group)) return;
  for (auto it = out.begin(); it != out.end();) {
    if (it->groupName() == group) {
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& d : in)
    if (d.groupName() == group && d.tag() != kMakerNoteTag) out.add(d);
}

using ImagePtr = std::unique_ptr<Exiv2::Image>;

// Each Exiv2 call under the step's failure id, its own message the cause.
template <class F>
void exiv2_step(const char* step, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    throw StepFailure{step, e.what()};
  }
}

ImagePtr open_image(const std::string& path) {
  ImagePtr image;
  exiv2_step("image-source-error", [&] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    image.reset(Exiv2::ImageFactory::open(path).release());
#pragma GCC diagnostic pop
  });
  if (!image) throw StepFailure{"image-source-error", "no image"};
  exiv2_step("image-source-properties-error", [&] { image->readMetadata(); });
  return image;
}

// The print resolution names nobody and tells a printer the size a picture
// was made for; it is kept in both modes.
constexpr std::array<std::string_view, 3> kResolutionTags{"Exif.Image.XResolution", "Exif.Image.YResolution",
                                                          "Exif.Image.ResolutionUnit"};

// What an encoder drops and a person sees: the colour profile, without which
// colours shift, and the print resolution.
void carry_print_properties(Exiv2::Image& out, Exiv2::Image& in) {
  if (in.iccProfileDefined() && !out.iccProfileDefined()) {
    Exiv2::DataBuf profile(in.iccProfile()->pData_, in.iccProfile()->size_);
    out.setIccProfile(profile, false);
  }
  Exiv2::ExifData& exif = out.exifData();
  for (std::string_view tag : kResolutionTags) {
    const Exiv2::ExifKey key{std::string(tag)};
    const auto source = in.exifData().findKey(key);
    if (source == in.exifData().end()) continue;
    const auto old = exif.findKey(key);
    if (old != exif.end()) exif.erase(old);
    exif.add(*source);
  }
}

void apply_steps(const std::string& input_path, const std::string& output_path, bool strip) {
  ImagePtr out = open_image(output_path);
  ImagePtr source;
  // Formats without IPTC (WebP) still take the rest.
  const bool iptc_writable = out->checkMode(Exiv2::mdIptc) == Exiv2::amReadWrite;
  const bool xmp_writable = out->checkMode(Exiv2::mdXmp) == Exiv2::amReadWrite;
  if (out->checkMode(Exiv2::mdExif) != Exiv2::amReadWrite)
    throw StepFailure{"image-destination-error", "metadata of " + out->mimeType() + " cannot be written"};
  if (strip) {
    Exiv2::ExifData& exif = out->exifData();
    for (auto it = exif.begin(); it != exif.end();) {
      if (stripped(*it)) {
        it = exif.erase(it);
      } else {
        ++it;
      }
    }
    if (iptc_writable) out->iptcData().clear();
    // XMP may hold a location and the device as well.
    if (xmp_writable) {
      out->xmpData().clear();
      out->xmpPacket().clear();
    }
    // Stripping needs nothing of the input: one that cannot be read only
    // keeps nothing more.
    try {
      source = open_image(input_path);
    } catch (const StepFailure&) {
    }
  } else {
    source = open_image(input_path);
    set_group(out->exifData(), source->exifData(), "Photo");
    set_group(out->exifData(), source->exifData(), "GPSInfo");
    if (iptc_writable && !source->iptcData().empty()) out->setIptcData(source->iptcData());
  }
  if (source) carry_print_properties(*out, *source);
  exiv2_step("finalize-image-destination-error", [&] { out->writeMetadata(); });
}

}  // namespace
}  // namespace quenlo::features::filemeta

extern "C" __attribute__((visibility("default"))) bool quenlo_image_metadata_apply(
    const char* input_path, const char* output_path, int strip, quenlo::features::filemeta::ImageMetadataFailed failed,
    void* context) {
  using quenlo::features::filemeta::StepFailure;
  try {
    quenlo::features::filemeta::init_exiv2();
    quenlo::features::filemeta::apply_steps(input_path, output_path, strip != 0);
    return true;
  } catch (const StepFailure& f) {
    failed(context, f.step.c_str(), f.message.c_str());
  } catch (const std::exception& e) {
    failed(context, "image-destination-error", e.what());
  } catch (...) {
    failed(context, "image-destination-error", "unknown failure");
  }
  return false;
}
