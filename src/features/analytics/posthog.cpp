/*
 * Turns one tracker event into the form the analytics service takes. map_event_with is the entry:
 * it hands panics, signal reports and error events to mappers that end in exception_event, and
 * builds a custom event from the JSON of the other kinds, under the name that ordinary_name gives.
 * The caller supplies the common properties, which common_properties gathers beforehand from
 * storage, the clock and the window cell. The panic and error mappers scrub local paths from their
 * texts before the exception is put together.
 */
#include "features/analytics/posthog.hpp"

#include <fmt/format.h>

#include <ctime>

#include "corvane/init/main_window_status.hpp"
#include "features/analytics/checkpoints.hpp"
#include "features/analytics/privacy.hpp"
#include "features/analytics/storage/storage.hpp"
#include "service/posthog/serializer.hpp"
#include "utils/random.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::analytics::posthog {
namespace {

namespace ph = service::posthog;
using nlohmann::json;

// Every text at any depth scrubbed; member names stay.
void scrub_deep(json& value) {
  if (value.is_string()) {
    // scrub_paths returns a new string, so the value can be overwritten although the view passed
    // in points into it. Numbers, booleans and nulls reach neither branch and stay as they are.
    value = privacy::scrub_paths(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& member : value) scrub_deep(member);
  }
}

// Empty text counts as blank too, since the search finds nothing in it. map_error relies on this
// to fall back to the causes.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The common properties go in twice, on the event and inside its properties, so they are copied
// while extra and list are moved. The list may be empty: map_signal passes none.
std::unique_ptr<ph::PosthogEvent> exception_event(const CommonProperties& common, json extra,
                                                  std::vector<ph::Exception> list) {
  ph::ExceptionEvent e{.event_type = "exception",
                       .common = common,
                       .properties = {.common = common, .extra = std::move(extra), .exception_list = std::move(list)}};
  return std::make_unique<ph::SpecialEvent>(std::move(e));
}

ph::Mechanism handled_mechanism() { return {.handled = true, .synthetic = false}; }

std::unique_ptr<ph::PosthogEvent> map_panic(const CommonProperties& common, const events::PanicHook& p) {
  // Scrubbed before the line and column are joined on. The path patterns accept colons, so
  // "/home/x/a.cpp:12:5" scrubbed as a whole would become "file"; in this order it becomes
  // "file.cpp:12:5".
  std::string file = privacy::scrub_paths(p.location_file);
  std::string msg = privacy::scrub_paths(p.message);
  std::string location = file + ":" + p.location_line + ":" + p.location_column;
  json extra = {{"thread_name", p.thread_name}, {"location", location}};
  // The single frame is built by hand from the panic's text fields. A line or column that does not
  // parse becomes 0 here, while location keeps the text as it came.
  ph::CustomFrame frame{.platform = "custom",
                        .lang = std::string(kFrameLang),
                        .function = std::string(kPanicFrameFunction),
                        .filename = file,
                        .lineno = parse_unsigned<std::uint32_t>(p.location_line).value_or(0),
                        .colno = parse_unsigned<std::uint32_t>(p.location_column).value_or(0)};
  ph::Exception ex{.type = "panic unwind " + location,
                   .value = std::move(msg),
                   .mechanism = handled_mechanism(),
                   .stacktrace = ph::ExceptionStacktrace{.type = "raw", .frames = {std::move(frame)}}};
  std::vector<ph::Exception> list;
  list.push_back(std::move(ex));
  return exception_event(common, std::move(extra), std::move(list));
}

std::unique_ptr<ph::PosthogEvent> map_signal(const CommonProperties& common, const events::SignalRecovery& s,
                                             std::uint64_t now) {
  // With a timestamp of 100 and now at 160 the age is 60. A missing timestamp, or the "-1" that
  // stands for an unparsable record, counts as 0, and the age then equals now itself.
  std::uint64_t ts = parse_unsigned<std::uint64_t>(s.signal_timestamp.value_or("0")).value_or(0);
  // Saturates: a recorded time after now gives 0 rather than a wrapped count.
  std::uint64_t seconds = now > ts ? now - ts : 0;
  json extra = {{"signal_info_raw", s.signal_info_raw},
                {"signal_value", s.signal_value.value_or("unknown")},
                {"signal_timestamp", s.signal_timestamp.value_or("unknown")},
                {"signal_recovery_error", s.signal_recovery_error.value_or("unknown")},
                {"seconds_since_timestamp", std::to_string(seconds)}};
  return exception_event(common, std::move(extra), {});
}

std::unique_ptr<ph::PosthogEvent> map_error(const CommonProperties& common, const events::NonFatalError& e) {
  // Takes the first field that is set, not the first that has text: a blank error_message still
  // hides the other two, and the causes are used instead.
  const std::optional<std::string>& primary =
      e.error_message ? e.error_message : (e.errorMessage ? e.errorMessage : e.error_debug);
  std::string value;
  if (primary && !is_blank(*primary)) {
    value = privacy::scrub_paths(*primary);
  } else {
    // Causes "a" and "b" give "0: a", a line break and "1: b". Without causes the value stays
    // empty.
    for (std::size_t i = 0; i < e.causes.size(); ++i) {
      if (i > 0) value += '\n';
      value += std::to_string(i) + ": " + privacy::scrub_paths(e.causes[i]);
    }
  }
  json extra = {{"thread_name", e.thread_name}, {"causes", e.causes}};
  // Unset fields are left out rather than stored as null, because in the merge patch below a null
  // would delete the payload's member of that name.
  auto put = [&extra](const char* name, const std::optional<std::string>& v) {
    if (v) extra[name] = *v;
  };
  put("errorMessage", e.errorMessage);
  put("error_message", e.error_message);
  put("error_debug", e.error_debug);
  put("error_name", e.error_name);
  put("error_stack", e.error_stack);
  if (e.error_stack_lines) extra["error_stack_lines"] = *e.error_stack_lines;
  // Run on the finished object, so it also covers the raw causes and the error texts that were not
  // chosen for value.
  scrub_deep(extra);
  if (e.payload) {
    json payload = *e.payload;
    scrub_deep(payload);
    // Only an object can be merged with extra; a payload of another kind is dropped and extra is
    // sent alone.
    if (payload.is_object()) {
      // extra is the patch, so its members win: a payload {"thread_name": "x", "a": 1} keeps a but
      // takes the event's own thread_name.
      payload.merge_patch(extra);
      extra = std::move(payload);
    }
  }
  std::optional<ph::ExceptionStacktrace> stacktrace;
  if (e.stacktrace) {
    ph::ExceptionStacktrace st{.type = "raw"};
    for (const auto& f : e.stacktrace->frames) {
      ph::CustomFrame frame{.platform = "custom", .lang = std::string(kFrameLang), .function = f.function.value_or("__unknown")};
      // File names and source lines can both hold local paths, so both are scrubbed. Fields that
      // the source frame lacks keep the frame's defaults.
      if (f.filename) frame.filename = privacy::scrub_paths(*f.filename);
      frame.module = f.module;
      if (f.context_line) frame.context_line = privacy::scrub_paths(*f.context_line);
      if (f.lineno) frame.lineno = static_cast<std::uint32_t>(*f.lineno);
      if (f.colno) frame.colno = static_cast<std::uint32_t>(*f.colno);
      st.frames.push_back(std::move(frame));
    }
    stacktrace = std::move(st);
  }
  ph::Exception ex{.type = privacy::scrub_paths(e.message),
                   .value = std::move(value),
                   .mechanism = handled_mechanism(),
                   .stacktrace = std::move(stacktrace)};
  std::vector<ph::Exception> list;
  list.push_back(std::move(ex));
  return exception_event(common, std::move(extra), std::move(list));
}

}  // namespace

