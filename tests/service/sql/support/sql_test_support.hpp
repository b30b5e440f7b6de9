#pragma once
// Shared by the SQL and key-value tests: running tasks from the test thread,
// temporary directories, and the sqlcipher command-line tool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/command.hpp"

namespace quenlo::sql_test {

// A runtime installed as the current one for the test's lifetime.
class TestRuntime {
 public:
  // With one worker, tasks spawned one after the other start in that order.
  explicit TestRuntime(std::size_t workers = 2) : rt_(workers) { runtime::Runtime::set_current(&rt_); }
  runtime::Runtime& rt() { return rt_; }

  template <class T>
  std::future<T> start(runtime::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(rt_.io(), deliver(std::move(task), promise), boost::asio::detached);
    return future;
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return start(std::move(task)).get();
  }

 private:
  template <class T>
  static runtime::Task<void> deliver(runtime::Task<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(task));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  runtime::Runtime rt_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlo-sql-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the sqlcipher tool on `db` with `script` on standard input; its
// standard output and error together.
inline std::string sqlcipher_cli(const std::string& db, const std::string& script, const TempDir& dir) {
  const std::string script_file = dir / "cli-script.sql";
  write_file(script_file, script);
  return test_support::run_command("sqlcipher -batch '" + db + "' < '" + script_file + "' 2>&1").output;
}

// The passphrase as an SQL string literal.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The rows of a key-value table as the sqlcipher tool reads them, by key (a
// missing table reads empty).
inline std::map<std::string, std::string> kv_rows(const std::string& db, const std::string& passphrase,
                                                   const std::string& table, const TempDir& dir) {
  const std::string out = sqlcipher_cli(db,
                                        "PRAGMA key = " + quoted(passphrase) +
                                            ";\n.mode list\n.separator \"\\t\"\nSELECT key, value FROM \"" + table +
                                            "\" ORDER BY key;\n",
                                        dir);
  std::map<std::string, std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) found[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return found;
}

}  // namespace quenlo::sql_test
