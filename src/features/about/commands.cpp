/*
 * Serves the About view from a storage object: the configuration filtered for display, the
 * licences text, and saving a text to a chosen file. Saving settles the text before it opens the
 * dialog, so a failed load ends the call with no dialog shown. The file is written through
 * spawn_blocking once a path is known.
 */
#include "features/about/commands.hpp"

#include <fstream>
#include <variant>
#include <vector>

#include "features/about/storage.hpp"
#include "runtime/runtime.hpp"
#include "shell/dialogs.hpp"

namespace quenlo::features::about::commands {

namespace {

bool shown_in_about(const remote_config_manifest::AboutRemoteItem& item) {
  // An item that leaves the field unset counts as shown; only an explicit false hides it.
  return std::visit([](const auto& it) { return it.include_in_about.value_or(true); }, item);
}

// Creates or truncates `path` and writes the bytes unchanged.
Result<void> write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a write error that surfaces only here, such as a full disk, is
  // still caught by the check below.
  if (out) out.close();
  if (!out) return fail("about-save-licences-markdown-write path=" + path);
  return {};
}

}  // namespace

remote_config_manifest::AboutRemoteConfig about_view_items(remote_config_manifest::AboutRemoteConfig config) {
  std::erase_if(config.items, [](const auto& item) { return !shown_in_about(item); });
  return config;
}

runtime::Task<Result<remote_config_manifest::AboutRemoteConfig>> get_config(std::shared_ptr<storage::Storage> store) {
  CO_TRY(remote_config_manifest::AboutRemoteConfig config, co_await store->get_remote_config());
  co_return about_view_items(std::move(config));
}

runtime::Task<Result<std::string>> get_licences_markdown(std::shared_ptr<storage::Storage> store) {
  co_return co_await store->get_licences_markdown();
}

runtime::Task<Result<bool>> save_licences_markdown(std::optional<std::string> markdown,
                                                   std::optional<std::string> file_name,
                                                   std::shared_ptr<storage::Storage> store,
                                                   std::shared_ptr<shell::Dialogs> dialogs) {
  std::string text;
  if (markdown) {
    // A given text is used even when it is empty; the store is asked only when none was passed.
    text = std::move(*markdown);
  } else {
    CO_TRY(text, co_await store->get_licences_markdown());
  }
  std::string suggested = file_name ? std::move(*file_name) : std::string(storage::kDefaultFileName);
  // No parent window, no filter.
  shell::SaveFileDialog dialog{.window = {}, .proposed_name = std::move(suggested), .filter_name = {},
                               .filter_extensions = {}};
  CO_TRY(std::optional<std::string> path, co_await dialogs->save_file(std::move(dialog)));
  if (!path) co_return false;
  // Holds references into this coroutine's frame, so path and text must stay in place until the
  // awaited write has returned.
  auto write = [&path, &text] { return write_text(*path, text); };
  CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(write)));
  co_return true;
}

}  // namespace quenlo::features::about::commands
