// Serves the fixture table through the shell's page scheme, with the page
// policy as a header, in a real WebKitGTK view, and prints the one report
// that the fixture's probe script sends by a script message. Run by
// webkit_policy_test on an X server of its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "lib/generated_context.hpp"
#include "shell/context/asset_tables.hpp"
#include "shell/context/scheme.hpp"
#include "shell/gtk/pages.hpp"

namespace {

using quenlo::shell::context::ApplicationContext;

// Starts as failure, and only reported() sets it to 0, so a run that ends through give_up() exits
// with 1.
int g_status = 1;

// `data` is the bare pointer that main() registered. main() keeps the owning unique_ptr until
// after the loop, so the context outlives every request.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const ApplicationContext*>(data);
  quenlo::shell::gtk::finish_scheme_request(
      request, quenlo::shell::context::serve_page_scheme(context, webkit_uri_scheme_request_get_uri(request)));
}

void reported(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  // Into a pipe stdout is fully buffered. Without the flush the line would wait there until the
  // process exits, while the test already returns at the first newline.
  std::fflush(stdout);
  g_free(text);
  g_status = 0;
  gtk_main_quit();
}

gboolean give_up(gpointer) {
  std::fprintf(stderr, "webkit_policy_page: no report from the page\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const auto context = std::make_unique<const ApplicationContext>(
      quenlo::lib::generated_context::build_application_context(quenlo::test::fixture_assets()));

  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  // The C callback takes a mutable gpointer, hence the const_cast; serve() casts back to const and
  // only reads.
  webkit_web_context_register_uri_scheme(web, "quenlo-app", serve, const_cast<ApplicationContext*>(context.get()),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quenlo-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quenlo-app");

  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive unheard. The
  // signal's detail must equal the name registered on the next line.
  g_signal_connect(scripts, "script-message-received::report", G_CALLBACK(reported), nullptr);
  webkit_user_content_manager_register_script_message_handler(scripts, "report");

  // Both properties can only be set at construction, so the view is built with g_object_new.
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", scripts, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quenlo-app://localhost/");
  // Shorter than the 120000 ms the test polls for, so a silent page ends here, with its message on
  // stderr, before the test gives up.
  g_timeout_add_seconds(90, give_up, nullptr);
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(scripts);
  g_object_unref(web);
  return g_status;
}
