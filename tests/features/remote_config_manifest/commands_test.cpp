// The banner command through the headless shell's socket and the command
// table, as the web UI reaches it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "commands/commands.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/runtime.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::features::remote_config_manifest {
namespace {

using nlohmann::json;

// The whole exchange runs in one process: this thread runs the shell's loop, while a second thread
// plays the client and quits the shell when it is done.
TEST(BannerCommand, RejectsWithTheChainBeforeAnyManifestAndAnswersAfterOne) {
  test_support::TempDir tmp;
  runtime::Runtime rt{2};
  runtime::Runtime::set_current(&rt);
  {
    shell::headless::HeadlessApp app{rt, {.ipc = true, .ipc_dir = tmp.path() / "ipc"}};
    service::kv_store::KvDatabase db{(tmp.path() / "stores.db").string(), false,
                                     {service::sql::encryption_key::DatabaseEncryptionKey(),
                                      std::make_shared<service::secure_storage::SecureStorage>(
                                          std::make_shared<platform::MemorySecretStore>()),
                                      {}}};
    auto store = std::make_shared<storage::Storage>(
        storage::Storage::create(app, db, "remote_config_manifest", corvane::config_change::Mediator(app)).value());
    app.manage(store);
    // Blocks the calling thread until the coroutine has finished on the runtime's io context, so
    // it must be called from outside the coroutines running there.
    const auto block_on = [&rt](auto task) {
      return boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future).get();
    };
    // The table is set up but left empty, so the first call meets a missing key in a working
    // store.
    ASSERT_TRUE(block_on(store->table().init_table()));
    app.set_invoke_handler(commands::make_invoke_handler(commands::build_command_table(), app));

    // The web UI's side, on its own thread while the shell's loop runs here.
    const auto check = [&] {
      auto client = test_support::IpcClient::connect(tmp.path() / "ipc" / "ipc.sock");
      ASSERT_TRUE(client) << client.error().render();
      const std::string cmd = "feature_remote_config_manifest_get_result_size_explanation_banner_config";
      auto before = client->call(cmd);
      // Two levels of success: `before` holds when a reply came back over the socket, `ok` when
      // the command itself succeeded.
      ASSERT_TRUE(before);
      EXPECT_FALSE(before->ok);
      EXPECT_EQ(before->error(), "remote-config-manifest-not-found key=remote_config_manifest");

      auto manifest = read_manifest_json(test::document());
      ASSERT_TRUE(manifest);
      // Written straight to the table while the shell is running; the second call has to see it
      // over the same connection.
      ASSERT_TRUE(block_on(store->table().set(std::string(storage::kManifestKey), std::move(*manifest))));
      auto after = client->call(cmd);
      ASSERT_TRUE(after);
      EXPECT_TRUE(after->ok) << after->value;
      // 90.5 and the webm scenario come from two separate sections of the base document, joined
      // here under the reply's own key names.
      EXPECT_EQ(after->value, json::parse(R"({"thresholdPercent":90.5,"qualitySizeRetrySkipScenarios":)"
                                          R"([{"id":"webm","media_types":["video"],"input_extensions":["*"]}]})"));
    };
    std::thread client_thread;
    app.set_setup([&](shell::App&) -> Result<void> {
      client_thread = std::thread([&] {
        // A failed ASSERT inside check returns only from that lambda, so exit is still reached and
        // run() can end.
        check();
        app.exit(0);
      });
      return {};
    });
    auto code = app.run();
    // Joined before the ASSERT below can return, because destroying a joinable std::thread
    // terminates the process. The thread is not joinable if setup never ran.
    if (client_thread.joinable()) client_thread.join();
    ASSERT_TRUE(code) << code.error().render();
    rt.shutdown();
  }
  runtime::Runtime::set_current(nullptr);
}

}  // namespace
}  // namespace quenlo::features::remote_config_manifest
