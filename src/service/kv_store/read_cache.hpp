#pragma once
// What the stores read, kept in memory for as long as the database file has
// not changed. Every commit, from this process or any other, rewrites the
// header of the WAL index (the "-shm" file beside the database); a value is
// served from memory only while that header is the one it was read under.
// Without a readable header (no WAL index yet, a writer halfway through its
// update) nothing is served from memory. Large values (a dependency's
// licences text) are not kept: they are read again when asked for.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::service::kv_store {

// A value this large or larger is not kept, nor a table's rows that hold
// this much in all.
inline constexpr std::size_t kMaxKeptBytes = 64u << 10;

class ReadCache {
 public:
  using Rows = std::vector<std::pair<std::string, std::string>>;
  using Stamp = std::array<unsigned char, 48>;
  // The database's state just before a read from it: what it read may be kept
  // if that state is still the current one once it is done.
  struct Ticket {
    std::optional<Stamp> stamp;
  };

  explicit ReadCache(std::string database_path);
  ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // The row's text (none: no row) when it is known for the database as it is
  // now; otherwise nothing, and the ticket for keeping what is read instead.
  std::optional<std::optional<std::string>> value(std::string_view table, std::string_view key, Ticket& ticket);
  void keep_value(const Ticket& ticket, std::string_view table, std::string_view key,
                  const std::optional<std::string>& text);

  // Every row of the table, in the order the database gave them.
  std::optional<Rows> rows(std::string_view table, Ticket& ticket);
  void keep_rows(const Ticket& ticket, std::string_view table, const Rows& rows);

 private:
  // The WAL index header as it is now, when it can be read whole.
  std::optional<Stamp> read_stamp();
  // Under the lock: every entry and the state they held for gone.
  void forget();
  // Under the lock: whether the entries hold for `now`; forgets them if not.
  bool current(const std::optional<Stamp>& now);
  bool keepable(const Ticket& ticket);

  std::mutex m_;
  const std::string shm_path_;
  // Opened once and never closed while the database may be open: closing any
  // descriptor of a file drops every lock this process holds on it, SQLite's
  // own included. Replaced only when the path names another file.
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::vector<int> retired_;
  std::optional<Stamp> stamp_;  // the state the entries below hold for
  std::map<std::string, std::map<std::string, std::optional<std::string>, std::less<>>, std::less<>> values_;
  std::map<std::string, Rows, std::less<>> rows_;
};

}  // namespace quenlo::service::kv_store
