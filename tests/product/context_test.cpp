/*
 * Checks that the embedded configuration becomes the expected application context, and that a
 * damaged one is refused with a message naming the faulty member. Tests of the real values go
 * through build_app_context, and tests of altered text go through build_app_context_from. Most
 * altered texts are made by parsing the embedded JSON, changing it and writing it out again, so
 * those tests also depend on its layout. The tests share no state, and each looks at ok() before
 * it reads the value or relies on the error.
 */
#include "context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace veltro {
namespace {

using shell::json::Json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Pins the values a user or the system gets to see. A new release has to change the version here
// along with the configuration.
TEST(AppContext, CarriesTheProductValues) {
  auto context = build_app_context();
  ASSERT_TRUE(context.ok()) << context.error();

  EXPECT_EQ(context->product_name, "Veltro Tessera");
  EXPECT_EQ(context->version, "2.0.6");
  // Only the ending is fixed, so the leading part of the identifier can change without touching
  // this test.
  EXPECT_TRUE(context->identifier.ends_with(".veltro-tessera")) << context->identifier;
  EXPECT_EQ(context->short_name, "veltro-tessera");
  EXPECT_THAT(context->description, ::testing::HasSubstr("Veltro Tessera"));
  EXPECT_THAT(context->description, ::testing::HasSubstr("Windows"));
  // The description must stay on a single line.
  EXPECT_EQ(context->description.find('\n'), std::string::npos);

  // An ASSERT, because the next line indexes the list and must not run when it is empty.
  ASSERT_EQ(context->windows.size(), 1u);
  const auto& window = context->windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Veltro Tessera");
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 800);
  EXPECT_FALSE(window.create);

  ASSERT_EQ(context->assets.size(), 2u);
  EXPECT_EQ(context->assets.at("index.html"), packaged_file("index.html"));
  EXPECT_EQ(context->assets.at("offline.html"), packaged_file("offline.html"));

