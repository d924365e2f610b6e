/*
 * Checks signature verification against keys and signatures made by the real minisign tool through
 * the fixtures. A key or signature travels as the Base64 of a whole minisign file, so the helpers
 * decode the text, change one line or the algorithm bytes, and encode it again to get inputs with
 * a single defect. Valid signatures are verified in one call and also in chunks, and both ways
 * must agree. Refusals are compared by their exact message, which tells a malformed file, a
 * foreign key and a failed verification apart.
 */
#include "shell/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace shell::update {
namespace {

using namespace shell::update::testing;

// 5025 bytes in all: 25 of text and 5000 of filler, long enough for the growing chunks below to
// reach several sizes.
const std::string kBytes = "MZ pretend setup program\n" + std::string(5000, '\x90');

// The output buffer starts at the length of the text, which is enough because decoding only
// shrinks it, and is then cut to the real length. With no end pointer passed, libsodium refuses
// trailing characters that are not Base64.
std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("bad base64 in test");
  }
  out.resize(len);
  return out;
}

// A line counts only when a newline ends it; text after the last newline is dropped. For a file
// that ends in a newline, join_lines restores exactly the same bytes.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(file.substr(start, nl - start));
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The file with line `index` replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  auto lines = lines_of(file);
  // at() throws when the file has fewer lines, so a wrong index cannot silently leave the input
  // unchanged.
  lines.at(index) = line;
  return join_lines(lines);
}

// The file with the first two bytes (the algorithm) of its key or signature line replaced.
std::string with_algorithm(const std::string& file, const std::string& algorithm) {
  std::string bin = unbase64(lines_of(file).at(1));
  bin.replace(0, 2, algorithm);
  return with_line(file, 1, base64(bin));
}

TEST(VerifyMinisign, AcceptsSignaturesOfTheTool) {
  const auto& key = signing_key();
  const struct {
    const char* name;
    SignOptions options;
    bool prehashed;
  } cases[] = {
      {"prehashed", {}, true},
      {"legacy", {.legacy = true}, false},
      {"own trusted comment", {.trusted_comment = "timestamp:1797249600\tfile:setup.exe"}, true},
  };
  for (const auto& c : cases) {
    const std::string sig = base64(minisign_sign(key, kBytes, c.options));
    EXPECT_TRUE(verify_minisign(key.pubkey_base64, sig, kBytes)) << c.name;
    EXPECT_EQ(decode_signature(sig)->prehashed, c.prehashed) << c.name;

    // Chunks of any size give the same answer as one piece.
    auto check = SignatureCheck::start(key.pubkey_base64, sig);
    ASSERT_TRUE(check) << check.error();
    // The chunk sizes run 1, 4, 13, 40 and so on up to 3280, which covers 4916 bytes. The next
    // step would be 9841, but substr cuts it to the 109 bytes that remain.
    for (std::size_t at = 0, step = 1; at < kBytes.size(); at += step, step = step * 3 + 1) {
      check->update(std::string_view(kBytes).substr(at, step));
    }
    // The whole content is passed again at the end: a legacy signature covers the message itself
    // and not its hash, so hashing the chunks is not enough to check it.
    EXPECT_TRUE(check->finish(kBytes)) << c.name;
  }
}

TEST(VerifyMinisign, RefusesWithTheReason) {
  const auto& key = signing_key();
  const std::string file = minisign_sign(key, kBytes);
  const std::string legacy_file = minisign_sign(key, kBytes, {.legacy = true});
  const std::string pub_file = read_file(key.pub);
  std::string tampered = kBytes;
  // Flips one bit in the filler and keeps the length, so the content is the only difference.
  tampered[100] ^= 1;

  const std::string kFailed = "The signature verification failed";
  const std::string kEncoding = "Invalid encoding in minisign data";
  // Each row starts from a valid key, signature and content and spoils one of them, so the
  // expected message can be traced to that one change. The trusted comment is covered by the
  // global signature on the last line, which is why adding `x` to it fails verification, whereas
  // removing its prefix already fails as bad encoding.
  const struct {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"other key", key.pubkey_base64, base64(minisign_sign(other_key(), kBytes)), kBytes,
       "The signature was created with a different key than the one provided"},
      {"tampered bytes", key.pubkey_base64, base64(file), tampered, kFailed},
      {"tampered bytes, legacy", key.pubkey_base64, base64(legacy_file), tampered, kFailed},
      {"truncated bytes", key.pubkey_base64, base64(file), kBytes.substr(1), kFailed},
      {"tampered trusted comment", key.pubkey_base64, base64(with_line(file, 2, lines_of(file)[2] + "x")),
       kBytes, kFailed},
      {"prehashed marker on a legacy signature", key.pubkey_base64, base64(with_algorithm(legacy_file, "ED")),
       kBytes, kFailed},
      {"unknown signature algorithm", key.pubkey_base64, base64(with_algorithm(file, "Xx")), kBytes,
       "This signature algorithm is not supported by this implementation"},
      {"unknown key algorithm", base64(with_algorithm(pub_file, "Xx")), base64(file), kBytes,
       "Unexpected signature algorithm"},
      {"key line not Base64", base64(with_line(pub_file, 1, "not base64!")), base64(file), kBytes, kEncoding},
      {"key line too short", base64(with_line(pub_file, 1, base64("Ed12345678"))), base64(file), kBytes,
       kEncoding},
      {"key without comment", base64(lines_of(pub_file)[1] + "\n"), base64(file), kBytes, kEncoding},
      {"signature file of two lines", key.pubkey_base64,
       base64(join_lines({lines_of(file)[0], lines_of(file)[1]})), kBytes, kEncoding},
      {"trusted comment without prefix", key.pubkey_base64, base64(with_line(file, 2, "timestamp:1")), kBytes,
       kEncoding},
      {"global signature too short", key.pubkey_base64, base64(with_line(file, 3, base64("short"))), kBytes,
       kEncoding},
      {"signature not Base64", key.pubkey_base64, "not*base64", kBytes,
       "The update's `signature` cannot be decoded: it must be valid Base64 holding the contents of the "
       "signature file (.sig) that the packaging step produced"},
      {"signature file itself instead of its Base64", key.pubkey_base64, file, kBytes,
       "The update's `signature` cannot be decoded: it must be valid Base64 holding the contents of the "
       "signature file (.sig) that the packaging step produced"},
      {"key not Base64", "RWQ*", base64(file), kBytes,
       "The updater public key cannot be decoded: it must be valid Base64 of a minisign public key file"},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(c.pubkey, c.signature, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(DecodePublicKey, ReadsTheKeyIdOfTheFile) {
  const auto& key = signing_key();
  auto decoded = decode_public_key(key.pubkey_base64);
  ASSERT_TRUE(decoded) << decoded.error();
  // The comment line names the key ID in upper-case hex, most significant byte first, without
  // leading zeros (the tool prints it as a number): one key in sixteen has fewer digits.
  std::string hex;
  // The ID is stored with its least significant byte first, so the bytes are walked backwards, and
  // each gives its high digit before its low one.
  for (auto it = decoded->key_id.rbegin(); it != decoded->key_id.rend(); ++it) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    hex += kHex[*it >> 4];
    hex += kHex[*it & 15];
  }
  // The bound of size - 1 keeps one digit if all are zero: find_first_not_of then returns npos,
  // and erasing that many characters would leave an empty string.
  hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size() - 1));
  EXPECT_EQ(lines_of(read_file(key.pub))[0], "untrusted comment: minisign public key " + hex);
  EXPECT_EQ(key.pubkey_base64.size(), 152u);
}

}  // namespace
}  // namespace shell::update
