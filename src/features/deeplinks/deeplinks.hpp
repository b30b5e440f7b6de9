#pragma once
// Deep links of our scheme: each link that arrives alone and of our scheme
// is read into its action and performed on a task of its own. Nothing is
// answered to whoever opened the link; failures go to analytics, without the
// link's query (it holds local paths).
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/install/setup.hpp"
#include "error/error.hpp"
#include "features/deeplinks/parse.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::deeplinks {

// Links that arrive before the start-up step are kept until it runs, so that
// one opened while the program starts is not lost.
class Handler {
 public:
  explicit Handler(shell::App& app) : app_(app) {}
  shell::App& app() const { return app_; }
  // Keeps the link while the start-up step has not run: false when it has.
  bool keep_until_started(std::vector<DeeplinkUrl> urls);
  // The links kept so far; from now on none is kept.
  std::vector<std::vector<DeeplinkUrl>> started();

 private:
  shell::App& app_;
  std::mutex mutex_;
  bool started_ = false;                           // guarded by mutex_
  std::vector<std::vector<DeeplinkUrl>> waiting_;  // guarded by mutex_
};

// Takes the list only when it holds exactly one URL of the configured scheme,
// and starts its task; anything else is dropped unreported.
void handle_urls(Handler& handler, const std::vector<std::string>& urls);

// Reads the first link and performs its action; every failure is reported.
runtime::Task<void> handle_deeplink(shell::App& app, std::vector<DeeplinkUrl> urls);

// The link as reports may carry it: scheme, host and path, no query.
std::string reported_url(const DeeplinkUrl& url);

void report_error(shell::App& app, std::string_view id, const Error& error);
// "url=<the link without query> error=<the error>".
void report_url_error(shell::App& app, std::string_view id, const DeeplinkUrl& url, const Error& error);
void report_preset_fallback(shell::App& app, std::string_view preset_id, std::string_view reason,
                            const Error* error);

// What a link may ask of the user's files, checked before anything is added:
// every path absolute and present, an output name one path component, an
// output directory absolute. The first failure names the refused value.
Result<void> check_paths(const std::vector<std::string>& paths);
Result<void> check_choices(const std::vector<mf::InputFile>& files);

// What the user is asked before a link moves originals to the Trash or
// writes into a directory of its choice; none when it does neither.
struct Consent {
  std::size_t count = 0;
  bool trash = false;
  std::vector<std::string> directories;  // in first-seen order, no repeats
};
std::optional<Consent> consent_needed(const std::vector<mf::InputFile>& files);

// Registers the managed handler and its listener of the links that later
// launches bring (`new_url_event`, a JSON array of URL texts).
void install(const corvane::install::Setup& setup, std::string_view new_url_event);

// The start-up step: the launch's links (as the deep-link plugin kept them),
// then those that came while the program started. Runs last in the
// initialisation.
void start_up(shell::App& app, Result<std::optional<std::vector<std::string>>> launch_urls);

}  // namespace quenlo::features::deeplinks
