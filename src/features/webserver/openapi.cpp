/*
 * Builds the OpenAPI 3.1 description of the automation API and the HTML page that displays it, and
 * serves both as fixed texts. Small helpers return JSON schema fragments, record() and tagged()
 * assemble them, schemas() gives the results their names, and paths() refers to them through
 * ref(). A name passed to ref() is just pasted into a string, so it has to match a key set in
 * schemas(). The manager's serve task calls document() with the port and version, then passes the
 * text to routes(), which renders the page for the same port.
 */
#include "features/webserver/openapi.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::features::webserver::openapi {
namespace {

using Json = nlohmann::json;  // objects keep their keys sorted, as the document's form asks

// ---------------------------------------------------------------- schema vocabulary

Json ref(std::string_view name) { return Json{{"$ref", "#/components/schemas/" + std::string(name)}}; }
// Null or the named schema. It takes a union because keywords side by side in one schema all apply
// at once: a null `type` next to the `$ref` would match nothing.
Json nullable_ref(std::string_view name) {
  return Json{{"oneOf", Json::array({Json{{"type", "null"}}, ref(name)})}};
}
Json text() { return Json{{"type", "string"}}; }
Json boolean() { return Json{{"type", "boolean"}}; }
// Counts and sizes; the bound is written 0.0.
Json count() { return Json{{"type", "integer"}, {"format", "int64"}, {"minimum", 0.0}}; }
// Here null can join the `type` list: `format` and `minimum` bear on numbers alone, so a null
// passes them.
Json nullable_count() {
  return Json{{"type", Json::array({"integer", "null"})}, {"format", "int64"}, {"minimum", 0.0}};
}
Json list(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }
// `items` and `uniqueItems` bear on arrays alone, so null passes, while ["a", "a"] does not.
Json nullable_set_of_text() {
  return Json{{"type", Json::array({"array", "null"})}, {"items", text()}, {"uniqueItems", true}};
}
// For objects whose keys are data, such as file paths or IDs: with no fixed `properties` listed,
// `additionalProperties` gives the schema of each value.
Json map_of(Json values) {
  return Json{{"type", "object"}, {"propertyNames", text()}, {"additionalProperties", std::move(values)}};
}
// Works on its own copy and returns it. The schema has to be a JSON object, since setting a key on
// an array or a string throws; a description already there is replaced.
Json described(Json schema, std::string_view description) {
  schema["description"] = std::string(description);
  return schema;
}

// `required` tells whether the key must be present, not whether its value may be null:
// `durationMillis` is not required and also nullable, so it can be left out or sent as null.
struct Member {
  std::string name;
  Json schema;
  bool required;
};

// A record: its members and, in the members' order, the required ones.
Json record(const std::vector<Member>& members) {
  // Made an object explicitly: a default Json is null, and `properties` must be an object.
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& m : members) {
    // Properties come out sorted by name, while `required` is an array and keeps the order given
    // here.
    properties[m.name] = m.schema;
    if (m.required) required.push_back(m.name);
  }
  Json out{{"type", "object"}, {"properties", std::move(properties)}};
  // The key is left out when no member is required, as in ListFilesRequest, where both are
  // optional.
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

// The description is a view, so its text must live until tagged() has copied it into the JSON.
struct Variant {
  std::string name;
  std::vector<Member> members;
  std::string_view description = {};
};

// A union tagged by `type`: one object per variant, `type` required after
// the variant's own members.
Json tagged(const std::vector<Variant>& variants) {
  Json one_of = Json::array();
  for (const auto& v : variants) {
    // The tag goes into a copy, as the variant is const. For "processing" the required list
    // becomes progress, stage, type, and `type` accepts the single value "processing".
    std::vector<Member> members = v.members;
    members.push_back({"type", Json{{"type", "string"}, {"enum", Json::array({v.name})}}, true});
    Json object = record(members);
    if (!v.description.empty()) object["description"] = std::string(v.description);
    one_of.push_back(std::move(object));
  }
  // oneOf demands exactly one match. The tag values keep the variants apart, so names within one
  // union must differ.
  return Json{{"oneOf", std::move(one_of)}};
}

// A variant with no members besides the tag: bare("Keep") describes the object {"type": "Keep"},
// not the plain string "Keep".
Variant bare(std::string name, std::string_view description = {}) { return {std::move(name), {}, description}; }

// ---------------------------------------------------------------- the twenty schemas

Json job_stage() {
  return described(record({{"id", text(), true},
                           {"stageIndex", count(), true},
                           {"totalStages", count(), true},
                           {"extensionName", Json{{"type", Json::array({"string", "null"})}}, false}}),
                   "Wrapper for a media job stage info");
}

// The members depend on the state, so a reader has to look at `type` first. For "error" the text
// is required but `errorKind` may be missing or null, and the two output lists are required, so
// they are sent empty when there is nothing to show.
Json media_file_status_dto() {
  return tagged({bare("idle"),
                 bare("pending"),
                 {"processing", {{"progress", ref("MediaFileStatusProgressDto"), true}, {"stage", ref("JobStage"), true}}},
                 {"completed", {{"stage", ref("JobStage"), true}, {"durationMillis", nullable_count(), false}}},
                 {"error",
                  {{"error", text(), true},
                   {"errorKind", nullable_ref("JobErrorKind"), false},
                   {"stage", ref("JobStage"), true},
                   {"durationMillis", nullable_count(), false},
                   {"relevantStdout", list(text()), true},
                   {"relevantStderr", list(text()), true}}}});
}

Json media_file_source() {
  // The shared end of the two "Compress" descriptions below.
  constexpr std::string_view kContextMenuCompress =
      "- macOS Finder Services\n- Windows Explorer legacy context menu\n- if idle, clear jobs, add files to the queue "
      "and start\n- if running, add files to the queue";
  // Static, so the text is joined on the first call and reused; the variant made from it holds a
  // view.
  static const std::string compress = std::string("Filesystem \"Compress\" context menu action.\n") +
                                      std::string(kContextMenuCompress);
  static const std::string compress_here = std::string("Filesystem \"Compress here\" context menu action.\n") +
                                           std::string(kContextMenuCompress);
  // The outer description sits beside `oneOf` and covers the whole union; those of the variants go
  // into their own objects.
  return described(
      tagged({{"MAIN_WINDOW", {{"alt_pressed", boolean(), true}}, "Default files behaviour\nDrag and drop files to the window"},
              bare("APP_MENU", "CtrlOrCmd + V"),
              bare("APP_OPEN",
                   "Default files behaviour\n\"Open with...\":\n- macOS drag and drop file to the app icon in Finder or in Dock"),
              bare("POPOVER_WINDOW",
                   "Custom files behaviour:\n- if idle, clear jobs, add files to the queue and start\n- if running, add "
                   "files to the queue"),
              bare("FS_CONTEXT_MENU_ADD_FILES",
                   "Filesystem context menu \"Open file(s)\" action.\n- add-only source\n- does not replace existing idle "
                   "files\n- does not start processing"),
              bare("FS_CONTEXT_MENU_COMPRESS", compress),
              bare("FS_CONTEXT_MENU_COMPRESS_HERE", compress_here),
              bare("EMBEDDED_WEB_SERVER", "Custom files behaviour, same as [MediaFileSource::PopoverWindow]"),
              bare("MCP_SERVER", "Files added through the local MCP Streamable HTTP endpoint"),
              bare("WATCH_DIRECTORIES", "Files discovered automatically in user-configured watched directories"),
              bare("CLIPBOARD_MONITOR", "Files discovered automatically from supported clipboard contents"),
              bare("DEEPLINK_ADD_FILES", "Files added via the custom URL scheme deeplink (add-only, no auto-trigger)"),
              bare("DEEPLINK_COMPRESS_FILES",
                   "Files added via the custom URL scheme deeplink (replace when idle + auto-trigger)")}),
      "Where did the file come from?\n\nDefault files behaviour:\n- if idle, add files to the list\n- if running, add "
      "files to the queue");
}

// `outputFiles` has three forms a reader must expect: missing, null or a list. The other members
// are required.
Json file_status() {
  Json schema = record({{"id", text(), true},
                        {"mediaType", ref("MediaType"), true},
                        {"inputPath", text(), true},
                        {"inputFileSize", count(), true},
                        {"outputFiles", Json{{"type", Json::array({"array", "null"})}, {"items", ref("OutputFileInfo")}}, false},
                        {"status", ref("MediaFileStatusDto"), true},
                        {"fileSource", ref("MediaFileSource"), true}});
  // `examples` is an array even for a single sample. The sample is written by hand and not derived
  // from the record, so a changed member has to be changed in both places.
  schema["examples"] = Json::array({Json{
      {"id", "file_XXXXXXXX"},
      {"mediaType", "video"},
      {"inputPath", "/Users/me/Movies/clip.mp4"},
      {"inputFileSize", 1337322},
      {"outputFiles", Json::array({Json{{"path", "/Users/me/Movies/clip low - AUTO.mp4"}, {"size", 1337}}})},
      {"status",
       Json{{"type", "completed"},
            {"durationMillis", 322},
            {"stage", Json{{"id", "stage_XXXXXXXX"}, {"stageIndex", 1}, {"totalStages", 1}, {"extensionName", "Video"}}}}},
      {"fileSource", Json{{"type", "MCP_SERVER"}}}}});
  return schema;
}

// The three choices may be missing or null. `presets` may be missing but not null, and any object
// fits it, as its inner keys are not described here.
Json process_files_request_item() {
  Json schema = record({{"inputFileAbsolutePath",
                         described(text(), "Absolute input file path, for example `/Users/me/Desktop/file.pdf`."), true},
                        {"outputDirectory", nullable_ref("ProcessFilesRequestOutputDirectory"), false},
                        {"outputFileName", nullable_ref("ProcessFilesRequestOutputFileName"), false},
                        {"inputFileBehaviour", nullable_ref("ProcessFilesRequestInputFileBehaviour"), false},
                        {"presets",
                         described(Json{{"type", "object"}},
                                   "Provide these presets to override the saved presets just for this file."),
                         false}});
  // The choices appear as tagged objects, for example {"type": "InputFileDirectory"}; the bare
  // string would not fit their schemas.
  schema["examples"] = Json::array({Json{
      {"inputFileAbsolutePath", "/Users/quenlo/Downloads/video.mp4"},
      {"outputDirectory", Json{{"type", "InputFileDirectory"}}},
      {"outputFileName", Json{{"type", "BuildFromPattern"}, {"pattern", "{input} {quality} - AUTO"}}},
      {"inputFileBehaviour", Json{{"type", "Keep"}}},
      {"presets", Json{{"quality", Json{{"type", "low"}}}}}}});
  return schema;
}

Json error_record() { return record({{"error", text(), true}}); }

// The keys set here are the names ref() points to, so renaming one means renaming its references
// too. The order of the assignments does not show in the output, where keys are sorted.
Json schemas() {
  Json s = Json::object();
  s["JobStage"] = job_stage();
  s["OutputFileInfo"] = record({{"path", text(), true}, {"size", count(), true}});
  // A plain string enum, unlike the tagged unions: the value is "video", not {"type": "video"}.
  s["MediaType"] = Json{{"type", "string"}, {"enum", Json::array({"video", "image", "gif", "pdf"})}};
  s["MediaFileStatusProgressDto"] = described(
      tagged({bare("indeterminate"), {"determinate", {{"percentage", Json{{"type", "number"}, {"format", "float"}}, true}}}}),
      "Wrapper for the progress");
  s["JobErrorKind"] = tagged({bare("inputFileUnavailable"), bare("inputFileUnreadable"), bare("outputDirectoryUnavailable"),
                              bare("outputWouldReplaceInput"), bare("invalidOutputFormat"), bare("invalidFrameRate"),
                              bare("invalidToolArguments")});
  s["MediaFileStatusDto"] = media_file_status_dto();
  s["MediaFileSource"] = media_file_source();
  s["FileStatus"] = file_status();
  // `ids` must be present even to observe all files; that request is written {"ids": []}.
  s["ObserveFilesRequest"] = record(
      {{"ids",
        Json{{"type", "array"},
             {"uniqueItems", true},
             {"description", "Specify what file IDs to observe. If empty, will observe all files."},
             {"items", Json{{"type", "string"}, {"examples", Json::array({Json::array()})}}}},
        true}});
  s["ListFilesRequest"] = record({{"ids", nullable_set_of_text(), false}, {"inputPaths", nullable_set_of_text(), false}});
  s["ErrorResponse"] = error_record();
  s["RequestValidationError"] = error_record();
  s["ProcessFilesRequestOutputDirectory"] =
      tagged({bare("SavedPresets"), bare("InputFileDirectory"), {"CustomDirectory", {{"absolutePath", text(), true}}}});
  s["ProcessFilesRequestOutputFileName"] =
      tagged({bare("SavedPresets"),
              {"BuildFromPattern", {{"pattern", text(), true}}, "Use patterns like in the UI, e.g. \"{input} {quality}\""},
              {"CustomName", {{"name", text(), true}}}});
  s["ProcessFilesRequestInputFileBehaviour"] = tagged({bare("SavedPresets"), bare("Keep"), bare("MoveToTrash")});
  s["ProcessFilesRequestItem"] = process_files_request_item();
  s["ProcessFilesRequest"] = record(
      {{"files",
        described(list(ref("ProcessFilesRequestItem")),
                  "Provide the files to be instantly processed OR added to the queue if processing is already running.\n"
                  "Only `inputFileAbsolutePath` is required for each item, and by default other settings are used from "
                  "the saved presets."),
        true}});
  // `Added` and `AlreadyExists` carry the file's ID, `Skipped` a reason instead, so `type` has to
  // be read before `id`.
  s["FileAddStatus"] = tagged({{"Added", {{"id", text(), true}}},
                               {"AlreadyExists",
                                {{"id", text(), true}},
                                "The input file with that path already exists.\nIt will be restarted if it wasn't running"},
                               {"Skipped", {{"reason", text(), true}}}});
  // Keyed by file path, whereas GetFilesResponse below is keyed by file ID. The `id` inside a
  // status links the two.
  s["ProcessFilesResponse"] = record(
      {{"files",
        described(map_of(ref("FileAddStatus")),
                  "A dictionary where keys are file paths and values tell if the file was added for processing"),
        true}});
  s["GetFilesResponse"] = record(
      {{"files", described(map_of(ref("FileStatus")), "A dictionary where keys are file IDs and values are file info"),
        true}});
  return s;
}

// ---------------------------------------------------------------- operations

Json json_content(Json schema) { return Json{{"application/json", Json{{"schema", std::move(schema)}}}}; }

// `content` maps a media type to its schema. It is passed in whole so that a reply can use a type
// other than JSON, as the event stream does.
Json reply(std::string_view description, Json content) {
  return Json{{"description", std::string(description)}, {"content", std::move(content)}};
}

// `required` is spelled out because OpenAPI takes a request body as optional by default.
Json request_body(std::string_view schema) {
  return Json{{"content", json_content(ref(schema))}, {"required", true}};
}

// The tag must equal the name in the document's `tags` list for its description to apply to these
// operations.
Json operation(std::string_view id, Json responses) {
  return Json{{"tags", Json::array({"media-files"})}, {"operationId", std::string(id)}, {"responses", std::move(responses)}};
}

// Describes the operations without serving them: routes() below adds no handler for these paths.
// Descriptions and request bodies are set after operation(), which fills in just the parts that
// all three share.
Json paths() {
  Json get = operation(
      "getMediaFiles",
      Json{{"200", reply("Successful result with the current statuses, might be empty", json_content(ref("GetFilesResponse")))},
           {"500", reply("Not expected but everything happens. Errors are NOT returned if an individual file processing fails",
                         json_content(ref("ErrorResponse")))}});
  get["description"] = "Get the current files processing statuses";
  Json post = operation(
      "handleMediaFiles",
      Json{{"200", reply("Success, but check individual add statuses in the responses", json_content(ref("ProcessFilesResponse")))},
           {"400", reply("Bad request params (file doesn't exist, etc.)", json_content(ref("ErrorResponse")))},
           {"500", reply("Something went really wrong", json_content(ref("ErrorResponse")))}});
  post["description"] =
      "Enqueue files for processing, starting it immediately or adding items to the queue. Does NOT return an error if an "
      "individual file processing fails.";
  post["requestBody"] = request_body("ProcessFilesRequest");
  // The stream's schema is the map from ID to FileStatus itself, while getMediaFiles wraps the
  // same map in a `files` member.
  Json observe = operation(
      "observeMediaFiles",
      Json{{"200", reply("HTTP Server-Sent Events",
                         Json{{"text/event-stream", Json{{"schema", map_of(ref("FileStatus"))}}}})},
           {"400", reply("Invalid observe request payload.", json_content(ref("ErrorResponse")))}});
  observe["requestBody"] = request_body("ObserveFilesRequest");
  return Json{{"/v1/files", Json{{"get", std::move(get)}, {"post", std::move(post)}}},
              {"/v1/files-updates", Json{{"post", std::move(observe)}}}};
}

// The names in braces are filled in by api_docs_page(); the script's own braces stay, as whole
// placeholders are matched. `crossorigin` goes with `integrity`: a browser can check a script from
// another origin only if it is fetched with CORS. `preferredSecurityScheme` has to name the scheme
// that document() defines.
constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en">
  <head>
    <title>Quenlo ∙ Automation API</title>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
  </head>
  <body>
    <div id="app"></div>
    <script src="{VIEWER_URL}" integrity="{VIEWER_INTEGRITY}" crossorigin="anonymous"></script>
    <script>
      Scalar.createApiReference('#app', {
        url: 'http://127.0.0.1:{QUENLO_PORT}/v1/openapi.json',
        showDeveloperTools: 'never',
        hideClientButton: true,
        darkMode: true,
        telemetry: false,
        forceDarkModeState: 'dark',
        hideDarkModeToggle: true,
        showOperationId: true,
        agent: { disabled: true },
        mcp: { name: 'Quenlo-MCP', url: 'http://127.0.0.1:{QUENLO_PORT}/mcp', disabled: false },
        authentication: { preferredSecurityScheme: 'httpBearer' },
      })
    </script>
  </body>
</html>
)";

