// Prints the API document or page for a port, as the server answers them,
// for the reference checks in openapi_reference.sh.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/webserver/openapi.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: openapi_dump document|page PORT\n", stderr);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10));
  namespace openapi = quenlo::features::webserver::openapi;
  const std::string out = std::string_view(argv[1]) == "page" ? openapi::api_docs_page(port) : openapi::document(port, "");
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
