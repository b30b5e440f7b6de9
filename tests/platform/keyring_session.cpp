/*
 * Runs a gtest test a second time in a child process that has its own D-Bus session, and gives
 * test bodies libsecret helpers to arrange and inspect items there. The entry function is called
 * in both processes and tells them apart by an environment variable. The parent prepares a
 * temporary directory, starts the same binary filtered to the current test, waits, removes the
 * directory and turns the exit status into a test result. The child goes straight on, or with a
 * keyring first probes the service until a write succeeds. The helpers open the service anew on
 * each call, so they share no state.
 */
#include "platform/keyring_session.hpp"

// Has to stand before the libsecret header, because a macro affects only what is included after
// it. It opts in to libsecret API that is not declared stable.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace quenlo::test {
namespace {

namespace fs = std::filesystem;

// Only its presence is tested, not its value. The name begins with QUENLO_TEST_, so run_child
// drops an inherited copy before adding its own.
constexpr const char* kInSessionVariable = "QUENLO_TEST_IN_PRIVATE_SESSION";

// No service directories: nothing is started on demand, so a bus without
// gnome-keyring really has no Secret Service.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// HOME and the XDG directories point into the session's own directory, so the
// keyring files are fresh and private.
constexpr const char* kLauncher = R"(set -e
dir="$QUENLO_TEST_SESSION_DIR"
export HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" XDG_CONFIG_HOME="$dir/home/config" \
  XDG_CACHE_HOME="$dir/home/cache" XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
if [ "$QUENLO_TEST_SECRET_SERVICE" = keyring ]; then
  printf '%s' 'keyring-password-of-the-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
fi
exec "$@"
)";

// Tries each colon-separated entry of PATH in turn, with the usual system directories when PATH is
// unset. With "/a:/b" the entries are taken at 0 and 3, then start becomes 6 and the loop ends.
bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The comparison includes the size itself so that an empty last entry, as in "/a:", is still
  // tried; it yields a relative path, meaning the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

void write_file(const fs::path& path, std::string text) {
  std::ofstream out(path);
  out << text;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches everywhere and the
// loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Must be called from a running test: the name of that test becomes the child's filter, so the
// child reaches the same macro again and takes the other branch there.
void run_child(SessionBus bus) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  // A writable array and not a pointer to a literal, because mkdtemp puts the chosen name over the
  // X characters.
  char pattern[] = "/tmp/quenlo-session-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
  const fs::path dir(pattern);
  write_file(dir / "bus.conf", replace_all(kBusConfig, "@DIR@", dir.string()));
  write_file(dir / "launch.sh", kLauncher);

  std::error_code ec;
  // The link names the running binary whatever argv[0] or the working directory says.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();

  const std::string config = "--config-file=" + (dir / "bus.conf").string();
  const std::string launcher = (dir / "launch.sh").string();
  // The shell script ends in exec "$@", so the test binary replaces the shell and its exit code is
  // what dbus-run-session gets to pass on.
  std::vector<std::string> args = {"dbus-run-session", config, "--", "/bin/sh", launcher, self.string(), filter};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn. The
  // same holds for envp and env_strings below.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The outer bus address must not reach the child, and stale test variables would otherwise
    // stand beside the ones added below.
    if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("QUENLO_TEST_")) continue;
    env_strings.emplace_back(entry);
  }
  env_strings.push_back(std::string(kInSessionVariable) + "=1");
  env_strings.push_back("QUENLO_TEST_SESSION_DIR=" + dir.string());
  env_strings.push_back(std::string("QUENLO_TEST_SECRET_SERVICE=") + (bus == SessionBus::keyring ? "keyring" : "none"));
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.data(), envp.data());
  // posix_spawnp returns the error number itself, so strerror gets that value and not errno.
  if (spawned != 0) {
    fs::remove_all(dir, ec);
    FAIL() << "cannot start dbus-run-session: " << std::strerror(spawned);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only then is it repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Removed only after the wait, since the bus socket, the launcher and the keyring files all live
  // in it while the child runs.
  fs::remove_all(dir, ec);
  // Death by a signal counts as failure as well as a nonzero exit. The message prints the raw wait
  // status, so on Linux an exit code of 1 appears as 256.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed inside its private D-Bus session (status " << status << "); see its output above";
}

