/*
 * Builds installed dependencies on disk and their records in the database, so that tests can
 * validate them without downloading anything. A test describes a dependency with tool, installs
 * its files, takes downloaded_record from them and stores that with put_record. This order
 * matters, because the record holds the digest of the executable as it is on disk at that moment.
 * The fixture hands out a new Provider on each call, and these share one store, one database and
 * one data directory, so what one writes the next one sees.
 */
#pragma once
// Dependencies laid out by hand in a private data directory: the executable
// (a small script or a copied program), its licences text and its record.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "features/deps/provider.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/store_support.hpp"
#include "security/digest.hpp"

namespace quenlo::features::deps::test {

using metadata_storage::DependencyMetadataRecord;
using provider::ExecutableDependency;
using provider::Provider;
using provider::ValidationStatus;
using provider::ValidationStatuses;

// Parent directories are made as needed and an old file is replaced. The stream is a temporary,
// closed at the end of its statement, so the bytes are written before the mode is set. The mode is
// set on each call: rewriting an executable without the flag takes its execute bits away.
inline void write_file(const std::filesystem::path& path, const std::string& bytes, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// A file that cannot be opened gives an empty string and no error, so a digest taken of a missing
// file is the digest of no bytes.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A dependency whose healthcheck runs `bin/tool` with no arguments.
inline ExecutableDependency tool(std::string name = "tool") {
  // No pattern is set, so unless a test adds one the exit code 0 is the whole healthcheck.
  ExecutableDependency d;
  d.name = std::move(name);
  d.description = "A tool";
  d.download_url = "https://a.test/tool.zip";
  d.download_fallback_url = "https://b.test/tool.zip";
  d.download_sha256 = "ab12";
  d.archive_path = "bin/tool";
  d.healthcheck.exit_code = 0;
  return d;
}

// Tests compare whole statuses, so the message and the details must both match exactly.
inline ValidationStatus error_status(std::string message, std::string details) {
  return {.type = ValidationStatus::Type::Error, .message = std::move(message), .details = std::move(details)};
}
inline ValidationStatus success_status() {
  return {.type = ValidationStatus::Type::Success, .message = {}, .details = {}};
}

class DepsFixture : public remote_config_manifest::test::StoreFixture {
 public:  // the case tables reach the fixture
  void SetUp() override {
    // The data directory is pointed into the test's own temporary directory before the first
    // provider is made. The provider used for init is a temporary, but the table stays usable for
    // later ones because they share the database.
    StoreFixture::SetUp();
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ASSERT_TRUE(block_on(provider().metadata().init()));
  }

  // The trial options bound the healthcheck run. Tests of hung or endless programs pass tighter
  // ones instead of waiting for the defaults.
  Provider provider(service::osexec::executor::CollectOptions trial = service::osexec::executor::kTrialRunOptions) {
    corvane::config::models::DependenciesConfig config;
    config.directory_path = "dependencies_executable";
    Provider p(config, storage::Storage(store), metadata_storage::MetadataStorage::create(db, "dependencies_metadata").value());
    p.set_trial_run_options(trial);
    return p;
  }

  // Repeats by hand the layout the provider works out for itself: data home, application
  // directory, configured directory, name. If either side changes, files are installed where
  // validation does not look.
  std::filesystem::path directory_of(const ExecutableDependency& d) { return dir.path() / "data/com.quenlo/dependencies_executable" / d.name; }
  std::filesystem::path executable_of(const ExecutableDependency& d) { return directory_of(d) / d.archive_path; }

  // The executable and its licences text, as an unpacked archive leaves them.
  void install(const ExecutableDependency& d, const std::string& executable_bytes, bool licences = true) {
    write_file(executable_of(d), executable_bytes, true);
    if (licences) write_file(directory_of(d) / "LICENSES-ALL.md", "# Licences of " + d.name + "\n");
  }
  void install_script(const ExecutableDependency& d, const std::string& body, bool licences = true) {
    install(d, "#!/bin/sh\n" + body + "\n", licences);
  }

  // The record the downloader writes right after unpacking.
  DependencyMetadataRecord downloaded_record(const ExecutableDependency& d) {
    DependencyMetadataRecord r;
    r.download_url = d.download_url;
    r.download_sha256 = d.download_sha256;
    // The executable must already be installed. If its bytes change afterwards, the record has to
    // be taken again or validation stops at the checksum.
    r.app_managed_executable_sha256 = security::sha256_hex(read_bytes(executable_of(d)));
    return r;
  }
  void put_record(const std::string& name, DependencyMetadataRecord record) {
    // A failed assertion leaves this helper and not the calling test, which goes on with the
    // failure noted.
    ASSERT_TRUE(block_on(provider().metadata().set(name, std::move(record))));
  }
  // The record's stored JSON text as the sqlcipher tool reads it; empty when absent.
  std::string stored_text(const std::string& name) {
    // Reading the database from outside the code under test gives the exact stored text, so tests
    // can compare it before and after a validation, including when there was no record at all.
    const auto rows = sql_test::kv_rows(db_path, passphrase(), "dependencies_metadata", dir);
    const auto at = rows.find(name);
    return at == rows.end() ? std::string() : at->second;
  }

  // Puts the list into the manifest under linux-x64, written by the codec itself instead of joined
  // by hand.
  void put_dependencies(const std::vector<ExecutableDependency>& list) {
    remote_config_manifest::ExecutableDependenciesConfig config{.executables = list};
    put_manifest(remote_config_manifest::test::document(
        {{"dependencies_sideloaded", R"({"linux-x64":)" + codec::to_json_text(config) + "}"}}));
  }
};

}  // namespace quenlo::features::deps::test
