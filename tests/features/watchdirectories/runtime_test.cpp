// The watched-directories runtime on real folders: real inotify events, real
// settings stores, and a recorder in place of the media-files queue. What a
// case must never hand over is checked once a marker file made after it has
// been handed over: the runtime takes events in order, so anything wrongly
// taken for new would have gone with the marker or before it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "features/mediapresets/presets_support.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/storage.hpp"
#include "features/watchdirectories/handler.hpp"
#include "features/watchdirectories/storage.hpp"
#include "runtime/channel.hpp"
#include "support/case_name.hpp"
#include "support/eventually.hpp"

namespace quenlo::features::watchdirectories {
namespace {

namespace fs = std::filesystem;
namespace us = usersettings;
using analytics::test::kHangGuard;
using mf::MediaType;
using nlohmann::json;

// The stream is a temporary, so the file is made, written and closed within this one statement.
// The watcher therefore hears the close right after the creation, and the file is ready to settle
// without further help from the test.
void write(const fs::path& path, const std::string& bytes = "data") { std::ofstream(path, std::ios::binary) << bytes; }

// Stands in for the media-files queue: keeps every hand-over and answers Added.
class Recorder {
 public:
  // A static coroutine that takes the recorder by value: the shared pointer lives in the
  // coroutine's frame, so the recorder outlasts the task even if the fixture has let go of it.
  static runtime::Task<Result<mf::FileAddStatusMap>> record(std::shared_ptr<Recorder> self,
                                                            std::vector<mf::InputFile> files) {
    mf::FileAddStatusMap statuses;
    {
      // The lock ends with this block, before the waiters are woken and before the coroutine
      // finishes, so a woken waiter can take it at once.
      std::lock_guard lock(self->m_);
      for (mf::InputFile& file : files) {
        std::error_code ec;
        // The size is read at the moment of the hand-over, which lets a case prove that the file
        // was complete by then. With the error code a vanished file does not throw but records the
        // largest uintmax_t.
        self->sizes_.push_back(fs::file_size(file.absolutePath, ec));
        // The id counts the files kept so far: the first is "id0", the second "id1". The path has
        // to be read here, before the next statement moves the file away.
        statuses[file.absolutePath] = mf::add_status::Added{"id" + std::to_string(self->files_.size())};
        self->files_.push_back(std::move(file));
      }
    }
    self->cv_.notify_all();
    co_return statuses;
  }

