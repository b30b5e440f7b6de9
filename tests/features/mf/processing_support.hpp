/*
 * Builds a media-files handler for tests and drives it without running any job. SetUp fills the
 * presets, opens the extension stores and the traces database under the fixture's temporary
 * directory, then gives the handler a callback that writes each start into a shared StartedJobs
 * object. Tests queue files with add or insert, store extensions, call pass, and then read the
 * recorded starts, the engine's job table or the popover notices. Helpers that touch the handler
 * or a store need SetUp to have finished, since those pointers are empty until then.
 */
#pragma once
// A media-files handler over real stores (presets, user settings, the
// extension stores and the traces database) in a temporary directory, with
// real files to queue. Admitted jobs are recorded instead of run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/answers.hpp"
#include "commands/commands.hpp"
#include "features/ext/engine/output_files.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/ext/storage_js/storage.hpp"
#include "features/ext/storage_publishers/storage.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/frontend_events/state.hpp"
#include "features/mediapresets/presets_support.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/mf/popover_observer.hpp"
#include "features/mf/trigger.hpp"
#include "features/usersettings/storage.hpp"

namespace quenlo::features::mf::test {

namespace fs = std::filesystem;
namespace engine = ext::engine;
namespace mp = mediapresets::storage;
using engine::Job;
using nlohmann::json;

// A job handed to its task: the file and the extension chosen for it.
struct Started {
  std::string id;
  std::string extension;
  // Lets a test compare the whole of list() with a braced list of expected starts.
  bool operator==(const Started&) const = default;
};

// One mutex guards both vectors, so the handler's callback may run on another thread than the
// waiting test. The vectors grow together: index i names the same job in each.
class StartedJobs {
 public:
  void add(const engine::JobRecord& job, const ext::storage::Extension& extension) {
    {
      std::lock_guard lock(m_);
      started_.push_back({job.id, extension.name});
      records_.push_back(job);
    }
    // Notified after the lock is released, so a woken waiter does not at once block on a mutex
    // still held here.
    cv_.notify_all();
  }
  // Whether `n` jobs were started before the hang guard ran out.
  bool wait_for(std::size_t n) {
    // The predicate is tested under the lock before sleeping and after each wake, so jobs recorded
    // before the call count and a spurious wake does not end the wait. The count is a minimum:
    // with n = 2 and three starts this is still true, so an exact number has to be checked through
    // list().
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, analytics::test::kHangGuard, [&] { return started_.size() >= n; });
  }
  // Returns a copy, so the caller can walk it without the lock while further jobs arrive.
  std::vector<Started> list() {
    std::lock_guard lock(m_);
    return started_;
  }
  std::vector<engine::JobRecord> records() {
    std::lock_guard lock(m_);
    return records_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Started> started_;
  std::vector<engine::JobRecord> records_;
};

// Source text of a minimal extension module with empty metadata and a fixed answer:
// supports(false) gives a check that returns false whatever file it is asked about.
inline std::string supports(bool yes) {
  return std::string("export default { extensionMetadata() { return {}; }, checkExtensionSupportsFile(c) { return ") +
         (yes ? "true" : "false") + "; } };";
}

// Public: the cases of the tables set their files up through it.
class ProcessingFixture : public mediapresets::test::PresetsFixture {
 public:
  using mediapresets::test::PresetsFixture::put;

  ProcessingFixture() {
    config->store.user_settings_table_name = "user_settings";
    config->js.settings = {33554432, 262144, 1048576};
    // Default member initialisers have run before this body, so notices already holds its state
    // here.
    app_.manage(notices);
  }

