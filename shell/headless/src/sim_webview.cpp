// A simulated web view: navigation with its page loads, pop-ups, downloads and
// the page operations the program calls.

#include <algorithm>
#include <stdexcept>

#include "shared.hpp"

namespace shell::headless {

// The link to the window isn't made here. Until window_ is set, run_navigation refuses every
// address.
SimWebView::SimWebView(std::weak_ptr<Desktop::Shared> shared, std::string label)
    : shared_(std::move(shared)), label_(std::move(label)) {}

std::string SimWebView::current_url() {
  std::lock_guard lock(mu_);
  return url_;
}
std::vector<std::string> SimWebView::history() {
  std::lock_guard lock(mu_);
  return history_;
}
std::vector<std::string> SimWebView::cancelled() {
  std::lock_guard lock(mu_);
  return cancelled_;
}
std::vector<std::string> SimWebView::evaluated_scripts() {
  std::lock_guard lock(mu_);
  return evaluated_;
}
std::vector<std::string> SimWebView::popups() {
  std::lock_guard lock(mu_);
  return popups_;
}
std::optional<Rgba> SimWebView::background() {
  std::lock_guard lock(mu_);
  return background_;
}

bool SimWebView::run_navigation(const std::string& url) {
  auto sh = shared_.lock();
  auto window = window_.lock();
  if (!sh || !window) return false;
  WindowDesc desc = window->state().desc;
  if (desc.on_navigation) {
    auto parsed = Url::parse(url);
    if (parsed && !desc.on_navigation(*parsed)) {
      std::lock_guard lock(mu_);
      cancelled_.push_back(url);
      return false;
    }
  }
  std::uint64_t serial;
  {
    std::lock_guard lock(mu_);
    url_ = url;
    history_.push_back(url);
    serial = ++load_serial_;
  }
  auto self = std::static_pointer_cast<SimWebView>(window->webview());
  sh->dispatch_page_load(self, desc, PageLoadEvent{url, PageLoadPhase::started});
  best_effort(sh->post([sh, self, window, url, serial] {
    {
      std::lock_guard lock(self->mu_);
      if (self->load_serial_ != serial) return;  // a newer navigation replaced this one
    }
    WindowDesc d = window->state().desc;
    sh->dispatch_page_load(self, d, PageLoadEvent{url, PageLoadPhase::finished});
  }));
  return true;
}

bool SimWebView::navigate_as_page(const std::string& url) {
  auto sh = shared_.lock();
  if (!sh) throw std::runtime_error("navigate_as_page: the app is gone");
  bool allowed = ui_call(*sh, "navigate_as_page", [this, url] { return run_navigation(url); });
  // Let the finished event that the navigation queued go through too.
  ui_call(*sh, "navigate_as_page", [] {});
  return allowed;
}

void SimWebView::open_popup(const std::string& url, bool user_gesture, bool from_top_level) {
  auto sh = shared_.lock();
  if (!sh) throw std::runtime_error("open_popup: the app is gone");
  ui_call(*sh, "open_popup", [this, url, user_gesture, from_top_level] {
    {
      std::lock_guard lock(mu_);
      popups_.push_back(url);
    }
    auto window = window_.lock();
    if (window) {
      auto hook = window->state().desc.on_new_window;
      if (hook) hook(NewWindowRequest{url, user_gesture, from_top_level});
    }
  });
}

std::optional<std::filesystem::path> SimWebView::start_download(const std::string& url,
                                                                const std::filesystem::path& proposed) {
  auto sh = shared_.lock();
  if (!sh) throw std::runtime_error("start_download: the app is gone");
  return ui_call(*sh, "start_download", [this, url, proposed] {
    auto window = window_.lock();
    DownloadEvent event{DownloadEvent::Kind::requested, url, proposed, std::nullopt, false};
    {
      std::lock_guard lock(mu_);
      // Even a download that the hook then refuses uses up an id, so the ids of running downloads
      // can have gaps. The lock ends here so that the hook can call back into the view.
      event.id = ++download_ids_;
    }
    // Without a window or a hook the download is allowed.
    bool allow = true;
    if (window) {
      auto hook = window->state().desc.on_download;
      if (hook) allow = hook(std::static_pointer_cast<SimWebView>(window->webview()), event);
    }
    if (!allow) return std::optional<std::filesystem::path>();
    std::lock_guard lock(mu_);
    // Stores the event's destination as it stands after the hook, not the proposed path.
    // finish_download_at looks for this same path.
    downloads_.push_back({event.id, url, event.destination});
    return std::optional<std::filesystem::path>(event.destination);
  });
}

void SimWebView::finish_download(const std::string& url, std::optional<std::filesystem::path> path,
                                 bool success_flag) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Tries address and path first, then the address alone. With one address running to a.txt and
    // then b.txt, the path b.txt ends the second download, while no path matches neither and so
    // ends the first.
    auto it = std::find_if(downloads_.begin(), downloads_.end(),
                           [&](const RunningDownload& d) { return d.url == url && d.destination == path; });
    if (it == downloads_.end()) {
      it = std::find_if(downloads_.begin(), downloads_.end(),
                        [&](const RunningDownload& d) { return d.url == url; });
    }
    if (it != downloads_.end()) {
      id = it->id;
      downloads_.erase(it);
    } else {
      // A download that was never started here is still reported as finished, under a new id.
      id = ++download_ids_;
    }
  }
  // Called after the lock is released, because it runs the program's hook on the UI thread, and
  // that hook may need the same lock.
  end_download(id, url, std::move(path), success_flag);
}

