#pragma once
// One named table of the key-value database: text keys, compact JSON values.
// Values are read and written with the strict record codec, so a stored JSON
// null and an absent row stay apart (get<std::optional<T>> gives an engaged
// outer optional holding an empty inner one for "null").
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_database.hpp"

namespace quenlo::service::kv_store {

// Every operation takes the database's pool anew; a failure to get it is
// passed on unchanged. Each operation is one statement in auto-commit mode.
// Reads are answered from memory while the database file is unchanged since
// they were read (ReadCache), whoever writes it.
class KvStore {
 public:
  const std::string& name() const { return name_; }
  // The name between double quotes, as it appears in SQL.
  const std::string& quoted_name() const { return quoted_; }

  // Creates the table when it is missing; an existing one keeps its rows.
  runtime::Task<Result<void>> init_table() const;

  // The stored text of `key`, undecoded: for a reader that keeps what a
  // text decodes to.
  runtime::Task<Result<std::optional<std::string>>> get_text(std::string key) const;

  // The value of `key`, or nothing when there is no row.
  template <class T>
  runtime::Task<Result<std::optional<T>>> get(std::string key) const {
    CO_TRY(std::optional<std::string> text, co_await get_text(key));
    if (!text) co_return std::optional<T>();
    CO_TRY_CTX(T value, codec::read_json<T>(*text), "kv-store-get-deserialize key=" + key);
    co_return std::optional<T>(std::move(value));
  }

  // Adds the row or replaces its value.
  template <class T>
  runtime::Task<Result<void>> set(std::string key, T value) const {
    std::string text;
    try {
      text = codec::to_json_text(value);
    } catch (const std::exception& e) {
      co_return std::unexpected(Error::msg(e.what()).context("kv-store-set-serialize key=" + key));
    }
    co_return co_await set_text(std::move(key), std::move(text));
  }

  // Deleting a missing key succeeds. (The operation the stores call "delete".)
  runtime::Task<Result<void>> remove(std::string key) const;
  runtime::Task<Result<bool>> has(std::string key) const;

  // Every value, in the order the database returns them; one value that does
  // not read fails the whole call.
  template <class T>
  runtime::Task<Result<std::vector<T>>> values() const {
    CO_TRY(std::vector<std::string> texts, co_await value_texts());
    std::vector<T> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
      CO_TRY_CTX(T value, codec::read_json<T>(text), "kv-store-values-deserialize");
      out.push_back(std::move(value));
    }
    co_return out;
  }

  // Every key with its value, in the order the database returns them; one
  // value that does not read fails the whole call.
  template <class T>
  runtime::Task<Result<std::vector<std::pair<std::string, T>>>> entries() const {
    CO_TRY(auto texts, co_await entry_texts());
    std::vector<std::pair<std::string, T>> out;
    out.reserve(texts.size());
    for (auto& [key, text] : texts) {
      CO_TRY_CTX(T value, codec::read_json<T>(text), "kv-store-entries-deserialize");
      out.emplace_back(std::move(key), std::move(value));
    }
    co_return out;
  }

 private:
  friend class KvDatabase;
  KvStore(std::string name, KvDatabase db);

  runtime::Task<Result<void>> create_table() const;
  runtime::Task<Result<void>> set_text(std::string key, std::string text) const;
  runtime::Task<Result<std::vector<std::string>>> value_texts() const;
  runtime::Task<Result<std::vector<std::pair<std::string, std::string>>>> entry_texts() const;
  runtime::Task<Result<std::vector<std::pair<std::string, std::string>>>> rows_with_context(std::string context) const;

  std::string name_;
  std::string quoted_;
  KvDatabase db_;
};

}  // namespace quenlo::service::kv_store