  // A failed ASSERT_ leaves SetUp early, and GoogleTest then skips the test body, so no test runs
  // on half-built stores.
  void SetUp() override {
    PresetsFixture::SetUp();
    put_presets_manifest();
    fs::create_directories(in_dir);
    put(std::string(mp::kItemsKey),
        mp::Items{mediapresets::test::item("a", "A", 0), mediapresets::test::item("b", "B", 1)});
    // The selected preset and the popover preset are different ones, while the loop below gives
    // both the same output directory and input behaviour.
    put(std::string(mp::kSelectedIdKey), std::string("a"));
    put(std::string(mp::kPopoverIdKey), std::string("b"));
    for (const char* id : {"a", "b"}) {
      put(mp::key_output_directory(id), OutputFileDirectoryParams(file_params::CustomDirectory{out_dir}));
      put(mp::key_input_file_behaviour(id), InputFileBehaviourParams::MoveToTrash);
    }

    user_settings = std::make_shared<usersettings::storage::Storage>(
        usersettings::storage::Storage::create(app_, db, *config).value());
    ASSERT_TRUE(block_on(user_settings->init_table()));
    publishers = std::make_shared<ext::storage_publishers::Storage>(db.table("extensions_publishers").value());
    variables = std::make_shared<ext::storage_variables::Storage>(db.table("extensions_variables").value());
    auto manifest = std::make_shared<remote_config_manifest::storage::Storage>(store);
    js = std::make_shared<ext::storage_js::Storage>(manifest);
    // Takes the four stores built above as its dependencies, so it has to come after them.
    extensions = std::make_shared<ext::storage::Storage>(
        ext::storage::Storage::create(app_, db, "extensions", "extensions_remote_state",
                                      {publishers, user_settings, variables, js})
            .value());
    // The braced list compiles only while the four accessors yield the same table type; a table of
    // another type needs a statement of its own.
    for (const auto* table : {&extensions->table(), &extensions->remote_state_table(), &publishers->table(),
                              &variables->table()})
      ASSERT_TRUE(block_on(table->init_table()));
    app_.manage(extensions);
    app_.manage(variables);
    app_.manage(js);

    ext::sql::Database traces("extensions", dir / "databases_sqlite/extensions.db", false,
                              {service::sql::encryption_key::DatabaseEncryptionKey(), secure, nullptr});
    auto opened = block_on(traces.initialise());
    ASSERT_TRUE(opened) << opened.error().render();

    // One const preset storage serves both the handler and the output file provider below.
    auto shared_presets = std::make_shared<const mp::Storage>(presets);
    Handler::Stores stores;
    stores.user_settings = user_settings;
    stores.media_presets = shared_presets;
    stores.manifest = manifest;
    stores.output_files = output_file::Provider::create(shared_presets, user_settings, "{input} {counter}").value();
    // The callback captures a copy of the shared pointer instead of the fixture, so it stays valid
    // even when a late call comes after the fixture is gone.
    handler = Handler::create(app_, traces, std::move(stores),
                              [started = started](engine::JobRecord job, ext::storage::Extension extension) {
                                started->add(job, extension);
                              });
    app_.manage(handler);
    // Taken once and kept for the fixture's lifetime; next_notice reads from this receiver.
    popover_notices.emplace(handler->popover_observer().take_receiver().value());
    // Nothing follows the engine here: its notifications are dropped.
    (void)handler->engine()->take_notifications();
  }

  // A real input file, queued with this id.
  std::string add(const std::string& id, MediaFileSource source = source::MainWindow{},
                  std::optional<Job> job = std::nullopt, MediaType type = MediaType::Video,
                  const std::string& content = "data") {
    // The id names the file: add("f1") writes f1.mp4 in in_dir, and a second add with that id
    // overwrites it. The extension stays .mp4 whatever type is given; the type only reaches the
    // queue record.
    const std::string path = (fs::path(in_dir) / (id + ".mp4")).string();
    std::ofstream(path) << content;
    insert(id, path, std::move(source), type);
    if (job) {
      // Goes straight into the engine's job table, so a test can begin from a queued, running or
      // completed job without a pass.
      handler->engine()->jobs.insert(id, *job);
    }
    return path;
  }
  // Queues the path as given without touching the disk, so the file need not exist.
  void insert(const std::string& id, const std::string& path, MediaFileSource source = source::MainWindow{},
              MediaType type = MediaType::Video) {
    // The size is fixed at 4, the length of add's default content "data"; other content does not
    // change the recorded size.
    MediaFile file{.id = id,
                   .input_path = path,
                   .thumbnail_path = std::nullopt,
                   .presets_global = std::nullopt,
                   .input_file_size = 4,
                   .has_source_settings_override = false,
                   .media_type = type,
                   .file_source = std::move(source)};
    handler->insert_file(std::move(file));
  }

