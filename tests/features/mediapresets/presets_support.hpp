/*
 * Sets up the state that the media presets tests run against and gives them short ways to write
 * and inspect it. PresetsFixture builds the presets storage on the base fixture's app, database
 * and manifest store, and its SetUp creates the table that the put and stored helpers use. Change
 * events travel from the app's listener into a shared EventLog, which tests read either by waiting
 * for a count or by flushing the listeners first. A manifest is stored only when a test asks for
 * one.
 */
#pragma once
// A media presets store over a real key-value database in a temporary
// directory, with the manifest store, the localiser, the mediator and a
// shared data writer registered, and a recorder of the change event.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "features/l10n/localiser.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/predefinedpresets/storage.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/store_support.hpp"
#include "features/shareddata/writer.hpp"

namespace quenlo::features::mediapresets::test {

using nlohmann::json;
using storage::Items;
using storage::StoredReusableMediaPresetsItem;

// These are the values that incomplete presets are filled up from: a video object holding just
// {"own":1} gains quality high and format mp4. The gif entry is empty, so it adds nothing.
inline const char* const kPredefined =
    R"({"video":{"quality":{"type":"high"},"format":"mp4"},"image":{"quality":{"type":"medium"}},"gif":{},)"
    R"("pdf":{"quality":{"type":"low"}}})";

inline const char* const kOptions =
    R"({"video":{"sections":[{"id":"quality","options":[{"id":"high","type":"singleSelect"},)"
    R"({"id":"custom","type":"slider"},{"id":"low","type":"singleSelect"}]},)"
    R"({"id":"format","options":[{"id":"mp4","type":"singleSelect"}]}]},)"
    R"("image":{"sections":[{"options":[{"type":"singleSelect","id":"medium"}],"id":"quality","extra":1}]},)"
    R"("gif":{"sections":[]},"pdf":{"sections":[{"id":"quality","options":[{"id":"x","type":"toggle"}]}]}})";

// Counts the change events and keeps their payloads.
class EventLog {
 public:
  // The lock is released before notifying, so a woken waiter does not run straight into a held
  // mutex.
  void add(const json& payload) {
    {
      std::lock_guard lk(m_);
      payloads_.push_back(payload);
    }
    cv_.notify_all();
  }
  // The payloads once there are at least n (what there is after the hang guard).
  std::vector<json> wait_for(std::size_t n) {
    std::unique_lock lk(m_);
    // A timeout is a non-fatal failure: the test goes on with the payloads received so far.
    EXPECT_TRUE(cv_.wait_for(lk, analytics::test::kHangGuard, [&] { return payloads_.size() >= n; }))
        << "waiting for events";
    return payloads_;
  }
  // The payloads of every event emitted so far (the listener has heard them).
  std::vector<json> now() {
    // Must run before the lock is taken, because flushing lets the listener call add, which needs
    // the same mutex.
    if (settle_) settle_();
    std::lock_guard lk(m_);
    return payloads_;
  }

 private:
  friend class PresetsFixture;
  std::function<void()> settle_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> payloads_;
};

class PresetsFixture : public remote_config_manifest::test::StoreFixture {
 protected:
  PresetsFixture() {
    app_.manage(std::make_shared<corvane::config_change::Mediator>(mediator));
    app_.manage(localiser);
    // The listener holds its own reference to the log, so the log outlives the fixture's member if
    // need be. settle_ captures the fixture itself, so now() may be called only while the fixture
    // exists.
    auto log = events;
    log->settle_ = [this] { app_.flush_listeners(); };
    app_.listen(std::string(storage::kReusableChangedEvent), [log](const shell::Event& e) { log->add(e.payload); });
  }

  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(block_on(presets.table().init_table()));
  }

  void put_presets_manifest(const std::string& predefined = kPredefined, const std::string& options = kOptions) {
    put_manifest(remote_config_manifest::test::document({{"presets_options", options},
                                                         {"predefined_presets", predefined}}));
  }

  template <class T>
  void put(const std::string& key, const T& value) {
    // A failed ASSERT leaves this helper, not the calling test.
    ASSERT_TRUE(block_on(presets.table().set(key, value)));
  }
  void put_text(const std::string& key, const std::string& text) {
    auto value = json::parse(text);
    ASSERT_TRUE(block_on(presets.table().set(key, value)));
  }
  // An absent key gives nullopt quietly; a failed read also gives nullopt but fails the test.
  template <class T>
  std::optional<T> stored(const std::string& key) {
    auto r = block_on(presets.table().get<T>(key));
    EXPECT_TRUE(r.has_value()) << r.error().render();
    return r ? *r : std::nullopt;
  }

  std::optional<std::string> document_text() const {
    std::ifstream in(doc_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Members are initialised in declaration order: writer needs doc_path, and presets needs writer,
  // so this order must be kept.
  std::string doc_path = (dir.path() / "data" / "quenlo.json").string();
  std::shared_ptr<shareddata::Writer> writer = std::make_shared<shareddata::Writer>(app_, doc_path);
  std::shared_ptr<l10n::Localiser> localiser =
      std::make_shared<l10n::Localiser>(l10n::Localiser::create(app_, db, "l10n").value());
  storage::Storage presets =
      storage::Storage::create(app_, db, "media_presets", "{input} {counter}",
                               predefinedpresets::storage::Storage(store), writer, store)
          .value();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
};

inline StoredReusableMediaPresetsItem item(std::string id, std::string name, std::uint32_t order,
                                           std::optional<std::string> key = std::nullopt) {
  // The struct takes the key third and the order last, the reverse of this function's parameters,
  // which lets callers leave the key out.
  return {std::move(id), std::move(name), std::move(key), order};
}

}  // namespace quenlo::features::mediapresets::test
