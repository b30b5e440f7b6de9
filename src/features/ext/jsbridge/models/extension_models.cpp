/*
 * Converts the bridge's records where a plain list of members is not enough. Output lines are read
 * through a private tagged union and flattened to a stream and a text, percentages are bounded to
 * finite floats, and a job's presets are merged before its parameters become JSON. Execution
 * contexts are written as text for JavaScript or as a JSON array for the trace.
 */
#include "features/ext/jsbridge/models/extension_models.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace quenlo::features::ext::jsbridge::models {

namespace {

// The stream as a union of its own, so that the tag rules and messages are
// those of every other internally tagged record.
struct StdoutLine {
  std::string line;
};
struct StderrLine {
  std::string line;
};
auto describe(codec::of<StdoutLine>) { return codec::record("Stdout", codec::field("line", &StdoutLine::line)); }
auto describe(codec::of<StderrLine>) { return codec::record("Stderr", codec::field("line", &StderrLine::line)); }
using Lines = std::variant<StdoutLine, StderrLine>;
auto describe(codec::of<Lines>) {
  return codec::tagged("type", "ProcessOutput", codec::variant<StdoutLine>("stdout"),
                       codec::variant<StderrLine>("stderr"));
}

}  // namespace

Result<ProcessOutput> read_process_output(const codec::Input& in) {
  auto lines = TRY(in.as<Lines>());
  if (auto* out = std::get_if<StdoutLine>(&lines)) return ProcessOutput{OutputStream::Stdout, std::move(out->line)};
  return ProcessOutput{OutputStream::Stderr, std::move(std::get<StderrLine>(lines).line)};
}

// The two tags must stay equal to those in the description of Lines, or a written line could not
// be read back.
void write_process_output(codec::Writer& w, const ProcessOutput& value) {
  w.begin_object();
  w.key("type");
  w.string(value.stream == OutputStream::Stdout ? "stdout" : "stderr");
  w.key("line");
  w.string(value.line);
  w.end_object();
}

Result<float> on_new_line::read_percentage(const codec::Input& in) {
  switch (in.kind()) {
    case codec::Kind::Int:
    case codec::Kind::UInt:
    case codec::Kind::Float: break;
    default: return in.invalid_type("f32");
  }
  const double wide = TRY(in.as<double>());
  constexpr double kMax = std::numeric_limits<float>::max();
  // 1e39 becomes the largest float and -1e39 its negative. The negated comparison also catches
  // NaN, which a plain `>` would let through.
  if (!(std::abs(wide) <= kMax)) return static_cast<float>(std::copysign(kMax, wide));
  return static_cast<float>(wide);
}

void on_new_line::write_percentage(codec::Writer& w, const float& value) { w.number(value); }

std::string ExecutionContext::to_js_text() const { return codec::to_json_text(*this, codec::Order::Declared); }

Result<nlohmann::json> ExecutionContext::to_json_value(std::span<const ExecutionContext> contexts) {
  nlohmann::json out = nlohmann::json::array();
  // One context that cannot be converted fails the whole array; no contexts give an empty array.
  for (const auto& c : contexts) out.push_back(TRY(codec::to_json_value(c)));
  return out;
}

// Both null checks matter: a null patch would turn the base into null, and patching a null base
// would strip the override's null members. Otherwise {"a":1,"b":2} with {"b":null,"c":3} gives
// {"a":1,"c":3}, and an override that is not an object replaces the base.
nlohmann::json merge_override(nlohmann::json base, nlohmann::json override_value) {
  if (base.is_null()) return override_value;
  if (override_value.is_null()) return base;
  base.merge_patch(override_value);
  return base;
}

nlohmann::json InputParams::merged_presets() const { return merge_override(presetsGlobal, presetsOverride); }

Result<nlohmann::json> InputParams::to_json(bool merged_only) const {
  const nlohmann::json presets = merged_presets();
  nlohmann::json files = TRY_CTX(codec::to_json_value(filesParams), "ext-job-input-params-to-json-error");
  nlohmann::json out = nlohmann::json::object();
  out["id"] = id;
  out["mediaType"] = std::string(mf::media_type_name(mediaType));
  out["filesParams"] = std::move(files);
  out["presets"] = presets;
  if (!merged_only) {
    out["presetsGlobal"] = presetsGlobal;
    out["presetsOverride"] = presetsOverride;
  }
  return out;
}

}  // namespace quenlo::features::ext::jsbridge::models
