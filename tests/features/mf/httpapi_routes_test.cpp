// POST /v1/files in-process over a real queue: when the popover is asked to
// show, and what reaches the queued file.
#include "features/mf/httpapi/routes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>

#include "features/mf/api/statuses.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/counting_popover.hpp"
#include "features/mf/processing_support.hpp"

namespace quenlo::features::mf {
namespace {

namespace fs = std::filesystem;
namespace http = service::http_server;
using ext::engine::Job;
using nlohmann::json;

// Calls the POST handler directly, without a socket, over the fixture's queue. The counting
// popover takes the place of the real one in app_.
class PostRoute : public test::ProcessingFixture {
 protected:
  void SetUp() override {
    ProcessingFixture::SetUp();
    set_concurrency(MediaType::Video, 4);
    put_extension("video-ext", MediaType::Video);
    app_.manage(user_settings);
    // The app gets the counter as a Manager, while popover_ keeps its own type so that tests can
    // read shows.
    app_.manage(std::static_pointer_cast<popover::manager::Manager>(popover_));
  }
  json post(const json& body) {
    http::Request request;
    request.method = "POST";
    request.path = request.target = "/v1/files";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump();
    const http::Response r = block_on(httpapi::route_files_handle(app_, std::move(request)));
    // The reply is 200 even when a file is skipped; the outcome for each file is inside the body.
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
  // Creates a real file in the input folder and returns its path, so that the route has something
  // on disk to accept.
  std::string file(const std::string& name) {
    const std::string path = (fs::path(in_dir) / name).string();
    std::ofstream(path) << "new";
    return path;
  }

  std::shared_ptr<test::CountingPopover> popover_ = std::make_shared<test::CountingPopover>();
};

TEST_F(PostRoute, ShowsThePopoverOnlyForAcceptedFilesWithTheSettingOn) {
  for (const auto& c : test::popover_cases()) {
    SCOPED_TRACE(c.name);
    // Each case on an empty queue.
    empty_queue();
    // One counter serves all cases, so it starts from zero each time.
    popover_->shows = 0;
    // A case without a value removes the stored setting, which tests the default and is not the
    // same as storing false.
    if (c.setting) {
      set_setting("embedded_webserver_http_api_show_popover_enabled", *c.setting);
    } else {
      ASSERT_TRUE(block_on(user_settings->table().remove("embedded_webserver_http_api_show_popover_enabled")));
    }
    const std::string path = c.busy ? add("busy", source::MainWindow{}, test::running("busy")) : file(c.input);
    // The nested braces build {"files":[{"inputFileAbsolutePath":path}]}: an array holding one
    // object.
    const json reply = post({{"files", {{{"inputFileAbsolutePath", path}}}}});
    if (c.type.empty()) {
      // With no expected type, the file may be absent from the reply or listed as "Skipped"; both
      // mean it was not accepted.
      EXPECT_FALSE(reply["files"].contains(path) && reply["files"][path]["type"] != "Skipped") << reply;
    } else {
      EXPECT_EQ(reply["files"][path]["type"], c.type) << reply;
    }
    EXPECT_EQ(popover_->shows, c.shows);
  }
}

TEST_F(PostRoute, PresetsReachTheFilesOverrideUnchanged) {
  const std::string path = file("p.mp4");
  // A bare number is easy to tell apart: if the value were parsed or normalized on the way,
  // json(5) would not come back.
  const json reply = post({{"files", {{{"inputFileAbsolutePath", path}, {"presets", 5}}}}});
  const std::string id = reply["files"][path]["id"];
  EXPECT_EQ(handler->get_media_presets_override(id), json(5));
}

// The listing's text and count are kept while nothing changed, and made again
// after any change of a file or of a job, whichever table it touched.
TEST_F(PostRoute, TheListingIsRemadeOnlyAfterAChange) {
  api::FilesListing listing;
  api::FilesListing sorted(codec::Order::Sorted);
  const auto text = [&] { return listing.get(*handler).text; };
  // Holding the pointer keeps the old text alive, so its address cannot be reused and comparing
  // addresses really tells a kept text from a new one.
  const auto kept = text();
  EXPECT_EQ(*kept, R"({"files":{}})");
  EXPECT_EQ(text().get(), kept.get());

  // The changes build on each other and must stay in this order: the job belongs to the file added
  // first, and the last step empties the queue again.
  const struct {
    const char* name;
    std::function<void()> change;
    std::string expected;  // a part of the new text
  } changes[] = {
      {"file_added", [&] { add("one"); }, R"("one":)"},
      {"job_started", [&] { handler->engine()->jobs.insert("one", test::running("one")); }, "processing"},
      {"job_removed", [&] { handler->engine()->jobs.remove("one"); }, R"("one":)"},
      {"file_marked", [&] { handler->mark("one", Handler::Mark::Cancelled); }, R"("one":)"},
      {"file_removed", [&] { handler->remove_file("one"); }, R"({"files":{}})"},
  };
  auto last = text();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto now = text();
    // Compares addresses and not contents, because a change has to cause a new text even where the
    // two might read the same.
    EXPECT_NE(now.get(), last.get());
    EXPECT_NE(now->find(c.expected), std::string::npos) << *now;
    const auto statuses = api::get_file_statuses(*handler);
    EXPECT_EQ(*now, api::files_response_json(statuses));
    EXPECT_EQ(listing.get(*handler).count, statuses.size());
    // The MCP form: the same records, keys sorted at every level.
    EXPECT_EQ(*sorted.get(*handler).text, json::parse(*now).dump());
    // Asking again without a change gives the same object, also after the count and the sorted
    // form were fetched.
    EXPECT_EQ(text().get(), now.get());
    last = now;
  }
}

}  // namespace
}  // namespace quenlo::features::mf