// Replaces in place. `from` must not be empty: an empty text is found at every position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. With port 8080, the 13 characters of {QUENLO_PORT} become 4 and the next
  // search starts 4 after the match.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// The hash covers the exact bytes of the script at kViewerScriptUrl, so the two must change
// together; on a mismatch the browser refuses the script and the page stays empty.
const std::string_view kViewerScriptIntegrity = QUENLO_VIEWER_INTEGRITY;

// `port` must be the one the server is bound to, because clients take their base address from the
// document.
std::string document(uint16_t port, std::string_view version) {
  // The website and email macros must be string literals, as "/terms" and "/license" are joined on
  // by the preprocessor's neighbour, literal concatenation. The top-level `security` applies to
  // each operation, since none sets its own; its name must equal the key under `securitySchemes`,
  // and the empty array means no scopes.
  Json doc{
      {"openapi", "3.1.0"},
      {"info",
       Json{{"title", "Quenlo"},
            {"description", "Quenlo automation OpenAPI specification. See Settings → Automation for more details."},
            {"termsOfService", QUENLO_WEBSITE "/terms"},
            {"contact", Json{{"name", "Quenlo"}, {"url", QUENLO_WEBSITE}, {"email", QUENLO_SUPPORT_EMAIL}}},
            {"license", Json{{"name", "Proprietary"}, {"url", QUENLO_WEBSITE "/license"}}},
            {"version", version.empty() ? std::string("0.0.0") : std::string(version)}}},
      {"servers", Json::array({Json{{"url", "http://127.0.0.1:" + std::to_string(port)},
                                    {"description", "Quenlo app must be running"}}})},
      {"paths", paths()},
      {"components",
       Json{{"schemas", schemas()}, {"securitySchemes", Json{{"httpBearer", Json{{"type", "http"}, {"scheme", "bearer"}}}}}}},
      {"security", Json::array({Json{{"httpBearer", Json::array()}}})},
      {"tags", Json::array({Json{{"name", "media-files"}, {"description", "Media files: compress, get or observe progress"}}})}};
  // Compact, without line breaks. dump() throws on text that is not valid UTF-8, so a bad
  // `version` would end the serve task with a failure before it serves.
  return doc.dump();
}

