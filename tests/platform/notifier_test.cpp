// The desktop notifier against a notification server of the test's own on a
// private session bus: what Notify carries, no server, a server that never
// answers, and texts that may not be sent.
#include "platform/notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/fake_notifications.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::platform {
namespace {

using test::FakeNotifications;
using test::SessionBus;

// Short, so that the silent server's case takes no five seconds.
const Notifier kQuick{std::chrono::milliseconds(300)};

// A fresh value for each call, so a test can spoil one field without affecting the others.
Notification sample() {
  return {.app_name = "Quenlo",
          .summary = "Done with errors",
          .body = "2 processed, 1 failed.",
          .hints = {{"desktop-entry", "com.quenlo"}, {"x-quenlo-thread", "quenlo.processing-complete"}}};
}

// Compares what arrived at the server with sample(), including the arguments that a Notification
// here does not set: replaced id, icon, actions and timeout.
TEST(Notifier, NotifyCarriesTheTextsAndStringHints) {
  QUENLO_IN_PRIVATE_SESSION(SessionBus::none);
  FakeNotifications server;
  ASSERT_TRUE(server.ready()) << server.error();
  const Notifier notifier;
  auto name = notifier.server_name_blocking();
  ASSERT_TRUE(name) << name.error().render();
  EXPECT_EQ(*name, std::optional<std::string>("fake"));
  auto first = notifier.notify_blocking(sample());
  ASSERT_TRUE(first) << first.error().render();
  auto second = notifier.notify_blocking(sample());
  ASSERT_TRUE(second) << second.error().render();
  // Each notification gets an id of its own, so the second does not stand for the first.
  EXPECT_NE(*first, *second);

  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& call = calls[0];
  EXPECT_EQ(call.app_name, "Quenlo");
  EXPECT_EQ(call.replaces_id, 0u);
  EXPECT_EQ(call.icon, "");
  EXPECT_EQ(call.summary, "Done with errors");
  EXPECT_EQ(call.body, "2 processed, 1 failed.");
  EXPECT_TRUE(call.actions.empty());
  // In the notification protocol, -1 leaves the time on screen to the server.
  EXPECT_EQ(call.expire_timeout, -1);
  const std::map<std::string, std::string> hints{{"desktop-entry", "com.quenlo"},
                                                 {"x-quenlo-thread", "quenlo.processing-complete"}};
  EXPECT_EQ(call.hints, hints);
}

// The bus works but the name has no owner. Asking for the server then succeeds with nullopt, while
// posting is an error.
TEST(Notifier, NobodyOwningTheNameIsNoServerAndNotifyFails) {
  QUENLO_IN_PRIVATE_SESSION(SessionBus::none);
  auto name = kQuick.server_name_blocking();
  ASSERT_TRUE(name) << name.error().render();
  EXPECT_EQ(*name, std::nullopt);
  auto posted = kQuick.notify_blocking(sample());
  ASSERT_FALSE(posted);
  EXPECT_FALSE(posted.error().message().empty());
}

// Even an unreachable bus counts as no server when the name is asked for; only posting reports it
// as an error.
TEST(Notifier, NoSessionBusIsNoServer) {
  QUENLO_IN_PRIVATE_SESSION(SessionBus::none);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenlo-bus", 1);
  auto name = kQuick.server_name_blocking();
  ASSERT_TRUE(name) << name.error().render();
  EXPECT_EQ(*name, std::nullopt);
  auto posted = kQuick.notify_blocking(sample());
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message(), "no session bus");
}

// The server owns the name but does not reply, so unlike the two cases above the name query fails
// too. Each call gives up after the 300 ms of kQuick.
TEST(Notifier, ASilentServerIsAnErrorOnceTheTimeLimitPasses) {
  QUENLO_IN_PRIVATE_SESSION(SessionBus::none);
  FakeNotifications server(true);
  ASSERT_TRUE(server.ready()) << server.error();
  auto name = kQuick.server_name_blocking();
  ASSERT_FALSE(name);
  EXPECT_FALSE(name.error().message().empty());
  auto posted = kQuick.notify_blocking(sample());
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message(), name.error().message());
  // The client stops waiting on its own, so the server may lag behind and is waited for. It
  // receives two requests, the name query and Notify, but calls() holds only the Notify.
  EXPECT_TRUE(server.wait_received(2));
  EXPECT_EQ(server.calls().size(), 1u);
}

TEST(Notifier, TextsThatMayNotBeSentAreRefusedBeforeAnyCall) {
  QUENLO_IN_PRIVATE_SESSION(SessionBus::none);
  FakeNotifications server;
  ASSERT_TRUE(server.ready()) << server.error();
  struct Case {
    const char* name;
    Notification notification;
    std::string message;
  };
  // Each case starts from a valid sample and then has one field spoiled through back(), so the
  // expected message can come from that field alone.
  std::vector<Case> cases;
  cases.push_back({"invalid UTF-8 summary", sample(), "notification summary is not UTF-8"});
  // The byte 0xff occurs nowhere in valid UTF-8; 0xc3 in the next case opens a two-byte character
  // that is never completed.
  cases.back().notification.summary = "bad \xff";
  cases.push_back({"invalid UTF-8 hint", sample(), "notification hint is not UTF-8"});
  cases.back().notification.hints.emplace_back("x-bad", "\xc3");
  cases.push_back({"oversized body", sample(), "notification body too long"});
  // One byte over the limit, the smallest size that must be refused.
  cases.back().notification.body.assign(Notifier::kMaxTextBytes + 1, 'a');
  for (const auto& c : cases) {
    auto posted = kQuick.notify_blocking(c.notification);
    ASSERT_FALSE(posted) << c.name;
    EXPECT_EQ(posted.error().message(), c.message) << c.name;
  }
  // Zero requests of any kind shows that the refusal comes before the bus is used, not from the
  // server.
  EXPECT_EQ(server.received(), 0u);
}

}  // namespace
}  // namespace quenlo::platform
