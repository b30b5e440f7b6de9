/*
 * Hands the typed code to the extension's engine as one operation, evaluated under the extension's
 * name in the scope the engine supplies.
 */
#include "features/ext/jsbridge/repl.hpp"

#include "corvane/js/context.hpp"

namespace quenlo::features::ext::jsbridge::repl {

namespace {
Task<Result<std::string>> evaluate(corvane::js::Scope* scope, std::string code, std::string name,
                                   AfterEvaluation* after) {
  Result<std::string> output = co_await corvane::js::context::evaluate_code(*scope, std::move(code), std::move(name));
  // Runs after a failed evaluation too, as output is not looked at first.
  if (*after) (*after)();
  co_return output;
}
}  // namespace

Task<Result<std::string>> execute_code(std::string code, std::shared_ptr<JsExtension> ext, AfterEvaluation after) {
  std::string name = ext->name();
  std::move_only_function<Task<Result<std::string>>(corvane::js::Scope&)> op =
      [code = std::move(code), name, after = std::move(after)](corvane::js::Scope& s) mutable {
        // The task holds a pointer into this closure, so the closure must outlive it.
        return evaluate(&s, code, name, &after);
      };
  co_return co_await ext->engine()->run<std::string>(std::move(op));
}

}  // namespace quenlo::features::ext::jsbridge::repl