// Finds the download by where it was to be saved, which tells apart two from one address. The
// reported path is passed on as given and may differ or be missing.
void SimWebView::finish_download_at(const std::filesystem::path& destination,
                                    std::optional<std::filesystem::path> reported, bool success_flag) {
  RunningDownload found;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(downloads_.begin(), downloads_.end(),
                           [&](const RunningDownload& d) { return d.destination == destination; });
    if (it == downloads_.end()) {
      throw std::runtime_error("finish_download_at: no running download to " + destination.string());
    }
    // Copied first, since erasing invalidates the iterator.
    found = *it;
    downloads_.erase(it);
  }
  end_download(found.id, found.url, std::move(reported), success_flag);
}

void SimWebView::end_download(std::uint64_t id, const std::string& url,
                              std::optional<std::filesystem::path> path, bool success_flag) {
  auto sh = shared_.lock();
  if (!sh) throw std::runtime_error("finish_download: the app is gone");
  ui_call(*sh, "finish_download", [this, id, url, path, success_flag] {
    auto window = window_.lock();
    // The destination is left empty in a finished event; the saved path travels in its own field.
    // The hook's return value is ignored this time.
    DownloadEvent event{DownloadEvent::Kind::finished, url, {}, path, success_flag};
    event.id = id;
    if (window) {
      auto hook = window->state().desc.on_download;
      if (hook) hook(std::static_pointer_cast<SimWebView>(window->webview()), event);
    }
  });
}

// Success means that the navigation was queued. If the hook refuses it later, that shows in
// cancelled(), not in this result.
Result<void> SimWebView::navigate(const Url& url) {
  auto sh = shared_.lock();
  if (!sh) return gone();
  auto window = window_.lock();
  if (!window || window->state().destroyed) return Error{"the window has been destroyed"};
  std::weak_ptr<SimWebView> weak = std::static_pointer_cast<SimWebView>(window->webview());
  std::string text = url.str();
  return sh->post([weak, text] {
    if (auto self = weak.lock()) self->run_navigation(text);
  });
}

Result<void> SimWebView::eval(const std::string& script) {
  auto window = window_.lock();
  if (!window || window->state().destroyed) return Error{"the window has been destroyed"};
  std::lock_guard lock(mu_);
  // The script is recorded for the test to inspect and isn't run.
  evaluated_.push_back(script);
  return success();
}

// Doesn't look at the window, so it still answers after the window has been destroyed.
Result<std::string> SimWebView::url() {
  std::lock_guard lock(mu_);
  return url_;
}

Result<void> SimWebView::set_background_color(Rgba color) {
  std::lock_guard lock(mu_);
  background_ = color;
  return success();
}

}  // namespace shell::headless
