# The WebView2 SDK's headers and loader, one pinned version restored from
# NuGet by scripts/install-deps (never committed), found by FindWebView2.cmake.
# VT_WEBVIEW2=OFF builds the Windows program without a web view: its every
# web view operation then says why, and the web view tests are left out.
option(VT_WEBVIEW2 "Build the Windows web view on the WebView2 SDK" ON)
file(READ ${CMAKE_CURRENT_LIST_DIR}/webview2-sdk-version.txt VT_WEBVIEW2_VERSION)
string(STRIP "${VT_WEBVIEW2_VERSION}" VT_WEBVIEW2_VERSION)

set(VT_HAVE_WEBVIEW2 OFF)
if(VT_WEBVIEW2)
  list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
  find_package(WebView2 ${VT_WEBVIEW2_VERSION} EXACT QUIET)
  if(NOT WebView2_FOUND)
    message(FATAL_ERROR "No WebView2 SDK ${VT_WEBVIEW2_VERSION}: run scripts/install-deps, which restores it "
                        "from NuGet (or set WebView2_ROOT; -DVT_WEBVIEW2=OFF builds without the web view)")
  endif()
  set(VT_HAVE_WEBVIEW2 ON)
  add_library(webview2_sdk INTERFACE)
  # WebView2.h asks for EventToken.h, which mingw-w64 spells in lower case.
  target_include_directories(webview2_sdk SYSTEM INTERFACE ${CMAKE_CURRENT_LIST_DIR}/webview2-shim)
  target_link_libraries(webview2_sdk INTERFACE WebView2::WebView2)
  # The loader the installers ship beside the program.
  set(VT_WEBVIEW2_LOADER ${WebView2_LOADER})
  message(STATUS "WebView2 SDK ${WebView2_VERSION}: the web view host is built")
else()
  message(STATUS "VT_WEBVIEW2=OFF: the Windows program has no web view and its web view tests are left out")
endif()
