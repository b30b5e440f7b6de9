/*
 * Carries metadata from an input file to a finished output in separate steps: image metadata, file
 * times and the tags attribute. The image step leaves the rewriting to a module loaded at run time
 * and then patches the JPEG density bytes itself. The steps share no open files, and an optional
 * source that is absent, such as an input without tags, counts as success.
 */
#include "features/filemeta/filemeta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "features/filemeta/image_metadata_entry.hpp"
#include "platform/program_module.hpp"
#include "shell/app.hpp"
#include "utils/owned_fd.hpp"

namespace quenlo::features::filemeta {
namespace {

Error os_error(int err) { return Error::msg(std::strerror(err)); }

// A JPEG's JFIF header: its density unit and both densities, five bytes at a
// fixed place when the file opens with it.
constexpr off_t kJfifDensityAt = 13;
using JfifDensity = std::array<unsigned char, 5>;

std::optional<JfifDensity> jfif_density(int fd) {
  std::array<unsigned char, 18> head{};
  // A file shorter than 18 bytes gives a short read and so counts as having no JFIF header.
  if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return std::nullopt;
  // Bytes 4 and 5 hold the segment's length, which differs between files, so the loop skips them;
  // the other nine must match.
  static constexpr std::array<unsigned char, 11> kJfif{0xff, 0xd8, 0xff, 0xe0, 0, 0, 'J', 'F', 'I', 'F', 0};
  for (std::size_t i = 0; i < kJfif.size(); ++i)
    if (i != 4 && i != 5 && head[i] != kJfif[i]) return std::nullopt;
  JfifDensity density{};
  // Bytes 13 to 17 are taken: the unit, then two bytes for each density.
  std::copy(head.begin() + kJfifDensityAt, head.end(), density.begin());
  return density;
}

// Encoders write a JFIF header of their own with no unit: the input's
// density goes into it, in place.
Result<void> carry_jfif_density(std::string_view input_path, std::string_view output_path) {
  std::optional<JfifDensity> wanted;
  {
    const utils::OwnedFd in(::open(std::string(input_path).c_str(), O_RDONLY | O_CLOEXEC));
    // An input that cannot be opened leaves the output's density as it is and does not fail the
    // step.
    if (!in) return {};
    wanted = jfif_density(in.get());
  }
  // Unit 0 means that the two densities give only an aspect ratio, so there is no print size to
  // carry. An input at 72 by 72 dots per inch has 01 00 48 00 48 here, and those five bytes go on.
  if (!wanted || (*wanted)[0] == 0) return {};
  const utils::OwnedFd out(::open(std::string(output_path).c_str(), O_RDWR | O_CLOEXEC));
  if (!out) return fail(os_error(errno).context("finalize-image-destination-error"));
  // An output without a JFIF header is left alone, since offset 13 would then fall into other
  // data.
  if (jfif_density(out.get()) &&
      ::pwrite(out.get(), wanted->data(), wanted->size(), kJfifDensityAt) != static_cast<ssize_t>(wanted->size()))
    return fail(os_error(errno).context("finalize-image-destination-error"));
  return {};
}

}  // namespace

Result<void> apply_image_metadata(std::string_view input_path, std::string_view output_path, ImageMetadataMode mode) {
  // The static is set on the first call and kept, so a failed load is also remembered and later
  // calls return it without another attempt.
  static const Result<void*> loaded =
      platform::program_module_entry(kImageMetadataModule, kImageMetadataEntry);
  const auto apply = reinterpret_cast<ImageMetadataApply>(TRY_CTX(loaded, "image-destination-error"));
  // The step that failed, its cause the library's message.
  std::optional<Error> failure;
  // The module takes a plain function pointer, so the lambda captures nothing and reaches the
  // local failure through context.
  const ImageMetadataFailed failed = [](void* context, const char* step, const char* message) {
    *static_cast<std::optional<Error>*>(context) = Error::msg(message).context(step);
  };
  if (!apply(std::string(input_path).c_str(), std::string(output_path).c_str(),
             mode == ImageMetadataMode::Strip ? 1 : 0, failed, &failure)) {
    if (!failure) return fail("image-destination-error");
    return fail(std::move(*failure));
  }
  // Runs in both modes and only after the module has finished rewriting the file.
  return carry_jfif_density(input_path, output_path);
}

Result<void> copy_time_metadata(std::string_view input_path, std::string_view output_path) {
  struct stat st {};
  if (::stat(std::string(input_path).c_str(), &st) != 0)
    return fail(os_error(errno).context(fmt::format("fs-metadata-error path={}", input_path)));
  const utils::OwnedFd fd(::open(std::string(output_path).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno).context(fmt::format("fs-open-error path={}", output_path)));
  // futimens expects the access time first and the modification time second. A later write to the
  // output's content would move the modification time again, so this step belongs after
  // apply_image_metadata.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd.get(), times) != 0)
    return fail(os_error(errno).context(fmt::format("fs-set-times-error path={}", output_path)));
  return {};
}

Result<void> copy_finder_metadata(std::string_view input_path, std::string_view output_path) {
  const std::string in(input_path);
  const std::string out(output_path);
  const std::string name(kTagsAttribute);
  // A null buffer of size 0 only asks for the value's length, which then sizes the buffer for the
  // real read.
  const ssize_t size = ::getxattr(in.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return {};
  std::vector<char> value(static_cast<std::size_t>(size));
  const ssize_t got = ::getxattr(in.c_str(), name.c_str(), value.data(), value.size());
  if (got < 0) return {};
  // Writes got bytes, not size, because the value may have shrunk between the two reads.
  if (::setxattr(out.c_str(), name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0)
    return fail(os_error(errno).context(fmt::format("fs-set-xattr-error name={} path={}", name, output_path)));
  return {};
}

// Only the address of app is kept, so the application must outlive the handler.
Handler::Handler(shell::App& app, std::shared_ptr<const usersettings::storage::Storage> user_settings)
    : app_(&app), user_settings_(std::move(user_settings)) {}

std::shared_ptr<Handler> Handler::managed(const shell::App& app) { return app.state().get<Handler>(); }

}  // namespace quenlo::features::filemeta