  // ElementsAre also checks the order. The broken cases below address icons by index, for example
  // icons[1] for the 128x128 file, so reordering the list affects them too.
  EXPECT_THAT(context->icon_files, ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"));
  // The window icon is one of the listed files, icons/128x128.png. The context keeps its PNG bytes
  // as packaged, beside the width and height.
  ASSERT_TRUE(context->default_window_icon.has_value());
  EXPECT_EQ(context->default_window_icon->width, 128u);
  EXPECT_EQ(context->default_window_icon->height, 128u);
  EXPECT_EQ(context->default_window_icon->png, packaged_file("icons/128x128.png"));
}

// Pins where updates come from and how strictly the connection is checked. The three flags that
// would loosen transport or certificate checks must be off.
TEST(AppContext, UpdaterSettings) {
  auto context = build_app_context();
  ASSERT_TRUE(context.ok()) << context.error();
  const auto& updater = context->updater;
  EXPECT_THAT(updater.endpoints,
              ElementsAre("https://github.com/veltro/veltro-tessera/releases/latest/download/latest.json"));
  // Only the length is checked here; the UpdateKey test in packaged_files_test.cpp takes the key
  // apart.
  EXPECT_EQ(updater.pubkey.size(), 152u);
  EXPECT_EQ(updater.windows_install_mode, "passive");
  EXPECT_TRUE(updater.installer_args.empty());
  EXPECT_FALSE(updater.dangerous_insecure_transport_protocol);
  EXPECT_FALSE(updater.dangerous_accept_invalid_certs);
  EXPECT_FALSE(updater.dangerous_accept_invalid_hostnames);
}

// The main window is the only one granted commands, and only for local pages. A permission added
// to the configuration has to be added to the list here as well, because the match allows no
// extras.
TEST(AppContext, OneLocalCapabilityForTheMainWindow) {
  auto context = build_app_context();
  ASSERT_TRUE(context.ok()) << context.error();
  const Json& capabilities = context->permissions;
  ASSERT_TRUE(capabilities.is_array());
  ASSERT_EQ(capabilities.size(), 1u);
  const Json& capability = capabilities[0];
  EXPECT_EQ(capability.at("windows"), Json::array({"main"}));
  EXPECT_EQ(capability.at("local"), true);
  // The member must be absent altogether; a case below shows that a capability with remote in it
  // is refused.
  EXPECT_FALSE(capability.contains("remote"));
  // Update and single-instance are driven by the program alone: nothing of theirs is granted.
  EXPECT_THAT(capability.at("permissions").get<std::vector<std::string>>(),
              UnorderedElementsAre("core:path:default", "core:event:default", "core:window:default",
                                   "core:webview:default", "core:app:default", "core:image:default",
                                   "core:resources:default", "core:menu:default", "core:tray:default",
                                   "autostart:default", "notification:default", "opener:default"));
}

// The embedded configuration with one change applied.
std::string changed_config(const std::function<void(Json&)>& change) {
  // Parses the embedded text anew on each call, so one case's change never carries over into the
  // next. The result is JSON text, so the code under test goes through its parsing step too.
  Json config = Json::parse(app_config_json());
  change(config);
  return config.dump();
}

// One way to break the configuration. The change function edits the parsed JSON in place, and
// error is the complete message expected, not a part of it.
struct BrokenConfig {
  const char* name;
  std::function<void(Json&)> change;
  const char* error;
};

// Each case makes one change, so the expected message can name one member. Members inside lists
// are given with their zero-based index: changing the second icon yields icons[1].
TEST(AppContext, ABrokenConfigurationIsAnErrorNamingTheMember) {
  const BrokenConfig cases[] = {
      {"top level not an object", [](Json& c) { c = Json::array(); }, "app configuration: not a JSON object"},
      {"product name missing", [](Json& c) { c.erase("productName"); },
       "app configuration: productName: missing"},
      {"version not a string", [](Json& c) { c["version"] = 2; }, "app configuration: version: not a string"},
      {"version not semantic", [](Json& c) { c["version"] = "2.0"; },
       "app configuration: version: not a semantic version: 2.0"},
      {"identifier empty", [](Json& c) { c["identifier"] = ""; }, "app configuration: identifier: empty"},
      {"windows not a list", [](Json& c) { c["windows"] = Json::object(); },
       "app configuration: windows: not a list"},
      {"window width not a number", [](Json& c) { c["windows"][0]["width"] = "wide"; },
       "app configuration: windows[0].width: not a number"},
      {"window height zero", [](Json& c) { c["windows"][0]["height"] = 0; },
       "app configuration: windows[0].height: not a positive size"},
      {"window create missing", [](Json& c) { c["windows"][0].erase("create"); },
       "app configuration: windows[0].create: missing"},
      {"window page not packaged", [](Json& c) { c["windows"][0]["url"] = "https://www.ostrum.com/tessera"; },
       "app configuration: windows[0].url: not a packaged file: https://www.ostrum.com/tessera"},
      {"icon not packaged", [](Json& c) { c["icons"][1] = "icons/64x64.png"; },
       "app configuration: icons[1]: not a packaged file: icons/64x64.png"},
      {"icon not a string", [](Json& c) { c["icons"][2] = 7; }, "app configuration: icons[2]: not a string"},
      {"window icon not listed", [](Json& c) { c["icons"] = Json::array({"icons/32x32.png"}); },
       "app configuration: icons: the window icon icons/128x128.png is not listed"},
      {"updater missing", [](Json& c) { c.erase("updater"); }, "app configuration: updater: missing"},
      {"no release feed", [](Json& c) { c["updater"]["endpoints"] = Json::array(); },
       "app configuration: updater.endpoints: no release feed"},
      {"release feed over plain HTTP",
       [](Json& c) { c["updater"]["endpoints"] = Json::array({"http://example.com/latest.json"}); },
       "app configuration: updater.endpoints[0]: not an HTTPS URL: http://example.com/latest.json"},
      {"public key missing", [](Json& c) { c["updater"].erase("pubkey"); },
       "app configuration: updater.pubkey: missing"},
      {"unknown install mode", [](Json& c) { c["updater"]["windows"]["installMode"] = "silent"; },
       "app configuration: updater.windows.installMode: unknown install mode: silent"},
      {"insecure flag not a boolean",
       [](Json& c) { c["updater"]["dangerousInsecureTransportProtocol"] = "yes"; },
       "app configuration: updater.dangerousInsecureTransportProtocol: not true or false"},
      {"capabilities missing", [](Json& c) { c.erase("capabilities"); },
       "app configuration: capabilities: missing"},
      {"capability without permissions", [](Json& c) { c["capabilities"][0].erase("permissions"); },
       "app configuration: capabilities[0].permissions: missing"},
      {"capability for pages from the network",
       [](Json& c) {
         // The nested braces build an object with the single member urls, whose value is a list
         // holding one pattern.
         c["capabilities"][0]["remote"] = {{"urls", Json::array({"https://*.ostrum.com"})}};
       },
       "app configuration: capabilities[0].remote: pages from the network get no commands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = build_app_context_from(changed_config(c.change));
    // An ASSERT, since an error can be compared only if the build failed. A case that is accepted
    // by mistake therefore ends the test, and the cases after it don't run.
    ASSERT_FALSE(context.ok());
    EXPECT_EQ(context.error(), c.error);
  }
}

// These texts can't be made with changed_config: the first three aren't valid JSON, and a parsed
// object holds just one value per key, so a repeated productName exists only in raw text. It must
// be reported, not settled by silently keeping one of the two.
TEST(AppContext, TextThatIsNotOneJsonObjectIsAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "app configuration: not valid JSON"},
      {"{", "app configuration: not valid JSON"},
      {"{} {}", "app configuration: not valid JSON"},
      {"\"Veltro Tessera\"", "app configuration: not a JSON object"},
      {R"({"productName": "Veltro Tessera", "productName": "Other"})",
       "app configuration: productName: given twice"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    // An empty text is a case of its own: it is reported as invalid JSON, not as missing members.
    auto context = build_app_context_from(text);
    ASSERT_FALSE(context.ok());
    EXPECT_EQ(context.error(), error);
  }
}

// The counterpart to the broken case with a plain HTTP feed: the same kind of address is accepted
// once the flag is true. Both members change in one step, because the address alone would be
// refused.
TEST(AppContext, PlainHttpFeedOnlyWhenExplicitlyAllowed) {
  auto context = build_app_context_from(changed_config([](Json& c) {
    c["updater"]["endpoints"] = Json::array({"http://127.0.0.1:8080/latest.json"});
    c["updater"]["dangerousInsecureTransportProtocol"] = true;
  }));
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_TRUE(context->updater.dangerous_insecure_transport_protocol);
  EXPECT_THAT(context->updater.endpoints, ElementsAre("http://127.0.0.1:8080/latest.json"));
}

}  // namespace
}  // namespace veltro
