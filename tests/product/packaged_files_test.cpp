/*
 * Checks the contents of the files packed into the program, and the public key its updater
 * carries. Page and icon bytes are fetched through packaged, while the key comes from the built
 * context. The ICO and ICNS containers are walked by hand with small integer readers, and the key
 * is unpacked by a local Base64 decoder, so these checks don't lean on the program's own parsers.
 * The readers do no bounds checks, so the tests compare sizes before they read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "context.hpp"

namespace veltro {
namespace {

// Records a failure and carries on with an empty string when the file is absent, because ASSERT
// macros can't be used in a function that returns a value. Callers that index into the result need
// their own size check.
std::string packaged(std::string_view path) {
  auto bytes = packaged_file(path);
  if (!bytes) ADD_FAILURE() << "not packaged: " << path;
  return std::string(bytes.value_or(""));
}

TEST(LoadingPage, IsTheStaticLoadingScreen) {
  const std::string page = packaged("index.html");
  // The exact size catches additions that the list of pieces below would miss. It counts bytes, so
  // the ellipsis takes three in UTF-8.
  EXPECT_EQ(page.size(), 447u);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n")) << page;
  for (const char* piece : {
           R"(<html lang="en">)",
           R"(<meta charset="UTF-8">)",
           R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)",
           "<title>Veltro Tessera</title>",
           "margin: 0;",
           "height: 100%;",
           "background: #f5f5f7;",
           "color: #1d1d1f;",
           "font-family: system-ui, sans-serif;",
           "display: grid;",
           "place-items: center;",
           "<p>Loading Veltro Tessera\u2026</p>",
       }) {
    EXPECT_THAT(page, ::testing::HasSubstr(piece));
  }
  // One rule, for html and body together.
  EXPECT_EQ(page.find('{'), page.rfind('{'));
  EXPECT_THAT(page, ::testing::ContainsRegex("html,\\s*body \\{"));
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<p>"), page.rfind("<p>"));
}

TEST(Icons, PngsHaveTheirNamedSizes) {
  const std::pair<const char*, unsigned> cases[] = {
      {"icons/32x32.png", 32},
      {"icons/128x128.png", 128},
      {"icons/128x128@2x.png", 256},
  };
  for (const auto& [path, size] : cases) {
    SCOPED_TRACE(path);
    auto icon = shell::icon_from_png(packaged(path));
    ASSERT_TRUE(icon.ok()) << icon.error();
    EXPECT_EQ(icon->width, size);
    EXPECT_EQ(icon->height, size);
  }
}

// Goes through unsigned char because plain char may be signed, and a byte of 0xff would then
// become -1 and spoil the result. The bytes 00 01 give 256.
unsigned le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}
// ICNS stores its numbers with the high byte first, unlike ICO: the bytes 00 00 01 00 give 256.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(Icons, IcoHoldsTheWindowsSizes) {
  const std::string ico = packaged("icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  // The length is given explicitly because the literal contains zero bytes and would otherwise end
  // at the first.
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  const unsigned count = le16(ico, 4);
  // The header takes 6 bytes and each directory entry 16, so six images need at least 102 bytes
  // before the entries can be read.
  ASSERT_GE(ico.size(), 6 + 16u * count);
  std::vector<unsigned> sizes;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    // A width byte of 0 means 256.
    const unsigned width =
        static_cast<unsigned char>(ico[entry]) ? static_cast<unsigned char>(ico[entry]) : 256;
    const unsigned height =
        static_cast<unsigned char>(ico[entry + 1]) ? static_cast<unsigned char>(ico[entry + 1]) : 256;
    EXPECT_EQ(width, height);
    sizes.push_back(width);
    // Held in 64 bits so that offset plus length can't wrap around and slip past the size check.
    const std::uint64_t length = le32(ico, entry + 8);
    const std::uint64_t offset = le32(ico, entry + 12);
    EXPECT_LE(offset + length, ico.size()) << "image " << width << " runs past the end";
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(16, 24, 32, 48, 64, 256));
}

TEST(Icons, IcnsElementsFillTheFile) {
  const std::string icns = packaged("icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::set<std::string> types;
  std::size_t at = 8;
  while (at + 8 <= icns.size()) {
    // Each element: a four-letter type, then its length including these 8 bytes.
    const std::uint32_t length = be32(icns, at + 4);
    // A length of 0 would keep the loop at the same place for ever, so anything shorter than the
    // element's own header stops the test.
    ASSERT_GE(length, 8u);
    types.insert(icns.substr(at, 4));
    at += length;
  }
  // Holds only if the lengths add up exactly; an element running past the end, or a few stray
  // bytes after the last one, makes the two differ.
  EXPECT_EQ(at, icns.size());
  EXPECT_TRUE(types.contains("ic08")) << "no 256 px image";
}

// RFC 4648 Base64 with padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Padded Base64 comes in groups of four. Empty text passes and decodes to an empty string, which
  // is not the same as no value.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding may stand only in the last two places: in eight characters that is index 6 or 7.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding != 0) return std::nullopt;
    const auto value = kAlphabet.find(text[i]);
    if (value == std::string::npos) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    held += 6;
    // Each character adds 6 bits, and a byte is taken from the top once 8 are held. TWE= brings in
    // 18 bits, gives the two bytes of Ma and leaves 2 bits over.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>(bits >> held & 0xff));
    }
  }
  return out;
}

TEST(UpdateKey, IsAMinisignPublicKeyFile) {
  auto context = build_app_context();
  ASSERT_TRUE(context.ok()) << context.error();
  const std::string& pubkey = context->updater.pubkey;
  // The key file has 113 bytes: 39 of comment text, 16 hex digits, a newline, 56 Base64 characters
  // and a final newline. Encoded in groups of three bytes, that makes 38 groups, or 152
  // characters.
  ASSERT_EQ(pubkey.size(), 152u);
  auto file = base64_decode(pubkey);
  ASSERT_TRUE(file.has_value()) << "not Base64: " << pubkey;

  const std::string kComment = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file->starts_with(kComment)) << *file;
  const auto newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string key_id_hex = file->substr(kComment.size(), newline - kComment.size());
  // std::regex: GoogleTest's own on Windows has no character classes.
  EXPECT_TRUE(std::regex_match(key_id_hex, std::regex("[0-9A-F]{16}"))) << key_id_hex;

  const std::string key_line = file->substr(newline + 1);
  ASSERT_EQ(key_line.size(), 57u) << key_line;
  EXPECT_EQ(key_line.back(), '\n');
  auto key = base64_decode(key_line.substr(0, 56));
  ASSERT_TRUE(key.has_value()) << key_line;
  // "Ed", the 8-byte key id (little endian), the 32-byte Ed25519 public key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  std::string id_from_key;
  // Walks the id from its last byte to its first, because it is stored low byte first while the
  // comment shows the high byte first: stored bytes 01 to 08 read 0807060504030201.
  for (int i = 9; i >= 2; --i) {
    static const char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>((*key)[i]);
    id_from_key += kHex[byte >> 4];
    id_from_key += kHex[byte & 0xf];
  }
  EXPECT_EQ(id_from_key, key_id_hex) << "the comment names another key";
}

}  // namespace
}  // namespace veltro