// unique_ptr does not call its deleter for null, so a call that set no error needs no special
// case.
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// A failure is recorded here and null is returned, so callers only have to stop. Otherwise the
// caller owns the reference and must release it with g_object_unref.
SecretService* open_service() {
  GError* raw = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  EXPECT_NE(service, nullptr) << (error ? error->message : "");
  return service;
}

// The D-Bus properties of a new item: its label and attributes.
GHashTable* item_properties(const char* label, const std::map<std::string, std::string>& attributes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : attributes) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
  // The keys are string literals and get no destroy function; each value is a reference the table
  // owns and drops when it is destroyed.
  GHashTable* properties =
      g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  // A new GVariant has a floating reference. Sinking it gives the table a real one, to match the
  // unref it makes later.
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(label)));
  g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(g_variant_builder_end(&builder)));
  return properties;
}

// A just-started gnome-keyring may take a while before it owns its bus name,
// resolves the default alias or accepts items (longer on a busy machine).
constexpr std::chrono::seconds kReadyLimit{60};
constexpr std::chrono::milliseconds kRetryPause{20};

// One probe of the service: the default collection resolves and takes an
// item, which is removed again. Empty when it did; otherwise what failed.
std::string probe_secret_service() {
  GError* raw = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  if (service == nullptr) return std::string("open: ") + (error ? error->message : "no service");
  std::string failure;
  gchar* collection = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &raw);
  error.reset(raw);
  // The Secret Service answers "/" for an alias that points to no collection, so a successful call
  // alone does not prove there is a default.
  if (collection == nullptr || std::string_view(collection) == "/") {
    failure = std::string("default alias: ") + (error ? error->message : "not set");
  } else {
    GHashTable* properties = item_properties("readiness probe", {{"xdg:schema", "org.quenlo.test.Readiness"}});
    SecretValue* value = secret_value_new("probe", -1, "text/plain");
    // With replace, an item left behind by a probe whose delete failed is overwritten, so retries
    // do not pile up copies.
    gchar* item = secret_service_create_item_dbus_path_sync(service, collection, properties, value,
                                                            SECRET_ITEM_CREATE_REPLACE, nullptr, &raw);
    error.reset(raw);
    if (item == nullptr) {
      failure = std::string("write: ") + (error ? error->message : "no item");
    } else if (!secret_service_delete_item_dbus_path_sync(service, item, nullptr, &raw)) {
      error.reset(raw);
      failure = std::string("delete: ") + (error ? error->message : "not deleted");
    }
    // Also reached when item is null, which g_free accepts; every outcome of the write passes
    // through the same cleanup.
    g_free(item);
    secret_value_unref(value);
    g_hash_table_unref(properties);
  }
  g_free(collection);
  g_object_unref(service);
  return failure;
}

