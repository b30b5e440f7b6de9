#include "features/filemeta/filemeta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

// Exiv2 0.27 hands images out as std::auto_ptr; they are moved into
// std::unique_ptr at once.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "shell/app.hpp"
#include "utils/owned_fd.hpp"

namespace quenlo::features::filemeta {
namespace {

Error os_error(int err) { return Error::msg(std::strerror(err)); }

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

// Each Exiv2 call under the step's failure text, its own message the cause.
template <class F>
Result<void> exiv2_step(std::string_view failure, F&& f) {
  try {
    f();
    return {};
  } catch (const Exiv2::AnyError& e) {
    return fail(Error::msg(e.what()).context(std::string(failure)));
  } catch (const std::exception& e) {
    return fail(Error::msg(e.what()).context(std::string(failure)));
  }
}

Result<ImagePtr> open_image(std::string_view path) {
  ImagePtr image;
  TRY(exiv2_step("image-source-error", [&] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    image.reset(Exiv2::ImageFactory::open(std::string(path)).release());
#pragma GCC diagnostic pop
  }));
  if (!image) return fail(Error::msg("no image").context("image-source-error"));
  TRY(exiv2_step("image-source-properties-error", [&] { image->readMetadata(); }));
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

// A JPEG's JFIF header: its density unit and both densities, five bytes at a
// fixed place when the file opens with it.
constexpr off_t kJfifDensityAt = 13;
using JfifDensity = std::array<unsigned char, 5>;

std::optional<JfifDensity> jfif_density(int fd) {
  std::array<unsigned char, 18> head{};
  if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return std::nullopt;
  static constexpr std::array<unsigned char, 11> kJfif{0xff, 0xd8, 0xff, 0xe0, 0, 0, 'J', 'F', 'I', 'F', 0};
  for (std::size_t i = 0; i < kJfif.size(); ++i)
    if (i != 4 && i != 5 && head[i] != kJfif[i]) return std::nullopt;
  JfifDensity density{};
  std::copy(head.begin() + kJfifDensityAt, head.end(), density.begin());
  return density;
}

// Encoders write a JFIF header of their own with no unit: the input's
// density goes into it, in place.
Result<void> carry_jfif_density(std::string_view input_path, std::string_view output_path) {
  std::optional<JfifDensity> wanted;
  {
    const utils::OwnedFd in(::open(std::string(input_path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return {};
    wanted = jfif_density(in.get());
  }
  if (!wanted || (*wanted)[0] == 0) return {};
  const utils::OwnedFd out(::open(std::string(output_path).c_str(), O_RDWR | O_CLOEXEC));
  if (!out) return fail(os_error(errno).context("finalize-image-destination-error"));
  if (jfif_density(out.get()) &&
      ::pwrite(out.get(), wanted->data(), wanted->size(), kJfifDensityAt) != static_cast<ssize_t>(wanted->size()))
    return fail(os_error(errno).context("finalize-image-destination-error"));
  return {};
}

Result<void> apply_image_metadata_steps(std::string_view input_path, std::string_view output_path,
                                        ImageMetadataMode mode) {
  ImagePtr out = TRY(open_image(output_path));
  ImagePtr source;
  // Formats without IPTC (WebP) still take the rest.
  const bool iptc_writable = out->checkMode(Exiv2::mdIptc) == Exiv2::amReadWrite;
  const bool xmp_writable = out->checkMode(Exiv2::mdXmp) == Exiv2::amReadWrite;
  if (out->checkMode(Exiv2::mdExif) != Exiv2::amReadWrite)
    return fail(Error::msg(fmt::format("metadata of {} cannot be written", out->mimeType())).context("image-destination-error"));
  if (mode == ImageMetadataMode::Strip) {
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
    Result<ImagePtr> in = open_image(input_path);
    ignore_error(in, "stripping needs nothing of the input");
    if (in) source = std::move(*in);
  } else {
    source = TRY(open_image(input_path));
    set_group(out->exifData(), source->exifData(), "Photo");
    set_group(out->exifData(), source->exifData(), "GPSInfo");
    if (iptc_writable && !source->iptcData().empty()) out->setIptcData(source->iptcData());
  }
  if (source) carry_print_properties(*out, *source);
  TRY(exiv2_step("finalize-image-destination-error", [&] { out->writeMetadata(); }));
  return carry_jfif_density(input_path, output_path);
}

}  // namespace

Result<void> apply_image_metadata(std::string_view input_path, std::string_view output_path, ImageMetadataMode mode) {
  init_exiv2();
  // No Exiv2 exception leaves this module.
  try {
    return apply_image_metadata_steps(input_path, output_path, mode);
  } catch (const Exiv2::AnyError& e) {
    return fail(Error::msg(e.what()).context("image-destination-error"));
  } catch (const std::exception& e) {
    return fail(Error::msg(e.what()).context("image-destination-error"));
  }
}

Result<void> copy_time_metadata(std::string_view input_path, std::string_view output_path) {
  struct stat st {};
  if (::stat(std::string(input_path).c_str(), &st) != 0)
    return fail(os_error(errno).context(fmt::format("fs-metadata-error path={}", input_path)));
  const utils::OwnedFd fd(::open(std::string(output_path).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno).context(fmt::format("fs-open-error path={}", output_path)));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd.get(), times) != 0)
    return fail(os_error(errno).context(fmt::format("fs-set-times-error path={}", output_path)));
  return {};
}

Result<void> copy_finder_metadata(std::string_view input_path, std::string_view output_path) {
  const std::string in(input_path);
  const std::string out(output_path);
  const std::string name(kTagsAttribute);
  const ssize_t size = ::getxattr(in.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return {};
  std::vector<char> value(static_cast<std::size_t>(size));
  const ssize_t got = ::getxattr(in.c_str(), name.c_str(), value.data(), value.size());
  if (got < 0) return {};
  if (::setxattr(out.c_str(), name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0)
    return fail(os_error(errno).context(fmt::format("fs-set-xattr-error name={} path={}", name, output_path)));
  return {};
}

Handler::Handler(shell::App& app, std::shared_ptr<const usersettings::storage::Storage> user_settings)
    : app_(&app), user_settings_(std::move(user_settings)) {}

std::shared_ptr<Handler> Handler::managed(const shell::App& app) { return app.state().get<Handler>(); }

}  // namespace quenlo::features::filemeta
