/*
 * Answers reads from memory by comparing a 48-byte stamp, taken from the WAL index, with the stamp
 * the kept entries belong to. A lookup through value() or rows() fills the caller's ticket first;
 * on a miss the caller reads the database and hands the same ticket to keep_value() or
 * keep_rows(), which store the result only if the stamp has not moved meanwhile. One stamp covers
 * both maps, so a change empties them together.
 */
#include "service/kv_store/read_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quenlo::service::kv_store {

namespace {

// The WAL index starts with two copies of its 48-byte header; a writer
// updates them one after the other, so equal copies are a whole header.
constexpr std::size_t kHeaderSize = 48;
// The header's "initialised" byte.
constexpr std::size_t kIsInitOffset = 12;

}  // namespace

ReadCache::ReadCache(std::string database_path) : shm_path_(std::move(database_path) + "-shm") {}

ReadCache::~ReadCache() {
  // The database's own handles are gone by now (they are kept with it).
  for (int fd : retired_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ReadCache::Stamp> ReadCache::read_stamp() {
  struct stat st {};
  if (::stat(shm_path_.c_str(), &st) != 0) return std::nullopt;
  if (fd_ < 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    const int fd = ::open(shm_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      // Set aside, not closed: even this close would drop the process's locks on the file.
      retired_.push_back(fd);
      return std::nullopt;
    }
    if (fd_ >= 0) retired_.push_back(fd_);
    fd_ = fd;
    dev_ = opened.st_dev;
    ino_ = opened.st_ino;
    // The path was switched between stat and open. The new descriptor stays, but this call gives
    // no stamp; the next one compares it with the path again.
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return std::nullopt;
  }
  unsigned char header[2 * kHeaderSize];
  if (::pread(fd_, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  if (std::memcmp(header, header + kHeaderSize, kHeaderSize) != 0 || header[kIsInitOffset] == 0) return std::nullopt;
  Stamp stamp;
  std::memcpy(stamp.data(), header, kHeaderSize);
  return stamp;
}

void ReadCache::forget() {
  stamp_.reset();
  values_.clear();
  rows_.clear();
}

bool ReadCache::current(const std::optional<Stamp>& now) {
  // Two empty optionals compare equal, so an unreadable header has to be ruled out first; it
  // empties the cache as well.
  if (now && stamp_ == now) return true;
  forget();
  return false;
}

bool ReadCache::keepable(const Ticket& ticket) {
  // Unchanged from before the read to after it: what was read is that state.
  if (!ticket.stamp || read_stamp() != ticket.stamp) return false;
  // After forget() there is no stamp, so the first result kept under a new state brings its own.
  if (stamp_ != ticket.stamp) {
    forget();
    stamp_ = ticket.stamp;
  }
  return true;
}

std::optional<std::optional<std::string>> ReadCache::value(std::string_view table, std::string_view key,
                                                           Ticket& ticket) {
  std::lock_guard lk(m_);
  ticket.stamp = read_stamp();
  if (!current(ticket.stamp)) return std::nullopt;
  if (auto t = values_.find(table); t != values_.end())
    if (auto v = t->second.find(key); v != t->second.end()) return v->second;
  // A table kept whole also settles missing keys: one not among its rows has no row, which is an
  // answer and not a miss.
  if (auto all = rows_.find(table); all != rows_.end()) {
    for (const auto& [k, text] : all->second)
      if (k == key) return std::optional<std::string>(text);
    return std::optional<std::string>();
  }
  return std::nullopt;
}

void ReadCache::keep_value(const Ticket& ticket, std::string_view table, std::string_view key,
                           const std::optional<std::string>& text) {
  // A text of 65,535 bytes is kept, one of 65,536 is not. An absent row is kept too, so asking for
  // it again needs no read.
  if (text && text->size() >= kMaxKeptBytes) return;
  std::lock_guard lk(m_);
  if (!keepable(ticket)) return;
  auto t = values_.find(table);
  if (t == values_.end()) t = values_.emplace(std::string(table), decltype(t->second){}).first;
  t->second.insert_or_assign(std::string(key), text);
}

std::optional<ReadCache::Rows> ReadCache::rows(std::string_view table, Ticket& ticket) {
  std::lock_guard lk(m_);
  ticket.stamp = read_stamp();
  if (!current(ticket.stamp)) return std::nullopt;
  if (auto all = rows_.find(table); all != rows_.end()) return all->second;
  return std::nullopt;
}

void ReadCache::keep_rows(const Ticket& ticket, std::string_view table, const Rows& rows) {
  std::size_t bytes = 0;
  for (const auto& [key, text] : rows) bytes += key.size() + text.size();
  if (bytes >= kMaxKeptBytes) return;
  std::lock_guard lk(m_);
  if (!keepable(ticket)) return;
  rows_.insert_or_assign(std::string(table), rows);
}

}  // namespace quenlo::service::kv_store
