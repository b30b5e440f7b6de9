/*
 * Stores, finds and deletes secrets by talking to the Secret Service over D-Bus. An operation
 * opens a service proxy and searches by attributes; a locked match ends it with a locked error.
 * With no match, a read or an erase goes on to look at the collections' lock state, while a write
 * creates an item in the default collection. With matches, a read takes the first one, and a write
 * or an erase goes through them all. GLib errors from the steps after connecting are turned by
 * from_gerror into a status and a text.
 */
#include "platform/libsecret_store.hpp"

// The object-path calls spare us libsecret's cached proxies, whose Locked
// properties only update while a GLib main loop runs.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace quenlo::platform {
namespace {

constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

// unique_ptr skips its deleter for a null pointer, so none of these deleters needs a null check,
// and a failed GLib call can be wrapped directly.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
// Frees the strings as well as the array. An array whose strings belong to someone else needs
// GFree instead.
struct GStrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using StrvPtr = std::unique_ptr<gchar*, GStrvFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The detail follows the status text after a colon; with an empty detail the status text stands
// alone.
SecretStoreError make_error(std::int32_t status, std::string detail) {
  std::string text(secret_status_text(status));
  if (!detail.empty()) text += ": " + detail;
  return SecretStoreError{status, std::move(text)};
}

// Tells a service that cannot be reached from one that answered with a refusal. Error codes are
// only unique within their domain, so the domain is compared before the code.
bool is_unavailable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  return e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED;
}

// `e` must not be null. It stays with the caller, as its message is copied into the result.
// Anything that is neither a lock nor an unreachable service is reported as failed.
SecretStoreError from_gerror(const char* what, const GError* e) {
  std::int32_t status = secret_status::failed;
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
    status = secret_status::locked;
  else if (is_unavailable(e))
    status = secret_status::unavailable;
  return make_error(status, std::string(what) + ": " + e->message);
}

// The proxy is opened without a session, so an operation that moves a secret has to ensure one
// first; searching, reading properties and deleting do without.
SecretResult<ServicePtr> open_service() {
  GError* raw = nullptr;
  // A proxy of our own per operation: libsecret's shared one keeps a session
  // that dies when the service restarts.
  ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (!service) {
    // Without a service there is nothing to talk to, whatever the bus said.
    return std::unexpected(make_error(secret_status::unavailable, std::string("connecting to the secret service: ") +
                                                                      (error ? error->message : "no reason given")));
  }
  return service;
}

// The connection is borrowed from the proxy: don't unref it, and don't use it after the proxy is
// gone.
GDBusConnection* connection_of(SecretService* service) { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service)); }

// Reads one property afresh from the service.
SecretResult<VariantPtr> get_property(SecretService* service, const char* path, const char* interface,
                                      const char* name) {
  GError* raw = nullptr;
  // The call takes over the floating parameter tuple, so nothing frees it here. Because the reply
  // type is given, a reply of another shape arrives as an error and the unpacking below can rely
  // on "(v)". The flag keeps this read from starting a service that isn't running.
  VariantPtr reply(g_dbus_connection_call_sync(connection_of(service), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
                                               path, kPropertiesInterface, "Get",
                                               g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) return std::unexpected(from_gerror("reading a property of the secret service", error.get()));
  GVariant* inner = nullptr;
  // Unpacking "v" yields a new reference, so the inner value outlives the reply, which is released
  // on return.
  g_variant_get(reply.get(), "(v)", &inner);
  return VariantPtr(inner);
}

SecretResult<bool> collection_locked(SecretService* service, const char* path) {
  VariantPtr value = TRY(get_property(service, path, kCollectionInterface, "Locked"));
  // The reply type only guarantees some variant, so the type inside is checked before the boolean
  // getter, which must not be called on another type.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
    return std::unexpected(make_error(secret_status::failed, "the Locked property of a collection is not a boolean"));
  return g_variant_get_boolean(value.get()) != FALSE;
}

// A search that finds nothing only means "not found" when no collection is
// locked: a locked collection may hide the item.
SecretResult<void> ensure_no_locked_collection(SecretService* service) {
  VariantPtr collections = TRY(get_property(service, kServicePath, kServiceInterface, "Collections"));
  if (!g_variant_is_of_type(collections.get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY))
    return std::unexpected(make_error(secret_status::failed, "the Collections property is not a list of objects"));
  gsize count = 0;
  // Only the array is allocated; the path strings still belong to `collections`, which therefore
  // has to outlive `paths`. That is why GFree is used and not GStrvFree.
  std::unique_ptr<const gchar*, GFree> paths(g_variant_get_objv(collections.get(), &count));
  for (gsize i = 0; i < count; ++i) {
    // The first locked collection ends the loop with an error naming it. An empty list passes,
    // since nothing can then be hidden.
    if (TRY(collection_locked(service, paths.get()[i])))
      return std::unexpected(make_error(secret_status::locked, std::string("collection ") + paths.get()[i]));
  }
  return {};
}

// Builds the attributes for both searching and creating, so that a created item is found by later
// searches. Changing a key or the schema name would hide items already stored. The table frees its
// keys and values with g_free, which is why even the literal keys are duplicated.
HashPtr attributes_of(const SecretItemId& id) {
  HashPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("xdg:schema"),
                      g_strndup(kLibsecretSchemaName.data(), kLibsecretSchemaName.size()));
  g_hash_table_insert(attributes.get(), g_strdup("service"), g_strndup(id.service.data(), id.service.size()));
  g_hash_table_insert(attributes.get(), g_strdup("account"), g_strndup(id.account.data(), id.account.size()));
  return attributes;
}

