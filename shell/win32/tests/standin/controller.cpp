// The stand-in's controller: the engine's window inside the host's, its
// bounds, visibility, focus and background, and closing the web view.

#include "engine.hpp"

namespace standin {

namespace {

constexpr const wchar_t* kViewClass = L"VtStandInWebView";
constexpr const wchar_t* kViewProp = L"VtStandInView";

// The engine's window takes the pointer everywhere as the page's, but for
// the page's drag regions (app-region: drag) when its non-client region
// support is on: there it is the window's caption, which the engine moves,
// maximises and restores itself.
LRESULT CALLBACK view_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  HWND root = GetAncestor(hwnd, GA_ROOT);
  if (msg == WM_NCHITTEST) {
    POINT at{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
    ScreenToClient(hwnd, &at);
    auto* view = static_cast<CoreView*>(GetPropW(hwnd, kViewProp));
    return view && view->drags_at(at) ? HTCAPTION : HTCLIENT;
  }
  if (msg == WM_NCLBUTTONDOWN && wp == HTCAPTION) {
    POINT at{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
    if (DragDetect(hwnd, at)) SendMessageW(root, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lp);
    return 0;
  }
  if (msg == WM_NCLBUTTONDBLCLK && wp == HTCAPTION) {
    SendMessageW(root, WM_SYSCOMMAND, IsZoomed(root) ? SC_RESTORE : SC_MAXIMIZE, 0);
    return 0;
  }
  if (msg == WM_ERASEBKGND) {
    RECT r;
    GetClientRect(hwnd, &r);
    auto color = static_cast<COLORREF>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(reinterpret_cast<HDC>(wp), &r, brush);
    DeleteObject(brush);
    return 1;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The engine's window inside the host's: where the page is drawn and where the
// keyboard focus goes.
HWND make_view_window(HWND parent) {
  register_window_class(kViewClass, view_proc, LoadCursorW(nullptr, IDC_ARROW));
  HWND view = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent,
                              nullptr, module_instance(), nullptr);
  SetWindowLongPtrW(view, GWLP_USERDATA, static_cast<LONG_PTR>(RGB(255, 255, 255)));
  return view;
}

class Controller final
    : public Com<gen::NotImpl_ICoreWebView2Controller4, gen::in_chain_ICoreWebView2Controller4> {
 public:
  Controller(std::shared_ptr<Ui> ui, HWND parent, Ref<CoreView> view)
      : Com("ICoreWebView2Controller"), ui_(std::move(ui)), parent_(parent), view_(std::move(view)) {
    window_ = make_view_window(parent);
    SetPropW(window_, kViewProp, view_.get());
    view_->on_key = [this](UINT key, bool alt) { key_pressed(key, alt); };
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    if (auto hr = usable("get_IsVisible"); FAILED(hr)) return hr;
    return give(v, visible_);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    if (auto hr = usable("put_IsVisible"); FAILED(hr)) return hr;
    visible_ = v ? TRUE : FALSE;
    ShowWindow(window_, v ? SW_SHOWNA : SW_HIDE);
    log(std::string("visible ") + (v ? "1" : "0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* v) override {
    if (auto hr = usable("get_Bounds"); FAILED(hr)) return hr;
    return give(v, bounds_);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    if (auto hr = usable("put_Bounds"); FAILED(hr)) return hr;
    bounds_ = r;
    MoveWindow(window_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* v) override { return give(v, zoom_); }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double v) override {
    if (v <= 0) return E_INVALIDARG;
    zoom_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (auto hr = usable("MoveFocus"); FAILED(hr)) return hr;
    SetFocus(window_);
    log("focus " + std::to_string(static_cast<int>(reason)));
    return S_OK;
  }
  STANDIN_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler, move_focus_)
  STANDIN_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler, got_focus_)
  STANDIN_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler, lost_focus_)
  STANDIN_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler, accelerator_)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override { return give(v, parent_); }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND v) override {
    if (auto hr = usable("put_ParentWindow"); FAILED(hr)) return hr;
    parent_ = v;
    SetParent(window_, v);
    return S_OK;
  }
  // Where the engine opens its pop-ups (a <select>'s list, autofill): without
  // it they open where the window was.
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (auto hr = usable("NotifyParentWindowPositionChanged"); FAILED(hr)) return hr;
    log("parent-moved");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (!ui_->is_current()) {
      problem("ICoreWebView2Controller::Close called off the UI thread");
      return RPC_E_WRONG_THREAD;
    }
    if (closed_) return S_OK;
    shut();
    log("controller-closed");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    if (auto hr = usable("get_CoreWebView2"); FAILED(hr)) return hr;
    return view_.copy_to(v);
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* v) override {
    return give(v, background_);
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
    if (auto hr = usable("put_DefaultBackgroundColor"); FAILED(hr)) return hr;
    // The engine draws either opaque or fully transparent.
    if (c.A != 0 && c.A != 255) return E_INVALIDARG;
    background_ = c;
    SetWindowLongPtrW(window_, GWLP_USERDATA, static_cast<LONG_PTR>(RGB(c.R, c.G, c.B)));
    InvalidateRect(window_, nullptr, TRUE);
    log("background " + std::to_string(c.R) + " " + std::to_string(c.G) + " " + std::to_string(c.B) + " " +
        std::to_string(c.A));
    return S_OK;
  }

 private:
  // A key pressed while the page has the focus: the host may take it first;
  // otherwise it goes to the page (an Alt+Space too, which therefore opens
  // no window menu).
  void key_pressed(UINT key, bool alt) {
    if (closed_) return;
    auto args = Ref<KeyPressedArgs>::adopt(new KeyPressedArgs(key, alt));
    accelerator_.raise(static_cast<ICoreWebView2Controller*>(this),
                       static_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(args.get()));
    log(std::string(args->handled ? "key-to-host " : "key-to-page ") + (alt ? "alt+" : "") +
        std::to_string(key));
  }

  HRESULT usable(const char* what) {
    if (!ui_->is_current()) {
      problem(std::string("ICoreWebView2Controller::") + what + " called off the UI thread");
      return RPC_E_WRONG_THREAD;
    }
    if (closed_) {
      problem(std::string("ICoreWebView2Controller::") + what + " called after Close");
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    return S_OK;
  }
  void shut() {
    closed_ = true;
    if (view_) {
      view_->on_key = nullptr;
      view_->close();
    }
    if (IsWindow(window_)) {
      RemovePropW(window_, kViewProp);
      DestroyWindow(window_);
    }
    move_focus_.clear();
    got_focus_.clear();
    lost_focus_.clear();
    accelerator_.clear();
  }
  // The last reference closes the web view too.
  void drop() override {
    if (!closed_) shut();
    view_.reset();
  }

  std::shared_ptr<Ui> ui_;
  HWND parent_;
  HWND window_ = nullptr;
  Ref<CoreView> view_;
  bool closed_ = false;
  BOOL visible_ = TRUE;
  RECT bounds_{};
  double zoom_ = 1.0;
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  Handlers<ICoreWebView2MoveFocusRequestedEventHandler> move_focus_;
  Handlers<ICoreWebView2FocusChangedEventHandler> got_focus_;
  Handlers<ICoreWebView2FocusChangedEventHandler> lost_focus_;
  Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_;
};

}  // namespace

Ref<ICoreWebView2Controller> make_controller(std::shared_ptr<Ui> ui, HWND parent, Ref<CoreView> view) {
  return Ref<ICoreWebView2Controller>::adopt(new Controller(std::move(ui), parent, std::move(view)));
}

}  // namespace standin
