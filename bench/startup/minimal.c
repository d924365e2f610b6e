/* The engine's floor: a plain WebKitGTK 4.1 window with default settings
 * that loads one page. "never" after the URL turns hardware acceleration off,
 * as the program does: the floor tuned as the program tunes the engine, and
 * the other half of the rendering comparison. A cookies.txt after that
 * (Mozilla's text form) is the engine's cookie store: the floor signed in,
 * on the page a signed-in program shows. */
#include <webkit2/webkit2.h>

static void on_destroy(GtkWidget *window, gpointer data) {
  (void)window;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  if (argc > 3) {
    WebKitCookieManager *cookies = webkit_web_context_get_cookie_manager(webkit_web_context_get_default());
    webkit_cookie_manager_set_persistent_storage(cookies, argv[3], WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  }
  GtkWidget *view = webkit_web_view_new();
  if (argc > 2 && g_str_equal(argv[2], "never"))
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argc > 1 ? argv[1] : "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