// Null-terminated lists of object paths. In a result returned by search, `locked` holds no path,
// because a locked match becomes an error there.
struct Matches {
  StrvPtr unlocked;
  StrvPtr locked;
};

// The service's search, which splits the matches by their locked state. It
// never unlocks anything.
SecretResult<Matches> search(SecretService* service, const SecretItemId& id) {
  HashPtr attributes = attributes_of(id);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  const gboolean ok =
      secret_service_search_for_dbus_paths_sync(service, nullptr, attributes.get(), nullptr, &unlocked, &locked, &raw);
  // Both lists are taken into ownership before `ok` is tested, so they are released on every way
  // out.
  Matches matches{StrvPtr(unlocked), StrvPtr(locked)};
  ErrorPtr error(raw);
  if (!ok) return std::unexpected(from_gerror("searching the secret service", error.get()));
  // One locked match fails the whole search, even beside unlocked ones: with one of each, a write
  // would otherwise update one item and leave the other with the old secret.
  if (matches.locked && matches.locked.get()[0] != nullptr)
    return std::unexpected(make_error(secret_status::locked, std::string("item ") + matches.locked.get()[0]));
  return matches;
}

// No matches can show up as a null list or as a list whose first entry is the terminator; both
// count as empty.
bool empty(const StrvPtr& paths) { return !paths || paths.get()[0] == nullptr; }