  // Whether `path` was handed over before the hang guard.
  bool wait_for(const fs::path& path) {
    // The predicate is tested before the first sleep, so a file handed over before this call is
    // found as well. On a timeout the answer is false, not a hang.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kHangGuard, [&] {
      return std::any_of(files_.begin(), files_.end(),
                         [&](const mf::InputFile& f) { return f.absolutePath == path.string(); });
    });
  }
  // Returns a copy made under the lock; hand-overs that come later do not show in it.
  std::vector<mf::InputFile> files() {
    std::lock_guard lock(m_);
    return files_;
  }
  // Runs parallel to files(): entry i is the size of file i when it was handed over.
  std::vector<std::uintmax_t> sizes() {
    std::lock_guard lock(m_);
    return sizes_;
  }
  // Gives the first hand-over of the path, or nothing. Callers that dereference the result wait
  // for the file first.
  std::optional<mf::InputFile> file(const fs::path& path) {
    std::lock_guard lock(m_);
    for (const auto& f : files_)
      if (f.absolutePath == path.string()) return f;
    return std::nullopt;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<mf::InputFile> files_;
  std::vector<std::uintmax_t> sizes_;
};

// The wait between settle passes, released by the test one pass at a time.
class Gate {
 public:
  // Takes the place of the handler's pause between passes. It counts the pass that has just ended,
  // then sleeps on the channel, so the next pass cannot begin before the test sends a tick.
  static runtime::Task<void> wait(std::shared_ptr<Gate> self) {
    {
      std::lock_guard lock(self->m_);
      // Counted before the coroutine suspends. Once wait_paused(n) is true, pass n is over and
      // what it did or did not hand over can be checked without a race.
      ++self->paused_;
    }
    self->cv_.notify_all();
    // The value means nothing; its arrival ends the wait. The channel is unbounded, so a tick sent
    // between the count above and this receive stays queued.
    std::optional<int> tick = co_await self->ticks_.second.recv();
    (void)tick;
  }
  // Whether `n` passes have ended before the hang guard.
  bool wait_paused(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kHangGuard, [&] { return paused_ >= n; });
  }
  void tick() { (void)ticks_.first.send(1); }
  int paused() {
    std::lock_guard lock(m_);
    return paused_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int paused_ = 0;
  std::pair<runtime::UnboundedSender<int>, runtime::UnboundedReceiver<int>> ticks_ =
      runtime::unbounded_channel<int>();
};

// Between the watcher and the runtime: while dropping, file events are lost.
class Dropper {
 public:
  // The filter shares ownership of the dropper, since the watcher may call it from its own thread
  // long after this function has returned.
  WatcherFactory factory(std::shared_ptr<Dropper> self) {
    return [self](platform::WatcherCallback callback, std::optional<std::uint64_t> limit) {
      // Looks at file events alone. Other notices, such as a report of lost events, go through
      // even while dropping.
      platform::WatcherCallback filtered = [self, callback](platform::WatcherNotice notice) {
        if (const auto* event = std::get_if<platform::FileEvent>(&notice)) {
          // Held for the check and the record, and released before the real callback is called, so
          // the handler never runs under this mutex.
          std::lock_guard lock(self->m_);
          if (self->dropping_) {
            self->dropped_.push_back(event->path);
            self->cv_.notify_all();
            return;
          }
        }
        callback(std::move(notice));
      };
      return platform::FileWatcher::create(std::move(filtered), limit);
    };
  }
  // Takes the same mutex as the filter: once drop(true) has returned, the next file event to reach
  // the filter is dropped.
  void drop(bool dropping) {
    std::lock_guard lock(m_);
    dropping_ = dropping;
  }
  // Whether `times` events of `path` were dropped before the hang guard.
  bool wait_dropped(const fs::path& path, std::ptrdiff_t times = 1) {
    // Counts from the dropper's beginning, as the list is never cleared. A file that is made and
    // closed gives two events, so waiting for times = 2 covers both.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kHangGuard, [&] { return std::count(dropped_.begin(), dropped_.end(), path.string()) >= times; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool dropping_ = false;
  std::vector<std::string> dropped_;
};

// Joins the real stores, a watched and an unwatched folder, and the recorder. A test stores its
// settings first, then calls start(), which returns once the reload is done; files written after
// that count as new, files already there as known.
class WatchedTree : public mediapresets::test::PresetsFixture {
 protected:
  // The name has to be in the configuration before SetUp creates the user settings storage from
  // it.
  WatchedTree() { config->store.user_settings_table_name = "user_settings"; }

  void SetUp() override {
    PresetsFixture::SetUp();
    put_presets_manifest();
    put(std::string(mediapresets::storage::kItemsKey), mediapresets::storage::Items{mediapresets::test::item("a", "A", 0)});
    put(std::string(mediapresets::storage::kSelectedIdKey), std::string("a"));
    // A directory's settings are read on top of the selected preset. Without a selected preset and
    // its default parameters those reads would fail, and with them the hand-overs.
    ASSERT_TRUE(block_on(presets.write_default_file_params("a")));
    user_settings = std::make_shared<us::storage::Storage>(us::storage::Storage::create(app_, db, *config).value());
    ASSERT_TRUE(block_on(user_settings->init_table()));
    ASSERT_TRUE(block_on(settings->init_table()));
    fs::create_directories(root);
    fs::create_directories(outside);
  }

  // Nothing may run once the fixture's runtime is going: the watchers stop
  // and the tasks end here.
  void TearDown() override {
    // Handlers stop before the application winds down, so no watcher feeds a task that is being
    // ended.
    for (const auto& handler : handlers_) handler->stop();
    app_.wind_down();
  }

  template <class T, class D, class V>
  void set(const us::Setting<T, D>& setting, V value) {
    ASSERT_TRUE(block_on(user_settings->set(setting, std::move(value))));
  }

  // Changes the stored settings and nothing else. A running handler follows them after a reload or
  // after the settings event.
  void watch(const std::vector<fs::path>& roots) {
    std::vector<std::string> texts;
    for (const auto& r : roots) texts.push_back(r.string());
    set(us::settings::enable_watch_directories, true);
    set(us::settings::watch_directories, texts);
  }