  void put_extension(const std::string& name, MediaType type, const std::string& code = supports(true),
                     ext::VariableSpecs variables = {}) {
    ext::storage::Extension e;
    e.kind = ext::storage::ExtensionKind::External;
    e.supportedMediaType = type;
    e.version = 1;
    e.name = name;
    e.description = "d";
    e.importSource = ext::storage::ImportSource::Url;
    e.codeJs = code;
    e.variables = std::move(variables);
    auto stored = block_on(extensions->upsert(std::move(e)));
    // Ends only this helper: after a failure the test is marked failed but carries on.
    ASSERT_TRUE(stored) << stored.error().render();
  }

  void set_setting(const std::string& key, const json& value) {
    ASSERT_TRUE(block_on(user_settings->table().set(key, value)));
  }
  void set_concurrency(MediaType type, std::uint64_t n) {
    set_setting(usersettings::concurrent_jobs_key(type), n);
  }

  Result<void> pass(bool force) { return block_on(trigger::trigger_execution(handler, force)); }
  std::optional<Job> job(const std::string& id) { return handler->engine()->jobs.get(id); }
  template <class S>
  bool is(const std::string& id) {
    // False for an id without a job as well as for a job in another state, so a false answer alone
    // does not show that a job exists.
    auto j = job(id);
    return j && std::holds_alternative<S>(j->state);
  }
  popover_observer::Notice next_notice() { return block_on(popover_notices->recv()).value(); }
  // Every file and job gone.
  void empty_queue() {
    // Walks a snapshot, so removing files inside the loop does not disturb the iteration. The job
    // is removed under the id of its file.
    for (const auto& [id, queued] : handler->snapshot_files()) {
      handler->remove_file(id);
      handler->engine()->jobs.remove(id);
    }
  }

  // Calls a command as the window `window` does.
  ::quenlo::commands::test::Answer call(const std::string& command, json args, const std::string& window = "main") {
    ::quenlo::commands::test::Answers answers;
    // The route carries the command's reply back to answers. When wait yields nothing, the caller
    // gets a default Answer.
    shell::Invoke invoke{command, shell::InvokeBody::from_json(std::move(args)), window, answers.route()};
    EXPECT_TRUE(::quenlo::commands::invoke_handler(*table, app_, std::move(invoke)));
    return answers.wait().value_or(::quenlo::commands::test::Answer{});
  }

  std::string in_dir = (dir.path() / "in").string();
  std::string out_dir = (dir.path() / "out").string();
  std::shared_ptr<frontend_events::State> notices = std::make_shared<frontend_events::State>();
  std::shared_ptr<usersettings::storage::Storage> user_settings;
  std::shared_ptr<ext::storage_publishers::Storage> publishers;
  std::shared_ptr<ext::storage_variables::Storage> variables;
  std::shared_ptr<ext::storage_js::Storage> js;
  std::shared_ptr<ext::storage::Storage> extensions;
  std::shared_ptr<StartedJobs> started = std::make_shared<StartedJobs>();
  std::shared_ptr<Handler> handler;
  // Optional because the receiver can only be taken once SetUp has created the handler.
  std::optional<runtime::Receiver<popover_observer::Notice>> popover_notices;
  std::shared_ptr<const ::quenlo::commands::CommandTable> table = ::quenlo::commands::build_command_table();
};

// These three build jobs in a given state, for example for add's job argument. Their path is only
// a label: id "a" gives /in/a, not the file that add writes.
inline Job queued(const std::string& id) { return Job{Job::Queued{id, "/in/" + id}}; }
inline Job running(const std::string& id) {
  return Job{Job::Running{id, "/in/" + id, engine::Indeterminate{}, engine::JobStage{"encode", 0, 1, "x"}}};
}
inline Job completed(const std::string& id) {
  return Job{Job::Completed{id, "/in/" + id, engine::JobStage{"completed", 0, 1, "x"}, std::nullopt, 10}};
}

}  // namespace quenlo::features::mf::test
