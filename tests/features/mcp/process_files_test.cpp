// quenlo_process_files and the resources in-process over a real queue and
// real stores: when the popover is asked to show, the guide without a
// server, and the failures that are reported.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "features/fsproxy/runtime_state.hpp"
#include "features/mcp/process_files.hpp"
#include "features/mcp/resources.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/counting_popover.hpp"
#include "features/mf/processing_support.hpp"
#include "features/webserver/manager.hpp"

namespace quenlo::features::mf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class McpInProcess : public test::ProcessingFixture {
 protected:
  void SetUp() override {
    ProcessingFixture::SetUp();
    set_concurrency(MediaType::Video, 4);
    put_extension("video-ext", MediaType::Video);
    app_.manage(user_settings);
    // The upcast hands the popover to app_ under its manager type, while popover_ keeps the
    // counting type so that a test can read shows.
    app_.manage(std::static_pointer_cast<popover::manager::Manager>(popover_));
    app_.manage(std::make_shared<mediapresets::storage::Storage>(presets));
  }
  // A failed call is recorded by EXPECT_TRUE and gives a null json instead of a return from the
  // test; the first at() on that null then throws, so the rows after it do not run.
  json call(const json& arguments) {
    const mcp::Tool tool = mcp::process_files_tool();
    auto result = block_on(tool.call(app_, mcp::ToolKeep{}, arguments));
    EXPECT_TRUE(result) << result.error().message;
    return result ? result->value : json();
  }
  std::string file(const std::string& name) {
    const std::string path = (fs::path(in_dir) / name).string();
    std::ofstream(path) << "new";
    return path;
  }
  // The endpoint's error ids tracked so far (the queue reports its own).
  std::vector<std::string> errors() {
    std::vector<std::string> ids;
    for (const auto& e : tracked_so_far())
      if (const auto* nf = e.get_if<analytics::events::NonFatalError>(); nf && nf->message.starts_with("mcp-"))
        ids.push_back(nf->message);
    return ids;
  }

  std::shared_ptr<test::CountingPopover> popover_ = std::make_shared<test::CountingPopover>();
};

// Rows share one app, so each begins with an empty queue and a count of zero. The final comparison
// is exact: a popover shown twice fails just as one that is missing.
TEST_F(McpInProcess, ShowsThePopoverOnlyForAcceptedFilesWithTheSettingOn) {
  for (const auto& c : test::popover_cases()) {
    SCOPED_TRACE(c.name);
    empty_queue();
    popover_->shows = 0;
    if (c.setting) {
      set_setting("embedded_webserver_mcp_show_popover_enabled", *c.setting);
    } else {
      // A row without a setting is about the default, so the value left by an earlier row has to
      // go from the table.
      ASSERT_TRUE(block_on(user_settings->table().remove("embedded_webserver_mcp_show_popover_enabled")));
    }
    const std::string busy_id = "busy";
    // A busy row puts a running file in the queue first and then offers that file's path again;
    // the other rows offer a new file from the input folder.
    const std::string path = c.busy ? add(busy_id, source::MainWindow{}, test::running(busy_id)) : file(c.input);
    const json reply = call({{"files", {{{"inputFileAbsolutePath", path}}}}});
    const json& items = reply.at("structuredContent").at("files");
    // An empty type means the input is not accepted. Both an empty list and a Skipped item count
    // as that, and the emptiness test comes first because at(0) would throw.
    if (c.type.empty()) {
      EXPECT_TRUE(items.empty() || items.at(0).at("addStatus").at("type") == "Skipped") << reply;
    } else {
      ASSERT_EQ(items.size(), 1u) << reply;
      EXPECT_EQ(items.at(0).at("addStatus").at("type"), c.type);
      // A file already running keeps the source it was added with, so the reply shows MAIN_WINDOW
      // although the request came through the tool.
      EXPECT_EQ(items.at(0).at("currentFile").at("fileSource").at("type"), c.busy ? "MAIN_WINDOW" : "MCP_SERVER");
      if (c.busy) {
        EXPECT_EQ(items.at(0).at("fileId"), busy_id);
      }
    }
    EXPECT_EQ(popover_->shows, c.shows);
  }
}

TEST_F(McpInProcess, TheGuideWithoutAServer) {
  // The manager is managed but not started here, so there is no port to give and the guide falls
  // back to port 0.
  app_.manage(std::make_shared<webserver::manager::Manager>(app_, "1.0.0"));
  app_.manage(std::make_shared<fsproxy::RuntimeState>(fsproxy::RuntimeState::generate()));
  EXPECT_EQ(mcp::guide_endpoint(app_), mcp::kFallbackEndpoint);
  const auto guide = block_on(mcp::resource_table().at(0).read(app_, "quenlo://guide"));
  ASSERT_TRUE(guide);
  const std::string text = guide->value.at("contents").at(0).at("text");
  EXPECT_NE(text.find("- Endpoint: `http://127.0.0.1:0/mcp`\n"), std::string::npos) << text;
}

TEST_F(McpInProcess, AFailingPresetsReadIsReportedOnce) {
  // The stored text 5 is valid JSON but a bare number, which makes the presets read fail.
  put_text(std::string(mediapresets::storage::kItemsKey), "5");
  const auto read = block_on(mcp::read_saved_presets_resource(app_, MediaType::Video, "quenlo://saved-presets/video"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, mcp::kInternalError);
  EXPECT_EQ(read.error().message, "mcp-read-saved-presets-error");
  // Comparing the whole list also proves that the error was tracked once and with no second mcp-
  // id.
  EXPECT_EQ(errors(), (std::vector<std::string>{"mcp-read-saved-presets-error"}));
}

TEST_F(McpInProcess, AddingThatFailsIsReportedOnce) {
  // Adding needs the stored manifest; without it the tool call fails after its arguments were
  // accepted.
  ASSERT_TRUE(block_on(store.table().remove(std::string(remote_config_manifest::storage::kManifestKey))));
  const mcp::Tool tool = mcp::process_files_tool();
  const json arguments = {{"files", {file("d.mp4")}}};
  const auto result = block_on(tool.call(app_, mcp::ToolKeep{}, arguments));
  ASSERT_FALSE(result) << result->value;
  EXPECT_EQ(result.error().code, mcp::kInternalError);
  EXPECT_EQ(result.error().message, "mcp-process-files-handle-error");
  EXPECT_EQ(errors(), (std::vector<std::string>{"mcp-process-files-handle-error"}));
}

}  // namespace
}  // namespace quenlo::features::mf
