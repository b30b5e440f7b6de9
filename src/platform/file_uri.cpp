#include "platform/file_uri.hpp"

#include <glib.h>

#include <cstring>

namespace quenlo::platform {

bool is_file_uri(std::string_view text) { return text.size() >= 5 && g_ascii_strncasecmp(text.data(), "file:", 5) == 0; }

Result<std::string> file_uri_path(std::string_view uri) {
  const std::string text(uri);
  if (text.size() != std::strlen(text.c_str())) return fail("file-uri-invalid");
  GError* error = nullptr;
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(text.c_str(), &host, &error);
  std::string why = error ? error->message : "";
  if (error) g_error_free(error);
  // Only this machine's files are ours to open.
  const bool local = host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0;
  g_free(host);
  if (!path || !local) {
    g_free(path);
    return fail(Error::msg(why.empty() ? "the URL names another host" : why).context("file-uri-invalid"));
  }
  std::string out(path);
  g_free(path);
  // GLib refuses a decoded NUL; the path it gives is absolute.
  if (out.empty() || out.front() != '/') return fail("file-uri-invalid");
  return out;
}

}  // namespace quenlo::platform
