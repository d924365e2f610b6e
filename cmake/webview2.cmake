# The WebView2 SDK's headers and loader, restored from NuGet by
# scripts/install-deps into build/webview2-sdk (never committed). Without them
# the Windows program is built with no web view and its tests say why.
file(READ ${CMAKE_CURRENT_LIST_DIR}/webview2-sdk-version.txt VT_WEBVIEW2_VERSION)
string(STRIP "${VT_WEBVIEW2_VERSION}" VT_WEBVIEW2_VERSION)
set(VT_WEBVIEW2_SDK
    ${PROJECT_SOURCE_DIR}/build/webview2-sdk/packages/microsoft.web.webview2/${VT_WEBVIEW2_VERSION}/build/native
    CACHE PATH "build/native folder of the Microsoft.Web.WebView2 package")

if(EXISTS ${VT_WEBVIEW2_SDK}/include/WebView2.h)
  set(VT_HAVE_WEBVIEW2 ON)
  add_library(webview2_sdk INTERFACE)
  # A system include: the header's MSVC pragmas are not ours to warn about.
  # Its IIDs are defined in the header (selectany), so nothing more is needed
  # to link.
  target_include_directories(webview2_sdk SYSTEM INTERFACE ${VT_WEBVIEW2_SDK}/include
                             ${CMAKE_CURRENT_LIST_DIR}/webview2-shim)
  # The loader the installers ship beside the program.
  set(VT_WEBVIEW2_LOADER ${VT_WEBVIEW2_SDK}/x64/WebView2Loader.dll)
  message(STATUS "WebView2 SDK ${VT_WEBVIEW2_VERSION}: the web view host is built")
else()
  set(VT_HAVE_WEBVIEW2 OFF)
  message(STATUS "WebView2 SDK ${VT_WEBVIEW2_VERSION} not restored (scripts/install-deps does it with dotnet): "
                 "the Windows program has no web view and its web view tests are skipped")
endif()
