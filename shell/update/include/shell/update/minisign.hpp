#pragma once

// minisign signatures (Ed25519): the public-key and signature files, and their
// verification. "ED" signatures sign the BLAKE2b-512 hash of the bytes and are
// checked as the bytes arrive; legacy "Ed" signatures sign the bytes
// themselves. The trusted comment's global signature is always checked.
//
// A release's trusted comment also names what was signed: minisign's own
// fields, then the package and the version (fields separated by tabs),
//   timestamp:<unix seconds>\tfile:<file name>\thashed\tpackage:<package>\tversion:<version>
// so that a signed file cannot be offered for another program or version.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell::update {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<unsigned char, 64> global_signature{};
};

// What a release signature must be for.
struct ReleaseBinding {
  std::string package;
  std::string version;
  std::string file;  // the artifact's file name, as published
};

// Succeeds when the trusted comment names exactly `expected`; read it from a
// checked signature only (SignatureCheck::trusted_comment).
Result<void> check_release_binding(std::string_view trusted_comment, const ReleaseBinding& expected);

// The Base64 of a minisign public-key file (its comment line, then its key line).
Result<MinisignPublicKey> decode_public_key(std::string_view pubkey_base64);
// The Base64 of a complete minisign signature file.
Result<MinisignSignature> decode_signature(std::string_view signature_base64);

// A verification that follows a download: start() checks everything that
// needs no byte of the file (the key ID and the trusted comment's global
// signature), so that check_release_binding() can read a genuine comment
// before any byte is fetched; update() hashes each chunk for prehashed
// signatures, so finish() costs next to nothing.
class SignatureCheck {
 public:
  static Result<SignatureCheck> start(std::string_view pubkey_base64, std::string_view signature_base64);
  SignatureCheck(SignatureCheck&&) noexcept;
  SignatureCheck& operator=(SignatureCheck&&) noexcept;
  ~SignatureCheck();

  bool prehashed() const;
  // Signed by the key: start() has checked its global signature.
  const std::string& trusted_comment() const;
  void update(std::string_view chunk);
  // `all` is every byte given to update(), in order (a legacy signature is
  // over the bytes themselves). Succeeds only once.
  Result<void> finish(std::string_view all);

 private:
  struct State;
  explicit SignatureCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Verifies `bytes` in memory against the key and the signature.
Result<void> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                             std::string_view bytes);

}  // namespace shell::update
