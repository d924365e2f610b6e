// Key and signature come from configuration and the network, the bytes from
// the download. Input: "<key Base64>\0<signature Base64>\0<message>". The
// readers and the verification must never crash, and a verification must
// never succeed for bytes other than the signed ones. Besides the input's own
// key and signature, a fixed key pair signs the message here, so that every
// run checks a genuine signature and its near misses.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base64.hpp"
#include "shell/update/minisign.hpp"

namespace {

using shell::update::SignatureCheck;
using shell::update::testing::base64;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

struct KeyPair {
  std::string key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  KeyPair(unsigned char seed_byte, std::string id) : key_id(std::move(id)) {
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }

  // The Base64 of the public-key file, as the configuration holds it.
  std::string pubkey_base64() const {
    const std::string line = base64("Ed" + key_id + std::string(bytes_of(pk.data(), pk.size())));
    return base64("untrusted comment: minisign public key\n" + line + "\n");
  }

  std::string sign(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk.data());
    return std::string(bytes_of(sig.data(), sig.size()));
  }

  // The Base64 of a signature file as the minisign tool writes it; `written`
  // replaces the trusted comment and `algorithm` the marker after signing.
  std::string signature_base64(std::string_view message, bool prehashed, const std::string& comment,
                               const std::string* written = nullptr, const char* algorithm = nullptr) const {
    std::string signature;
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      signature = sign(bytes_of(digest.data(), digest.size()));
    } else {
      signature = sign(message);
    }
    const std::string global = sign(signature + comment);
    if (!algorithm) algorithm = prehashed ? "ED" : "Ed";
    return base64("untrusted comment: signature from minisign secret key\n" +
                  base64(algorithm + key_id + signature) +
                  "\ntrusted comment: " + (written ? *written : comment) + "\n" + base64(global) + "\n");
  }
};

// Whole and in chunks the answer is the same, and a check answers only once.
bool verifies(std::string_view pubkey, std::string_view signature, std::string_view message,
              std::size_t step) {
  const bool whole = shell::update::verify_minisign(pubkey, signature, message).ok();
  auto started = SignatureCheck::start(pubkey, signature);
  check(started.ok() || !whole);
  if (!started) return whole;
  for (std::size_t at = 0; at < message.size(); at += step) started->update(message.substr(at, step));
  const bool chunked = started->finish(message).ok();
  check(chunked == whole);
  check(!started->finish(message).ok());
  return whole;
}

// Other bytes, close to the signed ones: one more, one fewer, one bit changed.
std::vector<std::string> near_misses(std::string_view message, std::size_t position) {
  std::vector<std::string> out;
  out.push_back(std::string(message) + '\0');
  if (!message.empty()) {
    out.emplace_back(message.substr(0, message.size() - 1));
    std::string flipped(message);
    flipped[position % flipped.size()] ^= static_cast<char>(1 << (position % 8));
    out.push_back(flipped);
  }
  return out;
}

bool rejects(std::string_view pubkey, std::string_view signature, std::string_view message) {
  return !shell::update::verify_minisign(pubkey, signature, message).ok();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\0');
  const std::string_view key_part = input.substr(0, first);
  std::string_view sig_part;
  std::string_view message;
  if (first != std::string_view::npos) {
    const std::string_view rest = input.substr(first + 1);
    const std::size_t second = rest.find('\0');
    sig_part = rest.substr(0, second);
    if (second != std::string_view::npos) message = rest.substr(second + 1);
  }
  const std::size_t step = 1 + size % 13;

  // The input's own key and signature.
  const auto key = shell::update::decode_public_key(key_part);
  const auto sig = shell::update::decode_signature(sig_part);
  if (verifies(key_part, sig_part, message, step)) {
    check(key.ok() && sig.ok() && key->key_id == sig->key_id);
    for (const auto& other : near_misses(message, size)) check(rejects(key_part, sig_part, other));
  }

  // A genuine signature of the message by a fixed key, and its near misses.
  static const KeyPair kSigner(0x5a, "\x01\x23\x45\x67\x89\xab\xcd\xef");
  // Another key that claims the signer's key ID.
  static const KeyPair kImpostor(0xa5, kSigner.key_id);
  static const std::string kPubkey = kSigner.pubkey_base64();

  // The input's signature under the fixed key verifies only if it is genuine.
  if (verifies(kPubkey, sig_part, message, step)) {
    for (const auto& other : near_misses(message, size)) check(rejects(kPubkey, sig_part, other));
  }

  // The trusted comment is one line of the signature file.
  std::string comment;
  for (char c : sig_part) {
    if (c != '\n' && c != '\r') comment += c;
  }
  const std::string longer = comment + "x";
  for (const bool prehashed : {true, false}) {
    const std::string genuine = kSigner.signature_base64(message, prehashed, comment);
    check(verifies(kPubkey, genuine, message, step));
    for (const auto& other : near_misses(message, size)) check(rejects(kPubkey, genuine, other));
    if (key_part != message) check(rejects(kPubkey, genuine, key_part));

    check(rejects(kPubkey, kSigner.signature_base64(message, prehashed, comment, &longer), message));
    check(rejects(kPubkey,
                  kSigner.signature_base64(message, prehashed, comment, nullptr, prehashed ? "Ed" : "ED"),
                  message));
    check(rejects(kPubkey, kImpostor.signature_base64(message, prehashed, comment), message));
  }
  return 0;
}
