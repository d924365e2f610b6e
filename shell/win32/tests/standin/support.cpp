// The engine's log, its record of the host's faults, the live objects and the
// UI threads' job queues.

#include <fstream>
#include <map>

#include "com.hpp"
#include "state.hpp"

namespace standin {

State& state() {
  static State* s = new State();  // lives as long as the process: objects outlive tests
  return *s;
}

void log(const std::string& line) {
  auto& s = state();
  // The lock covers both the list and the file, so the two have the same order. It is not
  // recursive: a caller that already holds state().mu must not call log(). Opening the file for
  // each line means the line is flushed on close, where another process can read it.
  std::lock_guard lock(s.mu);
  s.log.push_back(line);
  if (!s.log_file.empty()) {
    std::ofstream out(std::filesystem::path(widen(s.log_file)), std::ios::app | std::ios::binary);
    out << line << '\n';
  }
}

void problem(const std::string& what) {
  // Logged before the lock is taken, since log() takes the same mutex.
  log("problem " + what);
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.problems.push_back(what);
}

namespace {
thread_local int t_callbacks = 0;
}

InCallback::InCallback() {
  ++t_callbacks;
}
InCallback::~InCallback() {
  --t_callbacks;
}
bool InCallback::now() {
  return t_callbacks > 0;
}

bool armed(const char* fault) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const std::string words = " " + s.fault + " ";
  return words.find(" " + std::string(fault) + " ") != std::string::npos;
}

HRESULT not_implemented(const char* what) {
  log(std::string("not-implemented ") + what);
  return E_NOTIMPL;
}

void track(const void* object, const char* kind, bool alive) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (alive)
    s.live[object] = kind;
  else
    s.live.erase(object);
}

std::string narrow(const wchar_t* text) {
  if (!text || !*text) return {};
  // With a length of -1 the count includes the terminating NUL, which the resize below takes off
  // again: "é" gives n = 3 and a two-byte result.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

HRESULT out_string(const std::wstring& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  // Room for the terminator too: L"abc" takes 8 bytes. The caller owns the block and frees it with
  // CoTaskMemFree.
  size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

namespace {

constexpr UINT kWake = WM_APP + 0x57;
constexpr const wchar_t* kQueueClass = L"VtStandInQueue";

HINSTANCE this_module() {
  HMODULE module = nullptr;
  // Looks the module up by an address inside it, which finds this DLL and not the test's
  // executable. The reference count is left alone, so there is nothing to release.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&this_module), &module);
  return module;
}

LRESULT CALLBACK queue_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kWake) {
    if (auto* ui = reinterpret_cast<Ui*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) ui->run_pending();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

HINSTANCE module_instance() {
  return this_module();
}

void register_window_class(const wchar_t* name, WNDPROC proc, HCURSOR cursor) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  if (GetClassInfoExW(this_module(), name, &wc)) return;
  wc = WNDCLASSEXW{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = this_module();
  wc.hCursor = cursor;
  wc.lpszClassName = name;
  RegisterClassExW(&wc);
}

std::shared_ptr<Ui> Ui::for_this_thread() {
  auto& s = state();
  DWORD tid = GetCurrentThreadId();
  {
    std::lock_guard lock(s.mu);
    for (auto& ui : s.uis) {
      if (ui->thread_id_ == tid && WaitForSingleObject(ui->thread_, 0) == WAIT_TIMEOUT) return ui;
    }
  }
  register_window_class(kQueueClass, queue_proc);
  std::shared_ptr<Ui> ui(new Ui());
  ui->thread_id_ = tid;
  ui->thread_ = OpenThread(SYNCHRONIZE, FALSE, tid);
  ui->window_ =
      CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, this_module(), nullptr);
  SetWindowLongPtrW(ui->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(ui.get()));
  std::lock_guard lock(s.mu);
  s.uis.push_back(ui);
  return ui;
}

Ui::~Ui() {
  if (thread_) CloseHandle(thread_);
}

bool Ui::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // Only the job that makes the queue non-empty posts a wake-up; later ones ride along with it. If
  // posting fails, the job is taken back out, so the next post() tries again.
  if (jobs_.size() == 1 && !PostMessageW(window_, kWake, 0, 0)) {
    jobs_.pop_back();
    return false;
  }
  return true;
}

void Ui::run_pending() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(mu_);
    // Jobs run outside the lock, so a job may call post() itself; it then finds an empty queue and
    // posts a new wake-up.
    now.swap(jobs_);
  }
  for (auto& job : now) job();
}

bool Ui::drop_if_ended() {
  if (WaitForSingleObject(thread_, 0) != WAIT_OBJECT_0) return false;
  // Declared before the lock so that it is destroyed after the unlock: whatever the dropped jobs
  // captured is released without mu_ held.
  std::vector<std::function<void()>> gone;
  std::lock_guard lock(mu_);
  gone.swap(jobs_);
  return true;
}

}  // namespace standin