std::string make_device_id() { return utils::random::prefixed_random_id("device_id", 48); }

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(micros / 1'000'000);
  long frac = static_cast<long>(micros % 1'000'000);
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder. For -1
  // microsecond, secs is 0 and frac is -1; the correction makes them -1 and 999999, the same
  // instant with a printable fraction.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  // The reentrant form fills this local tm instead of a shared static one, so concurrent calls do
  // not overwrite each other's result.
  localtime_r(&secs, &tm);
  std::string offset = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first so that the divisions see a positive number: -12600 seconds
    // gives "-03:30".
    if (off < 0) off = -off;
    offset = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac, offset);
}

std::uint64_t runtime_millis_since_start(std::chrono::system_clock::time_point now) {
  auto start = process_start_time_millis();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A negative time is caught before the cast, which would make it a huge unsigned number later
  // than any start. The second test keeps the subtraction from wrapping.
  if (ms < 0 || static_cast<unsigned __int128>(ms) < start) return 0;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ms) - start);
}

// The arguments are values and shared pointers because the coroutine can suspend at the storage
// calls and still needs them afterwards. Without storage a new id is made on each call, so such
// events do not share one.
runtime::Task<Result<CommonProperties>> common_properties(std::shared_ptr<const storage::Storage> storage,
                                                          std::string lib, std::string version,
                                                          std::shared_ptr<const corvane::init::MainWindowStatusCell> window,
                                                          std::chrono::system_clock::time_point now) {
  std::optional<std::string> device_id;
  if (storage) {
    auto stored = co_await storage->store().get<std::string>(std::string(storage::kDeviceIdKey));
    ignore_error(stored, "an id that does not read is made afresh");
    if (stored) device_id = std::move(*stored);
  }
  if (!device_id) {
    device_id = make_device_id();
    if (storage) {
      auto written = co_await storage->store().set(std::string(storage::kDeviceIdKey), *device_id);
      ignore_error(written, "a failed write leaves this id to this event alone");
    }
  }
  CommonProperties out;
  out.distinct_id = std::move(*device_id);
  out.timestamp = rfc3339_local(now);
  out.lib = lib;
  out.lib_version = version;
  // The moves must follow the two copies above, since lib and version have no dependable content
  // once moved from.
  out.library = std::move(lib);
  out.library_version = std::move(version);
  out.app_env = "production";
  out.app_runtime_millis = runtime_millis_since_start(now);
  if (window) {
    if (auto shown = window->get()) out.main_window_status = service::posthog::WindowSize{shown->width, shown->height};
  }
  co_return out;
}

