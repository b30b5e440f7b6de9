#pragma once
// Runs a test inside a private D-Bus session, optionally with a gnome-keyring
// of its own, so that tests never touch the developer's keyring.
//
//   TEST(Suite, Name) {
//     QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
//     ... the body runs in a child process inside the session ...
//   }
//
// The parent process re-runs just this test under dbus-run-session and fails
// when the child fails. Without dbus-run-session the test is skipped. With a
// keyring, the body runs only once the Secret Service really answers: its
// default collection resolves and takes a write (within a time limit, after
// which the test fails).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quenlo::test {

enum class SessionBus {
  keyring,  // gnome-keyring, its login collection created and unlocked
  none,     // a bus on which nobody provides the Secret Service
};

enum class SessionRole {
  child,        // inside the session, ready: run the body
  parent_done,  // the child ran the body; its result is recorded
  not_ready,    // inside the session, the service never answered; the failure is recorded
  skipped,
};

SessionRole enter_private_session(SessionBus bus);

// For test bodies inside the session: lock the default collection, add an item
// to gnome-keyring's in-memory "session" collection, and list every item that
// carries `schema_name`.
void lock_default_collection();
void store_in_session_collection(const std::map<std::string, std::string>& attributes, const std::string& secret);
struct StoredItem {
  std::string path;
  std::string label;
  std::map<std::string, std::string> attributes;
};
std::vector<StoredItem> items_with_schema(const std::string& schema_name);

}  // namespace quenlo::test

#define QUENLO_IN_PRIVATE_SESSION(bus)                                                                             \
  do {                                                                                                             \
    const auto quenlo_role_ = ::quenlo::test::enter_private_session(bus);                                          \
    if (quenlo_role_ == ::quenlo::test::SessionRole::skipped) GTEST_SKIP() << "dbus-run-session is not installed"; \
    if (quenlo_role_ != ::quenlo::test::SessionRole::child) return;                                                \
  } while (0)