// The port placeholder occurs twice, for the document and for the MCP endpoint, and one call fills
// both.
std::string api_docs_page(uint16_t port) {
  std::string page(kPage);
  replace_all(page, "{VIEWER_URL}", kViewerScriptUrl);
  replace_all(page, "{VIEWER_INTEGRITY}", kViewerScriptIntegrity);
  replace_all(page, "{QUENLO_PORT}", std::to_string(port));
  return page;
}

namespace {

// Parameters are taken by value because a coroutine keeps such copies in its frame: the text stays
// alive even if the task runs after the handler has returned.
runtime::Task<service::http_server::Response> serve_text(std::shared_ptr<const std::string> body,
                                                         std::string content_type) {
  service::http_server::Response r;
  r.set_header("Content-Type", std::move(content_type));
  // Copies the text, so each response owns its body and the shared one stays unchanged.
  r.body = *body;
  co_return r;
}

}  // namespace

// Renders the page once per server start, and a restart on another port builds new routes with new
// texts. The manager merges these routes whether or not the HTTP API is enabled.
service::http_server::Router routes(std::shared_ptr<const std::string> document, uint16_t port) {
  auto page = std::make_shared<const std::string>(api_docs_page(port));
  service::http_server::Router router;
  // The lambda is no coroutine itself; it passes its captured pointer on to one. A coroutine
  // lambda would reach its captures through the lambda object, which may be gone when the task
  // resumes.
  service::http_server::Handler json = [document](service::http_server::Request) {
    return serve_text(document, "application/json");
  };
  service::http_server::Handler html = [page](service::http_server::Request) {
    return serve_text(page, "text/html; charset=utf-8");
  };
  // `cors` is set here because the manager sets it just for its plain routes and merges these as
  // they are.
  router.add({.path = "/v1/openapi.json", .methods = {"GET"}, .handler = std::move(json), .cors = true, .body_limit = 0});
  router.add({.path = "/api-docs", .methods = {"GET"}, .handler = std::move(html), .cors = true, .body_limit = 0});
  return router;
}

}  // namespace quenlo::features::webserver::openapi
