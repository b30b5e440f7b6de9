/*
 * Recovers the text of gzip-compressed posts from the raw requests a scripted server recorded, and
 * waits for a given text to show up in them. Each poll decodes the server's whole record again, so
 * counts cover everything received since it started.
 */
#pragma once
// What the program posted to a loopback analytics server: each request's
// body, unzipped.
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "service/http/support/servers.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {

inline std::string gunzip(std::string_view bytes) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib accept only the gzip format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  inflateEnd(&zs);
  // Input that is cut short or corrupt ends the loop without Z_STREAM_END and yields an empty
  // string, not the part decoded so far.
  return rc == Z_STREAM_END ? out : std::string();
}

inline std::vector<std::string> bodies(const test_support::ScriptedServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.requests()) {
    auto at = request.find("\r\n\r\n");
    // The body starts after the four bytes of the blank line; a request without one is skipped.
    if (at != std::string::npos) out.push_back(gunzip(std::string_view(request).substr(at + 4)));
  }
  return out;
}

// Waits (with a time limit) until `count` bodies hold `needle`.
inline bool wait_for_body(const test_support::ScriptedServer& server, std::string_view needle, std::size_t count = 1) {
  return test_support::eventually(
      [&] {
        std::size_t found = 0;
        for (const auto& body : bodies(server))
          if (body.find(needle) != std::string::npos) ++found;
        return found >= count;
      },
      test_support::default_timeout);
}

}  // namespace quenlo::e2e
