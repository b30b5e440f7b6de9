// The automation API's files model: reading the request, the path check and
// the records handed to the queue.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "features/mf/api/ensure_directory.hpp"
#include "features/mf/api/input_files.hpp"
#include "features/mf/api/request.hpp"
#include "features/webserver/errors.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::features::mf::api {
namespace {

namespace fs = std::filesystem;
namespace http = service::http_server;

class Runner : public ::testing::Test {
 protected:
  // The runtime is installed as the process-wide current one, so code under test that looks it up
  // finds this instance.
  Runner() : rt_(2) { runtime::Runtime::set_current(&rt_); }
  ~Runner() override {
    // The order matters: the runtime is shut down while it is still the current one, then the
    // pointer to it is cleared, and the directory goes last, when no task should be using it.
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  template <class T>
  T run(runtime::Task<T> task) {
    // Blocks the test's thread until the task ends, so the runtime has to drive its io context on
    // threads of its own. An exception thrown in the task comes out of get().
    return boost::asio::co_spawn(rt_.io(), std::move(task), boost::asio::use_future).get();
  }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  void touch(std::string_view name) const { std::ofstream(dir_ / name) << "x"; }

  runtime::Runtime rt_;
  // The process id and the test's name keep concurrent test processes apart, as in
  // "mf_api_test_4242_ChecksAndCreates". googletest sets the current test before it constructs the
  // fixture, so the name is available here.
  fs::path dir_ = [] {
    auto d = fs::temp_directory_path() / ("mf_api_test_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(d);
    return d;
  }();
};

// The reply a body gets from the reader (200 when it reads).
http::Response reply_for(std::string body, std::string content_type = "application/json") {
  http::Request request;
  request.method = "POST";
  request.headers.emplace_back("Content-Type", std::move(content_type));
  request.body = std::move(body);
  // Goes through the same reader and error mapping a request handler would use, without a server.
  // A body that reads yields a default response, whose status the table takes to be 200.
  const auto read = webserver::errors::json_body<ProcessFilesRequest>(request);
  if (read) return http::Response{};
  return webserver::errors::into_response(read.error());
}

// 415 stands for a content type that is not JSON, 400 for text that cannot be parsed, and 422 for
// valid JSON of the wrong shape. The content type is judged before the body, so valid JSON sent as
// text/plain still gets 415.
TEST(ProcessFilesRequestReading, RepliesByKindOfFault) {
  const std::string item = R"({"inputFileAbsolutePath":"/a.mp4"})";
  // Structs may also be written as arrays in field order. An item of four elements is too short
  // and gets 422; with six, the reader stops at the surplus element, the "1" at column 37, and
  // answers 400. In "two_values" the first object takes 12 columns and a space, so the second
  // begins at 14.
  const struct {
    const char* name;
    std::string content_type;
    std::string body;
    unsigned status;
    std::string error;  // the start of the reply's message
  } cases[] = {
      {"plain_text_even_if_json", "text/plain", R"({"files":[]})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no_slash", "json", R"({"files":[]})", 415, "Expected"},
      {"charset_parameter", "Application/JSON; charset=utf-8", R"({"files":[]})", 200, ""},
      {"suffix_json", "application/vnd.api+json", R"({"files":[]})", 200, ""},
      {"empty_object", "application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `files` at line 1 column 2"},
      {"two_values", "application/json", R"({"files":[]} {"files":[]})", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 14"},
      {"cut_short", "application/json", R"({"files":[)", 400, "Failed to parse the request body as JSON: "},
      {"lower_case_tag", "application/json",
       R"({"files":[{"inputFileBehaviour":{"type":"keep"},"inputFileAbsolutePath":"/a"}]})", 422,
       "Failed to deserialize the JSON body into the target type: files[0].inputFileBehaviour: unknown variant "
       "`keep`, expected one of `SavedPresets`, `Keep`, `MoveToTrash`"},
      {"item_array_of_four", "application/json", R"({"files":[[null,"/a",null,null]]})", 422,
       "Failed to deserialize the JSON body into the target type: files[0]: invalid length 4, expected struct "
       "ProcessFilesRequestItem with 5 elements"},
      {"item_array_of_six", "application/json", R"({"files":[[null,"/a",null,null,null,1]]})", 400,
       "Failed to parse the request body as JSON: files[0]: trailing characters at line 1 column 37"},
      {"request_array", "application/json", "[[" + item + "]]", 200, ""},
      {"null_path", "application/json", R"({"files":[{"inputFileAbsolutePath":null}]})", 422,
       "Failed to deserialize the JSON body into the target type: files[0].inputFileAbsolutePath: invalid type: "
       "null"},
      {"duplicate_tag", "application/json",
       R"({"files":[{"inputFileAbsolutePath":"/a","outputDirectory":{"type":"SavedPresets","type":"Keep"}}]})", 422,
       "Failed to deserialize the JSON body into the target type: files[0].outputDirectory: duplicate field `type`"},
      {"custom_directory_without_path", "application/json",
       R"({"files":[{"inputFileAbsolutePath":"/a","outputDirectory":{"type":"CustomDirectory"}}]})", 422,
       "Failed to deserialize the JSON body into the target type: files[0].outputDirectory: missing field "
       "`absolutePath`"},
      {"unknown_keys_and_late_tag", "application/json",
       R"({"x":[1,{}],"files":[{"note":1,"outputDirectory":{"absolutePath":"/o","type":"CustomDirectory"},)"
       R"("inputFileBehaviour":{"type":"Keep","note":"n"},"inputFileAbsolutePath":"/a"}]})",
       200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response r = reply_for(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    // A successful reply has no error body to parse.
    if (c.status == 200) continue;
    const auto body = nlohmann::json::parse(r.body);
    ASSERT_EQ(body.size(), 1u);
    // rfind with position 0 matches at the start only, so this is a prefix check. Rows such as
    // "cut_short" can leave the rest of the parser's message open.
    EXPECT_EQ(body["error"].get<std::string>().rfind(c.error, 0), 0u) << body["error"];
  }
}

TEST(ProcessFilesRequestReading, BodyReadFailures) {
  // For bodies that could not be read at all: the caller picks the status, and the reason is
  // appended to a fixed prefix in the same one-key JSON form as the other errors.
  const auto too_long = webserver::errors::refuse_body(413, "length limit exceeded");
  EXPECT_EQ(too_long.status, 413u);
  EXPECT_EQ(too_long.body, R"({"error":"Failed to buffer the request body: length limit exceeded"})");
  EXPECT_EQ(webserver::errors::refuse_body(400, "partial message").status, 400u);
}

TEST(ToInputFile, ChoicesBecomeTheFilesOwnParameters) {
  // Builds the item from JSON text rather than by hand, so the names and tags of the request
  // format are tested together with the conversion. value() throws if the text does not read.
  const auto read = [](std::string item) {
    return to_input_file(codec::read_json<ProcessFilesRequestItem>(item).value());
  };
  // A null choice and an explicit "SavedPresets" both mean the same as leaving the key out. With
  // no other choice made, the file gets no parameters at all, not an empty set of them.
  const InputFile bare = read(R"({"inputFileAbsolutePath":"/in/a.mp4","outputDirectory":null,
                                   "outputFileName":{"type":"SavedPresets"}})");
  InputFile expected_bare;
  expected_bare.absolutePath = "/in/a.mp4";
  EXPECT_EQ(bare, expected_bare);

  // A single real choice is enough to create the parameters; the fields not chosen stay empty.
  const InputFile same_dir = read(R"({"inputFileAbsolutePath":"/a","outputDirectory":{"type":"InputFileDirectory"}})");
  ASSERT_TRUE(same_dir.params);
  CurrentFileParams same_as_input;
  same_as_input.outputDirectory = file_params::SameAsInput{};
  EXPECT_EQ(*same_dir.params, same_as_input);

  const InputFile all = read(R"({"presets":5,"inputFileAbsolutePath":"/a",
      "outputDirectory":{"type":"CustomDirectory","absolutePath":"/out"},
      "outputFileName":{"type":"CustomName","name":"n.mp4"},"inputFileBehaviour":{"type":"MoveToTrash"}})");
  // The presets are handed on as whatever JSON they were, even a bare number, and land in the
  // file's override. The global presets and the source settings stay unset.
  EXPECT_EQ(all.presetsOverride, nlohmann::json(5));
  EXPECT_FALSE(all.presetsGlobal);
  EXPECT_FALSE(all.sourceParams);
  EXPECT_FALSE(all.hasSourceSettingsOverride);
  EXPECT_EQ(*all.params, (CurrentFileParams{.outputDirectory = file_params::CustomDirectory{"/out"},
                                            .outputFileName = file_params::SpecificName{"n.mp4"},
                                            .inputFileBehaviour = InputFileBehaviourParams::MoveToTrash,
                                            .enableCopyFsMetadata = std::nullopt}));
  // The pattern is carried over as text; "{name}" is not expanded at this point.
  const InputFile pattern = read(R"({"inputFileAbsolutePath":"/a","outputFileName":{"type":"BuildFromPattern",
      "pattern":"{name}-x"},"inputFileBehaviour":{"type":"Keep"}})");
  EXPECT_EQ(*pattern.params, (CurrentFileParams{.outputDirectory = std::nullopt,
                                                .outputFileName = file_params::BuildFromPattern{"{name}-x"},
                                                .inputFileBehaviour = InputFileBehaviourParams::Keep,
                                                .enableCopyFsMetadata = std::nullopt}));
}

using EnsureDirectoryExists = Runner;

TEST_F(EnsureDirectoryExists, ChecksAndCreates) {
  touch("clip.mp4");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "clip.mp4", dir_ / "link.mp4");
  // The link itself exists but its target does not. The check follows links, so this must be
  // reported as missing.
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  fs::create_directory_symlink(dir_ / "folder", dir_ / "link_to_folder");
  // `file` selects whether a file or a directory is expected, and `create` allows a missing
  // directory to be made. An empty `message` means the path is accepted. Something of the wrong
  // kind that already exists is refused as such even with `create`, and a creation that fails, as
  // below a plain file, has a message of its own.
  const struct {
    const char* name;
    std::string path;
    bool file;
    bool create;
    std::optional<std::string> message;
  } cases[] = {
      {"empty", "", true, false, "Path is not absolute: ''"},
      {"relative", "movie.mp4", true, false, "Path is not absolute: 'movie.mp4'"},
      {"file", path("clip.mp4"), true, false, std::nullopt},
      {"link_to_file", path("link.mp4"), true, false, std::nullopt},
      {"missing", path("none.mp4"), true, false, "Path does not exist: '" + path("none.mp4") + "'"},
      {"dangling_link", path("dangling"), true, false, "Path does not exist: '" + path("dangling") + "'"},
      {"directory_as_file", path("folder"), true, false, "Path is not a file: '" + path("folder") + "'"},
      {"file_as_directory", path("clip.mp4"), false, true, "Path is not a directory: '" + path("clip.mp4") + "'"},
      {"directory", path("folder"), false, false, std::nullopt},
      {"link_to_directory", path("link_to_folder"), false, false, std::nullopt},
      {"created_two_levels", path("new/deeper"), false, true, std::nullopt},
      {"missing_not_created", path("other"), false, false, "Path does not exist: '" + path("other") + "'"},
      {"under_a_file", path("clip.mp4/sub"), false, true,
       "Couldn't create dir: '" + path("clip.mp4/sub") + "', error: fs-create-dir-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one directory and run in order, so a row that creates something changes what
    // later rows find.
    EXPECT_EQ(run(ensure_directory_exists(c.path, c.file, c.create)), c.message);
  }
  // Looks at the disk as well as the messages: both missing levels were made, and the row without
  // `create` left nothing behind.
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "deeper"));
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

// The system would see only the text before the NUL: an existing file or
// directory, or one it would create.
TEST_F(EnsureDirectoryExists, APathHoldingNulNamesNothing) {
  touch("clip.mp4");
  fs::create_directory(dir_ / "folder");
  // Built by count, since a "\0" literal would be read as a C string and add nothing.
  const std::string nul(1, '\0');
  // Cut at the NUL, the first three paths name things that exist, and the last one names "made",
  // which could be created. Each would pass if only the shortened text were checked.
  const struct {
    const char* name;
    std::string path;
    bool file;
    bool create;
  } cases[] = {
      {"file_before_it", path("clip.mp4") + nul + ".mp4", true, false},
      {"directory_before_it", path("folder") + nul + "x", false, false},
      {"directory_before_it_created", path("folder") + nul + "x", false, true},
      {"missing_before_it_created", path("made") + nul + "/x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message quotes the whole path, including the NUL and what follows it.
    EXPECT_EQ(run(ensure_directory_exists(c.path, c.file, c.create)), "Path does not exist: '" + c.path + "'");
  }
  EXPECT_FALSE(fs::exists(dir_ / "made"));
}

using ToInputFiles = Runner;

TEST_F(ToInputFiles, AllOrNothingButCreatedDirectoriesStay) {
  touch("a.mp4");
  // Two items: the first asks for the custom directory "out/1", which does not exist yet, and the
  // second has only its input path, so the caller decides whether the list as a whole is valid.
  const auto items = [&](std::string second_input) {
    return codec::read_json<ProcessFilesRequest>(
               nlohmann::json{{"files",
                               {{{"inputFileAbsolutePath", path("a.mp4")},
                                 {"outputDirectory", {{"type", "CustomDirectory"}, {"absolutePath", path("out/1")}}}},
                                {{"inputFileAbsolutePath", second_input}}}}}
                   .dump())
        .value()
        .files;
  };
  // The first item is processed before the second one fails, so its directory has already been
  // created. The failure discards the converted files but does not undo that.
  const auto failed = run(to_input_files(items(path("missing.mp4"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Path does not exist: '" + path("missing.mp4") + "'");
  EXPECT_TRUE(fs::is_directory(dir_ / "out" / "1"));

  // Here "out/1" is left over from the failed attempt and is accepted as it is, so a request can
  // be repeated. Both items name the same input and still give two entries.
  const auto converted = run(to_input_files(items(path("a.mp4"))));
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->size(), 2u);
  EXPECT_EQ((*converted)[0].absolutePath, path("a.mp4"));
  EXPECT_EQ((*converted)[0].params->outputDirectory, OutputFileDirectoryParams{file_params::CustomDirectory{path("out/1")}});
  // The second item made no choice, and the first item's directory does not carry over to it.
  EXPECT_FALSE((*converted)[1].params);
}

}  // namespace
}  // namespace quenlo::features::mf::api
