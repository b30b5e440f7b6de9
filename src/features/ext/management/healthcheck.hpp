#pragma once
// Whether the executables an extension declares are there and work: each is
// run once with its health-check arguments, and its exit code and output are
// compared with what the extension expects.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/engine/context_fwd.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"
#include "features/ext/storage/fwd.hpp"
#include "runtime/task.hpp"
#include "service/osexec/executor.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::management::healthcheck {

namespace result {
struct UnresolvedVariable {
  std::string reference;
  bool operator==(const UnresolvedVariable&) const = default;
};
template <class = void>
auto describe(codec::of<UnresolvedVariable>) {
  return codec::record("UnresolvedVariable", codec::field("reference", &UnresolvedVariable::reference));
}
struct Success {
  std::int32_t exit_code = 0;
  std::string output;
  bool operator==(const Success&) const = default;
};
template <class = void>
auto describe(codec::of<Success>) {
  return codec::record("Success", codec::field("exit_code", &Success::exit_code),
                       codec::field("output", &Success::output));
}
struct NonExecutable {
  std::string details;
  bool operator==(const NonExecutable&) const = default;
};
template <class = void>
auto describe(codec::of<NonExecutable>) {
  return codec::record("NonExecutable", codec::field("details", &NonExecutable::details));
}
struct Failed {
  std::optional<std::int32_t> exit_code;  // none: the command did not run
  std::string output;
  std::string details;
  bool operator==(const Failed&) const = default;
};
template <class = void>
auto describe(codec::of<Failed>) {
  return codec::record("Failed", codec::optional("exit_code", &Failed::exit_code).omitted_when_empty(),
                       codec::field("output", &Failed::output), codec::field("details", &Failed::details));
}
}  // namespace result

using ExtensionExecutableHealthcheckResultDto =
    std::variant<result::UnresolvedVariable, result::Success, result::NonExecutable, result::Failed>;
namespace result {
template <class = void>
auto describe(codec::of<ExtensionExecutableHealthcheckResultDto>) {
  return codec::tagged("type", "ExtensionExecutableHealthcheckResultDto",
                       codec::variant<UnresolvedVariable>("unresolved_variable"), codec::variant<Success>("success"),
                       codec::variant<NonExecutable>("non_executable"), codec::variant<Failed>("error"));
}
}  // namespace result

struct ExtensionExecutableHealthcheckItemDto {
  std::string executable_id;
  std::string executable;
  std::vector<std::string> args;
  ExtensionExecutableHealthcheckResultDto result;
  bool operator==(const ExtensionExecutableHealthcheckItemDto&) const = default;
};
template <class = void>
auto describe(codec::of<ExtensionExecutableHealthcheckItemDto>) {
  using I = ExtensionExecutableHealthcheckItemDto;
  return codec::record("ExtensionExecutableHealthcheckItemDto", codec::field("executable_id", &I::executable_id),
                       codec::field("executable", &I::executable), codec::field("args", &I::args),
                       codec::field("result", &I::result));
}

struct ExtensionExecutablesHealthcheckDto {
  std::string extension_name;
  std::vector<ExtensionExecutableHealthcheckItemDto> items;
  std::optional<std::string> error;  // what stopped the check before any executable ran
  bool operator==(const ExtensionExecutablesHealthcheckDto&) const = default;
};
template <class = void>
auto describe(codec::of<ExtensionExecutablesHealthcheckDto>) {
  using D = ExtensionExecutablesHealthcheckDto;
  return codec::record("ExtensionExecutablesHealthcheckDto", codec::field("extension_name", &D::extension_name),
                       codec::field("items", &D::items), codec::optional("error", &D::error).omitted_when_empty());
}

struct ExtensionExecutablesHealthcheckResponse {
  ExtensionExecutablesHealthcheckDto item;
};
template <class = void>
auto describe(codec::of<ExtensionExecutablesHealthcheckResponse>) {
  return codec::record("ExtensionExecutablesHealthcheckResponse",
                       codec::field("item", &ExtensionExecutablesHealthcheckResponse::item));
}
struct ExtensionsExecutablesHealthcheckResponse {
  std::vector<ExtensionExecutablesHealthcheckDto> items;
};
template <class = void>
auto describe(codec::of<ExtensionsExecutablesHealthcheckResponse>) {
  return codec::record("ExtensionsExecutablesHealthcheckResponse",
                       codec::field("items", &ExtensionsExecutablesHealthcheckResponse::items));
}

// The engine's view of the application, without the media files.
engine::Context job_context(shell::App& app);

// The bounds of one run: a command that hangs or floods must not hold the
// check for ever nor fill the memory. Test builds may shorten them through
// QUENLO_TEST_HEALTHCHECK_TIME_LIMIT_MS and QUENLO_TEST_HEALTHCHECK_MAX_STREAM_BYTES.
service::osexec::executor::CollectOptions run_options();

// "healthcheck_extension_<SipHash-1-3 of the name and 0xFF>_<4 letters or digits>"
std::string temporary_directory_name(std::string_view extension_name);

// The entries in executable id order, or only the one named; one after another.
runtime::Task<Result<std::vector<ExtensionExecutableHealthcheckItemDto>>> check_executable(
    jsbridge::models::Executables executables, std::optional<std::string> executable_id,
    service::osexec::executor::CollectOptions options);

// Loads the extension and checks what its prepareExecutables declares. Only a
// record that cannot be read is an error; every later failure is the result's
// "error".
runtime::Task<Result<ExtensionExecutablesHealthcheckDto>> prepare_executables(
    shell::App& app, const storage::Storage& extensions, std::string extension_name,
    std::optional<std::string> executable_id);

}  // namespace quenlo::features::ext::management::healthcheck
