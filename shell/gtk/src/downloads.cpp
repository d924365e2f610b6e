// Downloads: where each goes, asked of the window's hook, and how it ended.

#include "facilities.hpp"
#include "view.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

// Follows a WebKit download from start to end and puts it to the hook of the window it came from.
// on_download_started attaches the record, on_decide_destination asks the hook for permission and
// a path, on_download_failed notes the error, and on_download_finished reports the outcome from
// that record. WebKit emits "finished" after "failed" too, so the last step serves both results.
// The download object owns the record, which holds the view weakly, so a view may go while its
// download runs.
struct DownloadState {
  std::weak_ptr<PageView> view;
  std::uint64_t id = 0;
  std::string url;
  fs::path destination;
  bool failed = false;
  bool cancelled = false;
  std::string error;
};

DownloadState* state_of(WebKitDownload* d) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "veltro-download"));
}

gboolean on_decide_destination(WebKitDownload* d, gchar* suggested, gpointer) {
  auto* st = state_of(d);
  auto view = st ? st->view.lock() : nullptr;
  auto win = view ? view->window.lock() : nullptr;
  auto core = view ? view->core() : nullptr;
  // With no live view, window or core, or no hook to ask, nobody can approve the file, so the
  // download is cancelled. TRUE tells WebKit that the question has been answered.
  if (!st || !win || !core || !win->desc.on_download) {
    webkit_download_cancel(d);
    return TRUE;
  }
  fs::path dir;
  if (auto downloads = user_downloads_dir()) dir = *downloads;
  DownloadEvent event{DownloadEvent::Kind::requested,
                      st->url,
                      dir / (suggested ? suggested : ""),
                      std::nullopt,
                      false,
                      st->id};
  auto hook = win->desc.on_download;
  if (!hook(view, event)) {
    st->cancelled = true;
    webkit_download_cancel(d);
    return TRUE;
  }
  st->destination = event.destination;
  // With overwriting off, a file already at the destination makes the download fail instead of
  // being replaced.
  webkit_download_set_allow_overwrite(d, FALSE);
  webkit_download_set_destination(d, event.destination.c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  st->failed = true;
  if (error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    st->cancelled = true;
  }
  st->error = error && error->message ? error->message : "unknown error";
}

void on_download_finished(WebKitDownload*, gpointer data) {
  auto* st = static_cast<DownloadState*>(data);
  auto view = st->view.lock();
  auto core = view ? view->core() : nullptr;
  // A cancelled download arrives here with failed set as well; testing cancelled keeps refusals
  // and user cancels out of the diagnostics.
  if (core && st->failed && !st->cancelled) {
    core->diagnostic("[shell] download of " + st->url + " failed: " + st->error);
  }
  auto win = view ? view->window.lock() : nullptr;
  if (!win || !win->desc.on_download) return;
  DownloadEvent event{DownloadEvent::Kind::finished, st->url, {}, std::nullopt, !st->failed, st->id};
  if (!st->failed && !st->destination.empty()) event.path = st->destination;
  auto hook = win->desc.on_download;
  hook(view, event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* d, gpointer data) {
  auto* core = static_cast<Core*>(data);
  auto view = core->view_of(webkit_download_get_web_view(d));
  auto* st = new DownloadState;
  st->view = view;
  // UI thread only.
  static std::uint64_t downloads = 0;
  st->id = ++downloads;
  WebKitURIRequest* request = webkit_download_get_request(d);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  st->url = uri ? uri : "";
  // From here the download owns st and deletes it when finalised, so the raw pointer given to the
  // signals below is valid whenever they fire.
  g_object_set_data_full(G_OBJECT(d), "veltro-download", st,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(d, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(d, "failed", G_CALLBACK(on_download_failed), st);
  g_signal_connect(d, "finished", G_CALLBACK(on_download_finished), st);
}

}  // namespace

void connect_downloads(Core& core, WebKitWebContext* context) {
  core.context_signals.connect(context, "download-started", G_CALLBACK(on_download_started), &core);
}

}  // namespace shell::gtk
