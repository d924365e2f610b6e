#include "shell/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace shell::update {

namespace {

constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The static runs sodium_init once, even with several threads. It returns 1 when the library was
// already initialised, so only a negative status is a failure.
Result<void> init_sodium() {
  static const int status = sodium_init();
  if (status < 0) return error("the cryptography library could not be initialised");
  return success();
}

// Strict Base64 (original alphabet, padded): the whole text or nothing.
std::optional<std::string> base64_decode(std::string_view text) {
  // Four characters carry three bytes, and the extra three cover a length that is not a multiple
  // of four: 56 characters get 45 bytes of room for at most 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // The null argument means no characters are skipped, so a line break inside the text is refused.
  // Because `end` is passed, stopping early at a foreign character still counts as success, and
  // only the comparison with the end of the text catches it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line, so
// "a\nb\n" gives two, but blank lines in between count.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// One Base64 line of a minisign file holding exactly `size` bytes.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(trim(line));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Reads N bytes without checking, so `from` must hold at least that many; the sizes passed to
// decode_line guarantee it.
template <std::size_t N>
void copy_to(std::array<unsigned char, N>& out, std::string_view from) {
  std::copy_n(from.begin(), N, out.begin());
}

}  // namespace

Result<MinisignPublicKey> decode_public_key(std::string_view pubkey_base64) {
  auto file = base64_decode(pubkey_base64);
  if (!file) {
    return error(
        "The updater public key cannot be decoded: it must be valid Base64 of a minisign public key file");
  }
  // These views point into `file`, which has to stay alive until the fields are copied out.
  const auto lines = split_lines(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return error(kInvalidEncoding);
  // "Ed", key ID (8), Ed25519 public key (32).
  auto bin = decode_line(lines[1], 42);
  if (!bin) return error(kInvalidEncoding);
  const std::string_view b = *bin;
  if (b.substr(0, 2) != "Ed") return error("Unexpected signature algorithm");
  MinisignPublicKey key;
  copy_to(key.key_id, b.substr(2, 8));
  copy_to(key.key, b.substr(10, 32));
  return key;
}

Result<MinisignSignature> decode_signature(std::string_view signature_base64) {
  auto file = base64_decode(signature_base64);
  if (!file) {
    return error(
        "The update's `signature` cannot be decoded: it must be valid Base64 holding the contents of the "
        "signature file (.sig) that the packaging step produced");
  }
  const auto lines = split_lines(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return error(kInvalidEncoding);
  }
  // Algorithm (2), key ID (8), Ed25519 signature (64).
  auto bin = decode_line(lines[1], 74);
  // Unlike the signature line, this one has no algorithm or key ID in front, just the 64 bytes.
  auto global = decode_line(lines[3], 64);
  if (!bin || !global) return error(kInvalidEncoding);
  const std::string_view b = *bin;
  MinisignSignature sig;
  if (b.substr(0, 2) == "ED") {
    sig.prehashed = true;
  } else if (b.substr(0, 2) != "Ed") {
    return error("This signature algorithm is not supported by this implementation");
  }
  copy_to(sig.key_id, b.substr(2, 8));
  copy_to(sig.signature, b.substr(10, 64));
  // Kept untrimmed, because finish verifies a signature over exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_to(sig.global_signature, *global);
  return sig;
}

// `hash` is set up only for prehashed signatures, and `finished` lets finish run once.
struct SignatureCheck::State {
  MinisignPublicKey key;
  MinisignSignature sig;
  crypto_generichash_state hash;
  bool finished = false;
};

SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from check has a null state_, so prehashed, update and finish must not be called on it.
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
// Defined here because destroying the unique_ptr needs the complete State.
SignatureCheck::~SignatureCheck() = default;

Result<SignatureCheck> SignatureCheck::start(std::string_view pubkey_base64,
                                             std::string_view signature_base64) {
  if (auto r = init_sodium(); !r) return r.error_value();
  auto key = decode_public_key(pubkey_base64);
  if (!key) return key.error_value();
  auto sig = decode_signature(signature_base64);
  if (!sig) return sig.error_value();
  if (key->key_id != sig->key_id) {
    return error("The signature was created with a different key than the one provided");
  }
  // The global signature binds the trusted comment to the signature; it needs
  // none of the signed bytes.
  std::string signed_comment(sig->signature.begin(), sig->signature.end());
  signed_comment += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key->key.data()) != 0) {
    return error("The signature verification failed");
  }
  auto state = std::make_unique<State>();
  state->key = *key;
  state->sig = std::move(*sig);
  if (state->sig.prehashed) crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return SignatureCheck(std::move(state));
}

bool SignatureCheck::prehashed() const {
  return state_->sig.prehashed;
}

const std::string& SignatureCheck::trusted_comment() const {
  return state_->sig.trusted_comment;
}

// Does nothing for a signature over the raw content, nor after finish, when the hash state is
// already finalised.
void SignatureCheck::update(std::string_view chunk) {
  if (state_->sig.prehashed && !state_->finished) {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(chunk.data()),
                              chunk.size());
  }
}

Result<void> SignatureCheck::finish(std::string_view all) {
  auto& st = *state_;
  if (st.finished) return error("The signature verification failed");
  st.finished = true;
  bool valid = false;
  if (st.sig.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&st.hash, digest.data(), digest.size());
    valid = crypto_sign_verify_detached(st.sig.signature.data(), digest.data(), digest.size(),
                                        st.key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(st.sig.signature.data(),
                                        reinterpret_cast<const unsigned char*>(all.data()), all.size(),
                                        st.key.key.data()) == 0;
  }
  if (!valid) return error("The signature verification failed");
  return success();
}

Result<void> check_release_binding(std::string_view trusted_comment, const ReleaseBinding& expected) {
  // Tab-separated fields, "name:value" (or a bare word, as minisign's "hashed").
  std::optional<std::string_view> timestamp, file, package, version;
  bool repeated = false;
  for (std::string_view rest = trusted_comment; !rest.empty();) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    std::optional<std::string_view>* slot = name == "timestamp" ? &timestamp
                                            : name == "file"    ? &file
                                            : name == "package" ? &package
                                            : name == "version" ? &version
                                                                : nullptr;
    if (!slot) continue;
    // Two of a field could be read differently by another reader.
    repeated = repeated || slot->has_value();
    *slot = field.substr(colon + 1);
  }
  if (repeated || !timestamp || !file || !package || !version) {
    return error(
        "The update's signature does not name the program, the version and the file it was made for, so "
        "the update was not installed");
  }
  if (*package != expected.package || *version != expected.version || *file != expected.file) {
    return error("The update's signature is for " + std::string(*package) + " " + std::string(*version) +
                 " (" + std::string(*file) + "), not for " + expected.package + " " + expected.version +
                 " (" + expected.file + ") as the release feed says, so the update was not installed");
  }
  return success();
}

// `bytes` goes to both update and finish, since which of them uses it depends on the signature's
// algorithm.
Result<void> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                             std::string_view bytes) {
  auto check = SignatureCheck::start(pubkey_base64, signature_base64);
  if (!check) return check.error_value();
  check->update(bytes);
  return check->finish(bytes);
}

}  // namespace shell::update
