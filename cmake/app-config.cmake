# Reads the product's identity from the built-in configuration
# (src/app-config.json), so that the program, the package, the desktop entry
# and the release feed cannot disagree on it:
#
#   VT_PRODUCT_NAME   "Veltro Tessera"
#   VT_VERSION        the version as configured ("2.0.6", "2.0.7-beta.1")
#   VT_VERSION_CORE   its major.minor.patch, for project(VERSION)
#   VT_IDENTIFIER     the application id ("com.veltro.veltro-tessera")
#   VT_SHORT_NAME     program, package and icon name ("veltro-tessera")
#   VT_FEED_ENDPOINT  the first updater endpoint
#   VT_PUBLISHER      the company ("Veltro": the Windows installers and version resource)
#
# Included before project(), so it uses nothing that needs a language.
set(VT_APP_CONFIG ${CMAKE_CURRENT_LIST_DIR}/../src/app-config.json)
cmake_path(NORMAL_PATH VT_APP_CONFIG)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VT_APP_CONFIG})

file(READ ${VT_APP_CONFIG} vt_app_config_text)
string(JSON VT_PRODUCT_NAME GET "${vt_app_config_text}" productName)
string(JSON VT_VERSION GET "${vt_app_config_text}" version)
string(JSON VT_IDENTIFIER GET "${vt_app_config_text}" identifier)
string(JSON VT_SHORT_NAME GET "${vt_app_config_text}" shortName)
string(JSON VT_FEED_ENDPOINT GET "${vt_app_config_text}" updater endpoints 0)
unset(vt_app_config_text)
set(VT_PUBLISHER "Veltro")

if(NOT VT_VERSION MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)")
  message(FATAL_ERROR "${VT_APP_CONFIG}: version \"${VT_VERSION}\" is not a semantic version")
endif()
set(VT_VERSION_CORE ${CMAKE_MATCH_1})