  // Fills in the parts that every test shares and leaves the caller's others as they are, such as
  // `watcher` and `between_passes`. The handler gets its event task here but no roots yet: that
  // takes Handler::reload or Handler::start.
  std::shared_ptr<Handler> make(Handler::Parts parts = {}) {
    parts.app = &app_;
    // Captures the recorder's shared pointer and not `this`, so a late call does not reach into
    // the fixture.
    parts.media_files.hand_over = [recorder = recorder](std::vector<mf::InputFile> files) {
      return Recorder::record(recorder, std::move(files));
    };
    // Reads the shared list anew at each call, so a test may fill it before or after the handler
    // is made.
    parts.media_files.own_outputs = [outputs = own_outputs] { return *outputs; };
    parts.settings = settings;
    parts.user_settings = user_settings;
    parts.manifest = std::make_shared<remote_config_manifest::storage::Storage>(store);
    auto handler = Handler::create(std::move(parts));
    // Kept so that TearDown can stop every handler made here, also those whose test has dropped
    // its own pointer.
    handlers_.push_back(handler);
    app_.spawn(Handler::run_event_task(handler));
    return handler;
  }

  // Watches `roots` and waits for the reload.
  std::shared_ptr<Handler> start(const std::vector<fs::path>& roots, Handler::Parts parts = {}) {
    // The settings must be stored before the reload reads them. Blocking on the reload gives the
    // tests a fixed moment from which a written file is a new one.
    watch(roots);
    auto handler = make(std::move(parts));
    auto reloaded = block_on(Handler::reload(handler));
    EXPECT_TRUE(reloaded) << reloaded.error().render();
    return handler;
  }

  // Makes a marker in the root and waits until it was handed over.
  void settle_marker() {
    // The number makes each marker a path not seen before: zz-marker-1.mp4, then zz-marker-2.mp4.
    // It lies directly in the root, where it is in reach at the default depth too.
    const fs::path marker = root / ("zz-marker-" + std::to_string(++markers_) + ".mp4");
    write(marker);
    ASSERT_TRUE(recorder->wait_for(marker)) << marker;
  }

  // Releases pass after pass, the first being the `next`th, until something
  // was handed over: a close is heard on its own time, and the pass after
  // it hands the file over.
  void passes_until_handed(Gate& gate, int next) {
    // With next = 6 five passes have ended. The tick lets the sixth run, and the wait ends when it
    // has paused (paused() >= 6) or has handed something over. Both conditions are needed, as no
    // further pause need follow once nothing is pending. The bound of 1,000 passes turns a file
    // that never settles into a failure.
    for (int k = next; recorder->files().empty(); ++k) {
      gate.tick();
      ASSERT_TRUE(test_support::eventually([&] { return !recorder->files().empty() || gate.paused() >= k; }, kHangGuard));
      ASSERT_LT(k, next + 1000) << "never handed over";
    }
  }

  // What was handed over, below the test's folder, markers left out.
  std::vector<std::string> handed() {
    // Keeps the order of the hand-overs and any repeats, so comparing with a list also checks
    // order and number.
    std::vector<std::string> out;
    for (const auto& f : recorder->files()) {
      // Works on the text of the path alone, so a link keeps its own name and a file that is gone
      // by now does no harm: "<dir>/root/new.mp4" becomes "root/new.mp4".
      const std::string relative = fs::path(f.absolutePath).lexically_relative(dir.path()).string();
      if (relative.find("zz-marker-") == std::string::npos) out.push_back(relative);
    }
    return out;
  }

  // Carries no list of directories. The new settings must be stored before the event is sent, or
  // the handler would read the old ones.
  void emit_settings_changed() {
    app_.emit(us::service::kWatchDirectoriesChangedEvent, shell::JsonText());
  }

  fs::path root = dir.path() / "root";
  // A sibling of the root in the same temporary folder: not watched, yet reachable by a plain
  // rename, which would fail across file systems.
  fs::path outside = dir.path() / "outside";
  std::shared_ptr<us::storage::Storage> user_settings;
  std::shared_ptr<storage::Storage> settings = std::make_shared<storage::Storage>(
      storage::Storage::create(db, "watch_directories_settings", presets).value());
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<std::vector<std::string>> own_outputs = std::make_shared<std::vector<std::string>>();

