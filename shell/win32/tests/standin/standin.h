#pragma once

// The test's side of the stand-in engine (WebView2Loader.dll built from this
// folder): what the page does, what goes wrong, and what the host asked for.
// Every function may be called from any thread; what reaches the web view is
// handed to the UI thread that created its environment, as the real engine
// raises its events there. Strings are UTF-8. Functions that return text copy
// it into `buffer` (NUL-terminated, cut to `size`) and return the full length.
//
// The same log can go to a file for another process: VT_STANDIN_LOG names it.
// VT_STANDIN_PAGE_COOKIES ("a=1; b=2") are set by every page that finishes
// loading over https, and VT_STANDIN_FAULT arms a fault (as standin_fault).

#include <stddef.h>

#ifdef STANDIN_BUILD
#define STANDIN_API __declspec(dllexport)
#else
#define STANDIN_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Forgets the log, the cookies, the served bodies and any armed fault.
STANDIN_API void standin_reset(void);

// Arms faults for what comes next, their names separated by spaces:
// "runtime-missing" (the version query and environment creation fail with
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), "environment-abort" and
// "controller-abort" (the completion handler gets E_ABORT),
// "cookie-getters-fail" (a listed cookie's value, domain and path getters
// fail and leave their out parameter as it was), "cookies-hang" and
// "clear-hang" (GetCookies and ClearBrowsingData accept the call and never
// complete it, as the engine has been seen to), "no-settings9" (the settings
// have no ICoreWebView2Settings9, as before runtime 1.0.2420). NULL or ""
// disarms.
// Returns 0, or -1 for an unknown name.
STANDIN_API int standin_fault(const char* name);

// The page in the newest live web view. Each returns 0 once queued, -1 when
// there is no web view.
STANDIN_API int standin_page_navigate(const char* url);
STANDIN_API int standin_frame_navigate(const char* url);
STANDIN_API int standin_page_popup(const char* url, int user_gesture);
// A pop-up that one of the page's frames asks for.
STANDIN_API int standin_frame_popup(const char* url, int user_gesture);
STANDIN_API int standin_page_set_cookie(const char* name, const char* value);
// What every page's document holds from now on: CSS selectors, separated by
// spaces, that a script's !!document.querySelector("…") finds ("true"; any
// other selector "false"). Other scripts answer null.
STANDIN_API void standin_page_elements(const char* selectors);
// A key (a virtual-key code, with Alt held or not) pressed while the page has
// the focus: the host's AcceleratorKeyPressed handlers see it first.
STANDIN_API int standin_page_key(unsigned key, int alt);
// The page's drag regions (CSS app-region: drag) from now on, each four
// numbers "x y width height" in the view's pixels, one after another. Only
// with the non-client region support set when the page was loaded, the
// engine's window answers hit-tests there as the caption and moves,
// maximises and restores the window; everywhere else it is client area.
STANDIN_API void standin_page_drag_regions(const char* rects);
// A download of `url` with the body served for it, written to the path the
// host chose. `how`: 0 completes; 1 fails for good; 2 is interrupted by the
// network, resumable, and completes once the host resumes it; 3 is
// interrupted in a way the engine resumes itself, then completes; 4 is
// interrupted, resumable, on every attempt.
STANDIN_API int standin_page_download(const char* url, int how);
// 0: the render process exited; 1: it does not respond, reported once (the
// engine reports it every few seconds until the page answers: the test
// repeats it) and the page's scripts complete only once it answers; 2: the
// browser process exited; 3: a frame's render process exited, leaving the
// engine's error page in the frame.
STANDIN_API int standin_process_failed(int kind);
// The page that did not respond answers again.
STANDIN_API int standin_page_answers(void);

// What the address serves: a download's bytes and its suggested file name.
STANDIN_API void standin_serve(const char* url, const char* name, const char* body, size_t length);
// Pages of `host` fail to load with the engine's COREWEBVIEW2_WEB_ERROR_STATUS
// `status` (no answer from a server); 0 makes the host reachable again.
// VT_STANDIN_UNREACHABLE names one host whose name cannot be resolved.
STANDIN_API void standin_unreachable(const char* host, int status);
// The body the host last gave as its answer to a request for `url`.
STANDIN_API size_t standin_answered(const char* url, char* buffer, size_t size);

// The log, one line each ("navigate https://…", "cookie-add a .x.test /", …).
STANDIN_API size_t standin_log(char* buffer, size_t size);
// The scripts added for new documents, in order, separated by a NUL.
STANDIN_API size_t standin_scripts(char* buffer, size_t size);
// Nonzero while the engine runs one of the host's handlers (an event's or a
// completion's) on the calling thread: the engine does not support modal UI
// or waiting there.
STANDIN_API int standin_in_callback(void);
// Faults of the host: objects still referenced, released once too often, or
// used after they were closed; calls off the UI thread. Empty when none.
// Jobs queued for a UI thread that has ended are dropped first.
STANDIN_API size_t standin_problems(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
