# Finds the WebView2 SDK (Microsoft.Web.WebView2 from NuGet): its headers and
# the x64 loader the installers ship.
#
# Looks in WebView2_ROOT (the package's build/native folder) when it is set,
# else for the version asked for where scripts/install-deps restores it
# (build/webview2-sdk) and in NuGet's packages folders.
#
# Defines WebView2_FOUND, WebView2_VERSION, WebView2_INCLUDE_DIR,
# WebView2_LOADER and the imported target WebView2::WebView2.

# An SDK named by WebView2_ROOT is the only one looked at.
if(NOT WebView2_ROOT AND DEFINED ENV{WebView2_ROOT})
  set(WebView2_ROOT $ENV{WebView2_ROOT})
endif()
if(WebView2_ROOT)
  set(_webview2_places ${WebView2_ROOT})
else()
  set(_webview2_places)
  foreach(_webview2_packages ${PROJECT_SOURCE_DIR}/build/webview2-sdk/packages $ENV{NUGET_PACKAGES}
                             $ENV{HOME}/.nuget/packages)
    list(APPEND _webview2_places
         ${_webview2_packages}/microsoft.web.webview2/${WebView2_FIND_VERSION}/build/native)
  endforeach()
endif()

# The SDK is no library of the target system: never looked for under the
# cross-compiler's root.
find_path(WebView2_INCLUDE_DIR WebView2.h PATHS ${_webview2_places} PATH_SUFFIXES include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(WebView2_INCLUDE_DIR)
  get_filename_component(_webview2_native ${WebView2_INCLUDE_DIR} DIRECTORY)
  find_file(WebView2_LOADER WebView2Loader.dll PATHS ${_webview2_native}/x64 NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  # The package's folder is named after its version: .../<version>/build/native.
  get_filename_component(_webview2_package ${_webview2_native}/../.. ABSOLUTE)
  get_filename_component(WebView2_VERSION ${_webview2_package} NAME)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(WebView2 REQUIRED_VARS WebView2_INCLUDE_DIR WebView2_LOADER
                                  VERSION_VAR WebView2_VERSION)

if(WebView2_FOUND AND NOT TARGET WebView2::WebView2)
  add_library(WebView2::WebView2 INTERFACE IMPORTED)
  # A system include: the header's MSVC pragmas are not ours to warn about.
  # Its IIDs are defined in the header (selectany): nothing more to link.
  target_include_directories(WebView2::WebView2 SYSTEM INTERFACE ${WebView2_INCLUDE_DIR})
endif()
mark_as_advanced(WebView2_INCLUDE_DIR WebView2_LOADER)
unset(_webview2_places)
unset(_webview2_packages)
unset(_webview2_native)
unset(_webview2_package)