 private:
  int markers_ = 0;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// ---------------------------------------------------------------- the table

struct Tree {
  // The table below is built before any fixture exists, so its functions receive the folders as an
  // argument when the case runs.
  fs::path root;
  fs::path outside;
};

// One row of the table. `handed` is the exact result in order, while `known` names the files that
// must be known and says nothing of others.
struct Case {
  const char* name;
  std::function<void(const Tree&)> before;  // what the root holds when watching starts
  std::function<void(const Tree&)> act;     // while watched
  std::vector<std::string> handed;          // below the test's folder
  std::vector<std::string> known;           // known afterwards
  bool unlimited_depth = false;
  bool without_gif = false;
};

const Case kCases[] = {
    {"ANewFile", [](const Tree&) {}, [](const Tree& t) { write(t.root / "new.mp4"); }, {"root/new.mp4"}, {}},
    {"AFilePresentAtStartAndRenamedInsideTheRoot", [](const Tree& t) { write(t.root / "old.mp4"); },
     [](const Tree& t) { fs::rename(t.root / "old.mp4", t.root / "renamed.mp4"); }, {}, {"root/renamed.mp4"}},
    {"AKnownFileMovedOutAndBack", [](const Tree& t) { write(t.root / "k.mp4"); },
     [](const Tree& t) {
       // Both renames keep the inode, so the file that returns is the one known from the start: it
       // must be known again under its path and not be taken for new.
       fs::rename(t.root / "k.mp4", t.outside / "k.mp4");
       fs::rename(t.outside / "k.mp4", t.root / "k.mp4");
     },
     {},
     {"root/k.mp4"}},
    {"ADirectoryMovedInWithMedia",
     [](const Tree& t) {
       // The tree is built out of the watcher's sight and arrives by a single rename. inotify
       // reports the directory and not the files in it, so the handler has to look inside to learn
       // them. They end up known, not handed over.
       fs::create_directories(t.outside / "dir" / "deeper");
       write(t.outside / "dir" / "x.mp4");
       write(t.outside / "dir" / "deeper" / "y.png");
     },
     [](const Tree& t) { fs::rename(t.outside / "dir", t.root / "dir"); }, {}, {"root/dir/x.mp4", "root/dir/deeper/y.png"},
     true},
    {"ATemporaryOutput", [](const Tree&) {}, [](const Tree& t) { write(t.root / ".quenlo-tmp-x.mp4"); }, {}, {}},
    {"ATextFile", [](const Tree&) {}, [](const Tree& t) { write(t.root / "a.txt"); }, {}, {}},
    {"AGifWhileGifIsLeftOut", [](const Tree&) {}, [](const Tree& t) { write(t.root / "a.gif"); }, {}, {}, false, true},
    {"AFileInASubdirectoryAtTheDefaultDepth", [](const Tree& t) { fs::create_directories(t.root / "sub"); },
     [](const Tree& t) { write(t.root / "sub" / "new.mp4"); }, {}, {}},
    {"AFileInAKnownSubdirectoryWithUnlimitedDepth", [](const Tree& t) { fs::create_directories(t.root / "sub"); },
     [](const Tree& t) { write(t.root / "sub" / "new.mp4"); }, {"root/sub/new.mp4"}, {}, true},
    {"Links",
     [](const Tree& t) {
       // One target inside the root, one file outside it, and one outside directory whose name
       // ends like a video's.
       write(t.root / "inner.mp4");
       write(t.outside / "secret.mp4");
       fs::create_directories(t.outside / "folder.mp4");
     },
     [](const Tree& t) {
       // Only this link is expected, under its own name and not its target's. The two that follow
       // lead out of the root, the last of them to a directory that a check of the extension alone
       // would let through.
       fs::create_symlink(t.root / "inner.mp4", t.root / "to-inside.mp4");
       fs::create_symlink(t.outside / "secret.mp4", t.root / "to-outside.mp4");
       fs::create_symlink(t.outside / "folder.mp4", t.root / "to-folder.mp4");
     },
     {"root/to-inside.mp4"},
     {}},
};

class WatchedTreeCases : public WatchedTree, public ::testing::WithParamInterface<Case> {};

TEST_P(WatchedTreeCases, HandsOverExactlyTheNewSettledFiles) {
  const Case& c = GetParam();
  const Tree tree{root, outside};
  // Runs before the watch starts, so what it makes is found by the first look at the root and
  // counts as known.
  c.before(tree);
  // Both switches are stored ahead of start(), whose reload is what reads them.
  if (c.unlimited_depth) set(us::settings::drop_directories_depth, us::DropDirectoriesDepth{us::drop_directories_depth::Unlimited{}});
  if (c.without_gif)
    set(us::settings::drop_directories_media_types, std::vector<MediaType>{MediaType::Video, MediaType::Image, MediaType::Pdf});
  auto handler = start({root});
  c.act(tree);
  // Without the marker an empty result could merely mean that the events had not arrived yet.
  settle_marker();
  EXPECT_EQ(handed(), c.handed);
  for (const std::string& known : c.known) EXPECT_TRUE(handler->is_known_file((dir.path() / known).string())) << known;
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchedTreeCases, ::testing::ValuesIn(kCases), test_support::CaseName());

// ---------------------------------------------------------------- the rest

TEST_F(WatchedTree, AFileWrittenInPiecesIsHandedOverOnceAfterItsLastWriteWithItsDirectorysSettings) {
  // A setting of the directory's own. It is what turns on hasSourceSettingsOverride in the input
  // checked at the end.
  ASSERT_TRUE(block_on(settings->set_output_directory(root.string(), mf::file_params::CustomDirectory{"/elsewhere"})));
  auto gate = std::make_shared<Gate>();
  Handler::Parts parts;
  parts.between_passes = [gate] { return Gate::wait(gate); };
  auto handler = start({root}, std::move(parts));

  const fs::path file = root / "clip.mp4";
  // One piece goes out before the first pass and four in the loop, 5 × 1000 = 5000 bytes, which is
  // the size expected at the hand-over.
  const std::string piece(1000, 'x');
  std::ofstream out(file, std::ios::binary);
  // The flush brings the bytes to the file while the stream stays open, so the size grows without
  // a close being heard.
  out << piece << std::flush;
  ASSERT_TRUE(gate->wait_paused(1));
  // Each pass sees a new size: nothing has settled.
  for (int k = 2; k <= 5; ++k) {
    // Written before the tick, so pass k finds k × 1000 bytes where the one before it found 1000
    // fewer.
    out << piece << std::flush;
    gate->tick();
    ASSERT_TRUE(gate->wait_paused(k));
  }
  out.close();
  // No race here: the handler is held at the gate after pass five and cannot look at the closed
  // file before the next tick.
  EXPECT_TRUE(recorder->files().empty());
  passes_until_handed(*gate, 6);
  ASSERT_TRUE(recorder->wait_for(file));
  // Polled because the recorder announces the file before its answer has gone back to the handler.
  EXPECT_TRUE(test_support::eventually([&] { return handler->is_known_file(file.string()); }, kHangGuard));
  // A single entry proves that the file was handed over once, and its value that no piece was
  // missing.
  EXPECT_EQ(recorder->sizes(), std::vector<std::uintmax_t>{5000});

  const mf::InputFile input = recorder->files().at(0);
  EXPECT_TRUE(input.hasSourceSettingsOverride);
  ASSERT_TRUE(input.sourceParams);
  EXPECT_EQ(input.sourceParams->outputDirectory,
            mf::OutputFileDirectoryParams{mf::file_params::CustomDirectory{"/elsewhere"}});
  // The input must carry the presets in effect for this root and for the file's own media type.
  EXPECT_EQ(input.presetsGlobal, block_on(settings->get_media_presets(root.string(), MediaType::Video)).value());
  EXPECT_FALSE(input.params);
  EXPECT_FALSE(input.presetsOverride);
  EXPECT_EQ(handler->counts().pending, 0u);
}

// A file whose writer pauses with it open does not change for pass after
// pass; it is handed over only once the writer has closed it.
TEST_F(WatchedTree, AFileMadeInTheFolderIsHandedOverOnlyOnceItsWriterClosedIt) {
  auto gate = std::make_shared<Gate>();
  Handler::Parts parts;
  parts.between_passes = [gate] { return Gate::wait(gate); };
  start({root}, std::move(parts));

  const fs::path file = root / "held.mp4";
  std::ofstream out(file, std::ios::binary);
  out << "the first part" << std::flush;
  ASSERT_TRUE(gate->wait_paused(1));
  // Four more passes see the same 14 bytes. A check for an unchanged size would call the file
  // settled here; the open writer is what holds it back.
  for (int k = 2; k <= 5; ++k) {
    gate->tick();
    ASSERT_TRUE(gate->wait_paused(k));
  }
  EXPECT_TRUE(recorder->files().empty());
  out << ", and the rest" << std::flush;
  out.close();
  passes_until_handed(*gate, 6);
  ASSERT_TRUE(recorder->wait_for(file));
  // 14 bytes before the pause and 14 after it: the hand-over came after the close.
  EXPECT_EQ(recorder->sizes(), std::vector<std::uintmax_t>{28});
}

TEST_F(WatchedTree, AFileInTheInnerOfTwoNestedRootsTakesTheInnerRootsSettings) {
  const fs::path inner = root / "inner";
  fs::create_directories(inner);
  // Set for the inner root alone, so the override flag tells which root's settings a file was
  // given.
  ASSERT_TRUE(block_on(settings->set_output_directory(inner.string(), mf::file_params::CustomDirectory{"/inner-out"})));
  start({root, inner});
  write(inner / "in.mp4");
  write(root / "out.mp4");
  // The two files may arrive in either order. Waiting for both makes the lookups below find an
  // entry.
  ASSERT_TRUE(recorder->wait_for(inner / "in.mp4"));
  ASSERT_TRUE(recorder->wait_for(root / "out.mp4"));
  const auto in = recorder->file(inner / "in.mp4");
  const auto out = recorder->file(root / "out.mp4");
  EXPECT_TRUE(in->hasSourceSettingsOverride);
  EXPECT_EQ(in->sourceParams->outputDirectory,
            mf::OutputFileDirectoryParams{mf::file_params::CustomDirectory{"/inner-out"}});
  EXPECT_FALSE(out->hasSourceSettingsOverride);
  EXPECT_NE(out->sourceParams->outputDirectory, in->sourceParams->outputDirectory);
}

TEST_F(WatchedTree, ANewFileGivenTheInodeNumberOfADeletedKnownFileIsHandedOver) {
  write(root / "known.mp4");
  struct statx stx {};
  // Reads the inode number together with the birth time. Where the file system keeps no birth
  // time, a reused number cannot be told from the old file, and the case is skipped.
  ASSERT_EQ(::statx(AT_FDCWD, (root / "known.mp4").c_str(), 0, STATX_INO | STATX_BTIME, &stx), 0);
  if (!(stx.stx_mask & STATX_BTIME) || stx.stx_btime.tv_sec == 0) GTEST_SKIP() << "no birth times here";
  start({root});
  // Removed while watched: this frees the inode number although the handler has known the file
  // under it.
  fs::remove(root / "known.mp4");
  std::optional<fs::path> reused;
  // Makes files outside the root until one is given the freed number. They are not removed in
  // between, so each try gets a different number.
  for (int i = 0; i < 1000 && !reused; ++i) {
    const fs::path filler = outside / ("filler-" + std::to_string(i) + ".txt");
    write(filler);
    struct stat st {};
    ASSERT_EQ(::stat(filler.c_str(), &st), 0);
    if (st.st_ino == stx.stx_ino) reused = filler;
  }
  if (!reused) GTEST_SKIP() << "the file system gave the inode number to none of 1,000 new files";
  // The rename keeps the inode number, so a new file now enters the root under the number of the
  // deleted one.
  fs::rename(*reused, root / "reused.mp4");
  ASSERT_TRUE(recorder->wait_for(root / "reused.mp4"));
  EXPECT_EQ(handed(), std::vector<std::string>{"root/reused.mp4"});
}

TEST_F(WatchedTree, RootsFollowTheSettingsEvents) {
  const fs::path missing = dir.path() / "missing";
  const fs::path second = dir.path() / "second";
  fs::create_directories(second);
  // The missing folder comes first in the list, which shows that a root that cannot be watched
  // does not keep the next one from being watched.
  watch({missing, root});
  auto handler = make();
  ASSERT_TRUE(Handler::start(handler));
  // Started a second time on purpose: the missing root must still be reported exactly once below.
  ASSERT_TRUE(Handler::start(handler));
  ASSERT_TRUE(test_support::eventually(
      [&] { return handler->watched_directories() == std::vector<std::string>{root.string()}; }, kHangGuard));
  auto errors = analytics::test::errors_of(tracked_so_far(), "watch-directories-watch-error");
  ASSERT_EQ(errors.size(), 1u);
  write(root / "a.mp4");
  ASSERT_TRUE(recorder->wait_for(root / "a.mp4"));

  // A root added in the settings is watched after the event.
  watch({missing, root, second});
  emit_settings_changed();
  ASSERT_TRUE(test_support::eventually(
      [&] { return handler->watched_directories() == std::vector<std::string>{root.string(), second.string()}; },
      kHangGuard));
  write(second / "b.mp4");
  ASSERT_TRUE(recorder->wait_for(second / "b.mp4"));

  // Switched off: no watcher, every register empty.
  set(us::settings::enable_watch_directories, false);
  emit_settings_changed();
  // A default Counts is all empty, so this compares every register at once.
  EXPECT_TRUE(test_support::eventually([&] { return handler->counts() == Handler::Counts{}; }, kHangGuard))
      << handler->counts().known_files;
}

// A list stored before the setting refused NUL: the watcher would watch the
// root the text before it names.
TEST_F(WatchedTree, AStoredDirectoryHoldingNulIsNotWatched) {
  // The NUL is added as a string of length one, since appending the literal "\0" would add
  // nothing. Cut at the NUL, the text would name the existing root.
  const std::string held = root.string() + std::string(1, '\0') + "x";
  set(us::settings::enable_watch_directories, true);
  set(us::settings::watch_directories, std::vector<std::string>{held});
  auto handler = make();
  auto reloaded = block_on(Handler::reload(handler));
  // The reload itself succeeds: a directory that is refused is tracked as an error and left out.
  ASSERT_TRUE(reloaded) << reloaded.error().render();
  EXPECT_TRUE(handler->watched_directories().empty());
  const auto errors = analytics::test::errors_of(tracked_so_far(), "watch-directories-watch-error");
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(WatchedTree, FilesThatArriveWhileEventsAreLostStillSettle) {
  auto dropper = std::make_shared<Dropper>();
  Handler::Parts parts;
  parts.watcher = dropper->factory(dropper);
  auto handler = start({root}, std::move(parts));
  write(root / "before.mp4");
  // Proves that the watcher delivers events before any are dropped.
  ASSERT_TRUE(recorder->wait_for(root / "before.mp4"));

  dropper->drop(true);
  write(root / "lost-1.mp4");
  write(root / "lost-2.mp4");
  // Its creation and its writer's close.
  ASSERT_TRUE(dropper->wait_dropped(root / "lost-2.mp4", 2));
  // Opened again only after both events of the second file are gone. Any earlier, its close could
  // slip through and the file would be found without the recovery under test.
  dropper->drop(false);
  // Plays the watcher's own report of lost events. The handler has to search the root again, as
  // nothing else will tell it of the two files.
  handler->handle_watcher_event(platform::EventsLost{});
  ASSERT_TRUE(recorder->wait_for(root / "lost-1.mp4"));
  ASSERT_TRUE(recorder->wait_for(root / "lost-2.mp4"));
  settle_marker();
  // before.mp4 appears once: the new search must not take a known file for new.
  EXPECT_EQ(handed(), (std::vector<std::string>{"root/before.mp4", "root/lost-1.mp4", "root/lost-2.mp4"}));
  EXPECT_EQ(analytics::test::errors_of(tracked_so_far(), "watch-directories-notify-error").size(), 1u);
}

TEST_F(WatchedTree, WithThePopoverOnAndNoPopoverAHandOverSucceedsQuietly) {
  set(us::settings::watch_directories_show_popover_enabled, true);
  auto handler = start({root});
  write(root / "p.mp4");
  ASSERT_TRUE(recorder->wait_for(root / "p.mp4"));
  // Waits until the handler has dealt with the answer, so that an error raised on the way would be
  // among the events checked next.
  ASSERT_TRUE(test_support::eventually([&] { return handler->is_known_file((root / "p.mp4").string()); }, kHangGuard));
  for (const auto& event : tracked_so_far())
    EXPECT_EQ(event.get_if<analytics::events::NonFatalError>(), nullptr) << event.get_if<analytics::events::NonFatalError>()->message;
}

TEST_F(WatchedTree, TheProgramsOwnOutputsAreNeverHandedOver) {
  *own_outputs = {(root / "clip 1.mp4").string()};
  auto handler = start({root});
  write(root / "clip 1.mp4");
  settle_marker();
  EXPECT_EQ(handed(), std::vector<std::string>{});
  // Left out of the hand-over but still entered as known.
  EXPECT_TRUE(handler->is_known_file((root / "clip 1.mp4").string()));
}

}  // namespace
}  // namespace quenlo::features::watchdirectories