// The deadline is checked after a probe, so at least one is made, and a probe begun in time may
// still succeed after the limit. Only the last failure is reported, as earlier ones are expected
// during startup.
bool wait_for_secret_service() {
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  std::string failure;
  while (true) {
    failure = probe_secret_service();
    if (failure.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  ADD_FAILURE() << "the private Secret Service did not answer within " << kReadyLimit.count()
                << " s; last failure: " << failure;
  return false;
}

}  // namespace

// The variable is checked first, which keeps the child from spawning a child of its own. A missing
// keyring daemon is a recorded failure, unlike a missing dbus-run-session, and still returns
// parent_done so that the body does not run in the parent.
SessionRole enter_private_session(SessionBus bus) {
  if (std::getenv(kInSessionVariable) != nullptr) {
    if (bus == SessionBus::keyring && !wait_for_secret_service()) return SessionRole::not_ready;
    return SessionRole::child;
  }
  if (!on_path("dbus-run-session")) return SessionRole::skipped;
  if (bus == SessionBus::keyring && !on_path("gnome-keyring-daemon"))
    ADD_FAILURE() << "gnome-keyring-daemon is not installed";
  else
    run_child(bus);
  return SessionRole::parent_done;
}

void lock_default_collection() {
  SecretService* service = open_service();
  ASSERT_NE(service, nullptr);
  GError* raw = nullptr;
  gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &raw);
  ErrorPtr error(raw);
  if (path == nullptr) {
    g_object_unref(service);
    FAIL() << "no default collection " << (error ? error->message : "");
  }
  // The list of paths ends with null, as libsecret expects.
  const gchar* paths[] = {path, nullptr};
  gchar** locked = nullptr;
  const gint count = secret_service_lock_dbus_paths_sync(service, paths, nullptr, &locked, &raw);
  error.reset(raw);
  g_strfreev(locked);
  g_free(path);
  g_object_unref(service);
  // The call returns how many objects were locked, and one path was given, so anything but 1 is a
  // failure. The check comes last so that a failing assertion leaves nothing unreleased.
  ASSERT_EQ(count, 1) << (error ? error->message : "the collection was not locked");
}

// Names the session collection by its fixed path instead of the default alias, so a test can place
// an item outside the default collection.
void store_in_session_collection(const std::map<std::string, std::string>& attributes, const std::string& secret) {
  SecretService* service = open_service();
  ASSERT_NE(service, nullptr);
  GHashTable* properties = item_properties("placed by the test", attributes);
  // The explicit length keeps any zero bytes in the secret; a length of -1, as in the probe, would
  // stop at the first.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* raw = nullptr;
  gchar* path = secret_service_create_item_dbus_path_sync(service, "/org/freedesktop/secrets/collection/session",
                                                          properties, value, SECRET_ITEM_CREATE_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  EXPECT_NE(path, nullptr) << (error ? error->message : "");
  g_free(path);
  secret_value_unref(value);
  g_hash_table_unref(properties);
  g_object_unref(service);
}

// Searches by the xdg:schema attribute alone, so items of that schema are found whatever their
// other attributes or collection.
std::vector<StoredItem> items_with_schema(const std::string& schema_name) {
  std::vector<StoredItem> items;
  SecretService* service = open_service();
  if (service == nullptr) return items;
  // No destroy functions: the table borrows the literal key and the caller's string, and is
  // released before the function returns.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>(schema_name.c_str()));
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  const gboolean ok =
      secret_service_search_for_dbus_paths_sync(service, nullptr, attributes, nullptr, &unlocked, &locked, &raw);
  ErrorPtr error(raw);
  g_hash_table_unref(attributes);
  EXPECT_TRUE(ok) << (error ? error->message : "");
  // The search reports unlocked and locked items in separate lists; both are read so that a locked
  // item is not missed.
  for (gchar** lists[] = {unlocked, locked}; gchar * *list : lists) {
    for (gchar** p = list; p != nullptr && *p != nullptr; ++p) {
      SecretItem* item = secret_item_new_for_dbus_path_sync(service, *p, SECRET_ITEM_NONE, nullptr, &raw);
      error.reset(raw);
      if (item == nullptr) {
        ADD_FAILURE() << (error ? error->message : "");
        continue;
      }
      StoredItem stored;
      stored.path = *p;
      gchar* label = secret_item_get_label(item);
      stored.label = label ? label : "";
      g_free(label);
      GHashTable* attrs = secret_item_get_attributes(item);
      GHashTableIter iter;
      gpointer key = nullptr;
      gpointer value = nullptr;
      g_hash_table_iter_init(&iter, attrs);
      while (g_hash_table_iter_next(&iter, &key, &value))
        stored.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
      g_hash_table_unref(attrs);
      g_object_unref(item);
      items.push_back(std::move(stored));
    }
  }
  g_strfreev(unlocked);
  g_strfreev(locked);
  g_object_unref(service);
  return items;
}

}  // namespace quenlo::test
