/*
 * Checks that error_response turns a status and a message into a response with one JSON member,
 * one header and no stream, whatever the status.
 */
#include "features/webserver/common.hpp"

#include <gtest/gtest.h>

namespace quenlo::features::webserver::common {
namespace {

TEST(ErrorResponse, OneCompactJsonShapeForEveryStatus) {
  const struct {
    const char* name;
    unsigned status;
    std::string message;
    // The expected text byte for byte. A byte that is not UTF-8 comes out as EF BF BD, the
    // replacement character, and an empty message still gives the member.
    std::string body;
  } cases[] = {
      {"unauthorized", 401, "Invalid bearer token", R"({"error":"Invalid bearer token"})"},
      {"server_error", 500, "Failed to verify bearer token", R"({"error":"Failed to verify bearer token"})"},
      {"escaped", 400, "a \"quoted\"\nline", R"({"error":"a \"quoted\"\nline"})"},
      {"invalid_utf8_replaced", 400, "bad \xff", "{\"error\":\"bad \xEF\xBF\xBD\"}"},
      {"empty", 403, "", R"({"error":""})"},
  };
  for (const auto& c : cases) {
    const auto r = error_response(c.status, c.message);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    ASSERT_EQ(r.headers.size(), 1u) << c.name;
    EXPECT_EQ(r.headers[0], (service::http_server::Header{"Content-Type", "application/json"})) << c.name;
    EXPECT_FALSE(r.stream) << c.name;
  }
}

}  // namespace
}  // namespace quenlo::features::webserver::common
