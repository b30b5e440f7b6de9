#pragma once
// Each output line and the end of a stage process handed to the extension
// (its methods onNewLine and onExit).
#include <map>
#include <optional>
#include <string>

#include "features/ext/jsbridge/extension.hpp"

namespace quenlo::features::ext::jsbridge::callbacks {

using Files = std::optional<std::map<std::string, std::string>>;

// Parameters that cannot be written as JSON: "on-new-line" over the error. A
// percentage that is not a finite 32-bit float is refused as a conversion error.
Task<Result<models::OnNewLineResult>> on_new_line(models::ProcessOutput output, std::shared_ptr<JsExtension> ext,
                                                  models::Stage stage, models::InputParams params, Files files);

// One line's answer, and the ExtensionJsMethodInvoked event of its call when
// the instance keeps traces, for the caller to send in the call's place.
struct LineAnswer {
  Result<models::OnNewLineResult> value;
  std::optional<InnerEvent> invocation;
};

// Lines handed over in order in one visit to the extension's thread, as
// on_new_line would one by one: the answers of the lines handed over, at
// least one. The calls end after the first line whose call fails or that
// answers "error"; the lines after it are not handed over.
Task<std::vector<LineAnswer>> on_new_lines(std::vector<models::ProcessOutput> outputs,
                                           std::shared_ptr<JsExtension> ext, models::Stage stage,
                                           models::InputParams params, Files files);

// Parameters that cannot be written as JSON: "on-exit" over the error.
Task<Result<models::OnExitResult>> on_exit(models::ExitOutput output, std::shared_ptr<JsExtension> ext,
                                           models::Stage stage, models::InputParams params, Files files);

}  // namespace quenlo::features::ext::jsbridge::callbacks