SecretResult<void> update_item(SecretService* service, const char* path, const std::string& label, SecretValue* value) {
  GError* raw = nullptr;
  std::unique_ptr<SecretItem, GObjectUnref> item(
      secret_item_new_for_dbus_path_sync(service, path, SECRET_ITEM_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (!item) return std::unexpected(from_gerror("opening a stored item", error.get()));
  // `raw` is still null here because opening the item succeeded; GLib needs it null on entry. The
  // same holds for the label call after this one. The secret goes first, so if the label fails,
  // the new secret is already stored under the old label.
  if (!secret_item_set_secret_sync(item.get(), value, nullptr, &raw)) {
    error.reset(raw);
    return std::unexpected(from_gerror("replacing a secret", error.get()));
  }
  if (!secret_item_set_label_sync(item.get(), label.c_str(), nullptr, &raw)) {
    error.reset(raw);
    return std::unexpected(from_gerror("relabelling a secret", error.get()));
  }
  return {};
}

SecretResult<void> create_item(SecretService* service, const SecretItemId& id, const std::string& label,
                               SecretValue* value) {
  GError* raw = nullptr;
  CharPtr collection(secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &raw));
  // A null path also comes back without an error when the alias points to nothing, so the error is
  // tested and not the path.
  if (raw) {
    ErrorPtr error(raw);
    return std::unexpected(from_gerror("reading the default collection", error.get()));
  }
  // "/" is how the Secret Service says that an alias has no collection.
  if (!collection || std::string_view(collection.get()) == "/")
    return std::unexpected(make_error(secret_status::no_default_collection, {}));
  // Writing into a locked collection would make the service prompt.
  if (TRY(collection_locked(service, collection.get())))
    return std::unexpected(make_error(secret_status::locked, std::string("collection ") + collection.get()));

  // The keys are literals, so the table has no key destructor. The values are unreffed by the
  // table, so each must be a full reference; g_variant_ref_sink turns the floating one into that.
  HashPtr properties(
      g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref)));
  g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(label.c_str())));
  // D-Bus needs the attributes as an a{ss} dictionary, so the hash table is copied entry by entry.
  // The builder copies the strings.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  HashPtr attributes = attributes_of(id);
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer val = nullptr;
  g_hash_table_iter_init(&iter, attributes.get());
  while (g_hash_table_iter_next(&iter, &key, &val))
    g_variant_builder_add(&builder, "{ss}", static_cast<const char*>(key), static_cast<const char*>(val));
  g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(g_variant_builder_end(&builder)));

  // Replace guards against an item created since the search.
  CharPtr item(secret_service_create_item_dbus_path_sync(service, collection.get(), properties.get(), value,
                                                         SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
  ErrorPtr error(raw);
  if (!item) return std::unexpected(from_gerror("storing a secret", error.get()));
  return {};
}

// Holds no state of its own: each call has its own proxy, and nothing found in one call is kept
// for the next.
class LibsecretStore final : public SecretStore {
 public:
  SecretResult<std::optional<std::string>> read(const SecretItemId& id) override {
    auto service = TRY(open_service());
    Matches matches = TRY(search(service.get(), id));
    // An empty optional means that the secret is really absent, so it is returned only after the
    // check for locked collections has passed.
    if (empty(matches.unlocked)) {
      TRY(ensure_no_locked_collection(service.get()));
      return std::optional<std::string>();
    }

    GError* raw = nullptr;
    // Secrets are passed only within a session, and open_service didn't open one.
    if (!secret_service_ensure_session_sync(service.get(), nullptr, &raw)) {
      ErrorPtr error(raw);
      return std::unexpected(from_gerror("opening a session with the secret service", error.get()));
    }
    ValuePtr value(
        secret_service_get_secret_for_dbus_path_sync(service.get(), matches.unlocked.get()[0], nullptr, &raw));
    ErrorPtr error(raw);
    // The error is looked at before the value, so that a null value without an error gets its own
    // status, no_result.
    if (error) return std::unexpected(from_gerror("reading a secret", error.get()));
    if (!value)
      return std::unexpected(make_error(secret_status::no_result, std::string("item ") + matches.unlocked.get()[0]));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Built with the length, so a secret containing zero bytes comes back whole.
    return std::optional<std::string>(std::string(bytes, length));
  }

  SecretResult<void> write(const SecretItemId& id, std::string_view label, std::string_view secret) override {
    auto service = TRY(open_service());
    // An existing item is updated where it is, so a read never finds two.
    Matches matches = TRY(search(service.get(), id));

    const std::string label_text(label);
    // The size is passed explicitly because a string_view need not end in a zero byte.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    if (!secret_service_ensure_session_sync(service.get(), nullptr, &raw)) {
      ErrorPtr error(raw);
      return std::unexpected(from_gerror("opening a session with the secret service", error.get()));
    }
    if (!empty(matches.unlocked)) {
      // Every match gets the new secret, so it doesn't matter which one a later read takes first.
      // A failure stops the loop and leaves the items before it updated.
      for (gchar** path = matches.unlocked.get(); *path != nullptr; ++path)
        TRY(update_item(service.get(), *path, label_text, value.get()));
      return {};
    }
    return create_item(service.get(), id, label_text, value.get());
  }

  SecretResult<void> erase(const SecretItemId& id) override {
    auto service = TRY(open_service());
    Matches matches = TRY(search(service.get(), id));
    // Erasing something that isn't there succeeds, unless a locked collection might still hold it.
    if (empty(matches.unlocked)) return ensure_no_locked_collection(service.get());
    // Deletes all matches, since one left behind would be found by the next read. The first
    // failure ends the loop; items already deleted stay deleted.
    for (gchar** path = matches.unlocked.get(); *path != nullptr; ++path) {
      GError* raw = nullptr;
      if (!secret_service_delete_item_dbus_path_sync(service.get(), *path, nullptr, &raw)) {
        ErrorPtr error(raw);
        return std::unexpected(from_gerror("deleting a secret", error.get()));
      }
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace quenlo::platform