// The suffixes are string literals, so the views outlive the event. A kind without a branch still
// compiles and gives nothing, which map_event_with turns into an error, so a new ordinary event
// needs a branch here.
std::optional<NameAndPriority> ordinary_name(const events::Event& event) {
  using namespace events;
  return std::visit(
      [](const auto& v) -> std::optional<NameAndPriority> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, AppLaunch>) return NameAndPriority{"launch", true};
        else if constexpr (std::is_same_v<V, AppClose>) return NameAndPriority{"close", true};
        else if constexpr (std::is_same_v<V, StartupCheckpoints>) return NameAndPriority{"startup.checkpoints", true};
        else if constexpr (std::is_same_v<V, DependenciesDownloadStart>) return NameAndPriority{"dependencies.download.start", false};
        else if constexpr (std::is_same_v<V, DependenciesDownloadSuccess>) return NameAndPriority{"dependencies.download.success", true};
        else if constexpr (std::is_same_v<V, DependenciesValidationStart>) return NameAndPriority{"dependencies.validation.start", false};
        else if constexpr (std::is_same_v<V, DependenciesValidationSuccess>) return NameAndPriority{"dependencies.validation.success", true};
        else if constexpr (std::is_same_v<V, BootstrapSuccess>) return NameAndPriority{"bootstrap.success", false};
        else if constexpr (std::is_same_v<V, BootstrapError>) return NameAndPriority{"bootstrap.error", false};
        else if constexpr (std::is_same_v<V, MediaPresetsUpdate>) return NameAndPriority{"media_presets.update", false};
        else if constexpr (std::is_same_v<V, MediaFilesAdd>) return NameAndPriority{"media_files.add", false};
        else if constexpr (std::is_same_v<V, MediaFilesExecutionTrigger>) return NameAndPriority{"media_files.execution.trigger", false};
        else if constexpr (std::is_same_v<V, MediaFilesExecutionFinish>) return NameAndPriority{"media_files.execution.finish", false};
        else if constexpr (std::is_same_v<V, WindowEvent>) return NameAndPriority{"window_event", false};
        else return std::nullopt;
      },
      event.kind);
}

Result<std::unique_ptr<ph::PosthogEvent>> map_event_with(const CommonProperties& common, events::Event event,
                                                         std::uint64_t now_unix_seconds) {
  // These three kinds have to leave first: ordinary_name gives them no name, and they would end in
  // the error below.
  if (const auto* p = event.get_if<events::PanicHook>()) return map_panic(common, *p);
  if (const auto* s = event.get_if<events::SignalRecovery>()) return map_signal(common, *s, now_unix_seconds);
  if (const auto* e = event.get_if<events::NonFatalError>()) return map_error(common, *e);

  json common_object = ph::to_json_object(common);
  // Read while the event is still whole; it is moved away further down.
  auto name = ordinary_name(event);
  if (!name) return std::unexpected(Error::msg("posthog-unmapped-event"));
  std::optional<json> own;
  {
    // Gone once its JSON is made: a large event is not held twice.
    const events::Event spent = std::move(event);
    if (auto value = spent.to_json_value(); value) own = std::move(*value);
  }
  // A value that is not an object skips this cleaning and adds nothing: the merge below replaces
  // it by an object holding the common properties.
  if (own && own->is_object()) {
    // Nulls and _type go before the test for emptiness, so an event with nothing else in it is
    // sent with the common properties alone.
    service::posthog::serializer::remove_null_entries(*own, 0);
    own->erase("_type");
    if (own->empty()) own.reset();
  }
  json properties = common_object;
  if (own) {
    properties = std::move(*own);
    // The common properties are the patch, so they win over an event member of the same name.
    properties.merge_patch(common_object);
  }
  return std::make_unique<ph::CustomEvent>(common, std::move(properties), std::string(kEventNamePrefix) + std::string(name->suffix),
                                           name->priority);
}

}  // namespace quenlo::features::analytics::posthog
