// Key, signature and package-signing formats on top of libsodium (see signing.h).
#include "updater/signing.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace karv::updater {

namespace {

constexpr char kPublicMagic[8] = {'K', 'A', 'R', 'V', 'U', 'P', 'K', '1'};
constexpr char kSecretMagic[8] = {'K', 'A', 'R', 'V', 'U', 'S', 'K', '1'};
constexpr char kAlgorithm[2] = {'E', 'd'};
// magic, algorithm, key id, public key | self-signature of the 50 bytes before
constexpr std::size_t kPublicBody = 8 + 2 + 8 + 32;
// 50 body bytes plus a 64-byte Ed25519 signature give 114 bytes, which base64 writes as 152
// characters.
constexpr std::size_t kPublicBytes = kPublicBody + 64;
// Magic, key id and libsodium's 64-byte secret key make 80 bytes; unlike the public form there is
// no algorithm tag.
constexpr std::size_t kSecretBytes = 8 + 8 + 64;
// Key id then signature, 72 bytes, or 96 base64 characters.
constexpr std::size_t kSignatureBytes = 8 + 64;

std::string to_base64(const std::uint8_t* data, std::size_t n) {
  // The encoded length includes the trailing NUL, so the buffer is one byte longer than the text;
  // for 114 bytes it is 153, and the resize trims it back to 152.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decodes exactly `want` bytes of canonical base64 (padding, no white space).
Result<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t want, const char* what) {
  // Three spare bytes let one extra base64 group decode, so a text that is slightly too long
  // reaches the length check below and reports its real byte count instead of failing as invalid.
  std::vector<std::uint8_t> out(want + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // With no ignore set, any white space or newline makes decoding fail, and `end` must reach the
  // end of the text, so trailing characters are refused too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return make_error(std::string(what) + " is not valid base64");
  if (len != want)
    return make_error(std::string(what) + " has " + std::to_string(len) + " bytes, expected " + std::to_string(want));
  out.resize(len);
  return out;
}

// Every signed stream starts with this text, so the same package bytes give a different message
// for version 1.0.4 on linux-x86_64 than for any other version or target.
std::string signed_header(std::string_view version, std::string_view target) {
  return "karv-update-package-v1\nversion " + std::string(version) + "\ntarget " + std::string(target) + "\n";
}

}  // namespace

Result<void> init_crypto() {
  // sodium_init is thread-safe and returns 1 when it already ran.
  if (sodium_init() < 0) return make_error("cannot initialise libsodium");
  return success();
}

std::string key_id_hex(const KeyId& id) {
  // 8 bytes need 16 hex digits plus the NUL that sodium_bin2hex writes.
  char hex[sizeof(KeyId) * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, id.data(), id.size());
  return hex;
}

Result<SecretKey> generate_secret_key() {
  if (auto r = init_crypto(); !r) return std::move(r).take_error();
  SecretKey s;
  // The public half is thrown away; public_key_of recovers it from the secret key.
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_keypair(pk.data(), s.key.data());
  // The key id is random and not derived from the key; check_signer compares only these 8 bytes.
  randombytes_buf(s.id.data(), s.id.size());
  return s;
}

PublicKey public_key_of(const SecretKey& secret) {
  PublicKey p;
  p.id = secret.id;
  crypto_sign_ed25519_sk_to_pk(p.key.data(), secret.key.data());
  return p;
}

std::string format_public_key(const SecretKey& secret) {
  PublicKey pub = public_key_of(secret);
  std::array<std::uint8_t, kPublicBytes> b{};
  std::memcpy(b.data(), kPublicMagic, 8);
  std::memcpy(b.data() + 8, kAlgorithm, 2);
  std::memcpy(b.data() + 10, pub.id.data(), 8);
  std::memcpy(b.data() + 18, pub.key.data(), 32);
  // Signs the 50 body bytes with the secret key and writes the 64-byte signature right after them,
  // filling the array exactly.
  crypto_sign_detached(b.data() + kPublicBody, nullptr, b.data(), kPublicBody, secret.key.data());
  return to_base64(b.data(), b.size());
}

Result<PublicKey> parse_public_key(std::string_view text) {
  if (auto r = init_crypto(); !r) return std::move(r).take_error();
  // Unlike parse_secret_key, no trailing newline is stripped, so the key text must be exactly 152
  // characters.
  auto bytes = from_base64(text, kPublicBytes, "the update public key");
  if (!bytes) return std::move(bytes).take_error();
  const std::uint8_t* b = bytes->data();
  if (std::memcmp(b, kPublicMagic, 8) != 0 || std::memcmp(b + 8, kAlgorithm, 2) != 0)
    return make_error("the update public key is not a KARV Ed25519 update key");
  PublicKey p;
  std::memcpy(p.id.data(), b + 10, 8);
  std::memcpy(p.key.data(), b + 18, 32);
  // Checking the body against its own signature with the key just read catches any changed or cut
  // byte in the key text.
  if (crypto_sign_verify_detached(b + kPublicBody, b, kPublicBody, p.key.data()) != 0)
    return make_error("the update public key is damaged: its self-signature does not verify");
  return p;
}

std::string format_secret_key(const SecretKey& secret) {
  std::array<std::uint8_t, kSecretBytes> b{};
  std::memcpy(b.data(), kSecretMagic, 8);
  std::memcpy(b.data() + 8, secret.id.data(), 8);
  std::memcpy(b.data() + 16, secret.key.data(), 64);
  std::string text = to_base64(b.data(), b.size());
  // Wipes the stack copy of the secret key; the returned text still holds it in base64.
  sodium_memzero(b.data(), b.size());
  return text;
}

Result<SecretKey> parse_secret_key(std::string_view text) {
  if (auto r = init_crypto(); !r) return std::move(r).take_error();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto bytes = from_base64(text, kSecretBytes, "the secret key");
  if (!bytes) return std::move(bytes).take_error();
  if (std::memcmp(bytes->data(), kSecretMagic, 8) != 0) return make_error("not a KARV update secret key");
  SecretKey s;
  std::memcpy(s.id.data(), bytes->data() + 8, 8);
  std::memcpy(s.key.data(), bytes->data() + 16, 64);
  // Wipes the decoded buffer; only `s` keeps the key.
  sodium_memzero(bytes->data(), bytes->size());
  return s;
}

std::string format_signature(const PackageSignature& s) {
  std::array<std::uint8_t, kSignatureBytes> b{};
  std::memcpy(b.data(), s.id.data(), 8);
  std::memcpy(b.data() + 8, s.sig.data(), 64);
  return to_base64(b.data(), b.size());
}

Result<PackageSignature> parse_signature(std::string_view text) {
  auto bytes = from_base64(text, kSignatureBytes, "the package signature");
  if (!bytes) return std::move(bytes).take_error();
  PackageSignature s;
  std::memcpy(s.id.data(), bytes->data(), 8);
  std::memcpy(s.sig.data(), bytes->data() + 8, 64);
  return s;
}

// Keeps crypto_sign_state inside this file, so the header does not need sodium.h.
struct PackageSigner::State {
  crypto_sign_state st;
};

PackageSigner::PackageSigner(const SecretKey& key, std::string_view version, std::string_view target)
    : st_(std::make_unique<State>()), key_(key) {
  // The header is fed before any package bytes; callers then feed the package through update and
  // call finish once.
  crypto_sign_init(&st_->st);
  std::string header = signed_header(version, target);
  update(header);
}

// Zeroes this object's own copy of the secret key when the signer ends.
PackageSigner::~PackageSigner() { sodium_memzero(key_.key.data(), key_.key.size()); }

void PackageSigner::update(std::string_view bytes) {
  crypto_sign_update(&st_->st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

PackageSignature PackageSigner::finish() {
  PackageSignature s;
  s.id = key_.id;
  // Signs the hash of everything fed since construction, header then package, and tags the result
  // with the id of the key used.
  crypto_sign_final_create(&st_->st, s.sig.data(), nullptr, key_.key.data());
  return s;
}

struct PackageVerifier::State {
  crypto_sign_state st;
};

PackageVerifier::PackageVerifier(const PublicKey& key, std::string_view version, std::string_view target)
    : st_(std::make_unique<State>()), key_(key) {
  crypto_sign_init(&st_->st);
  // The same header as the signer's, so a signature verifies only for the same version and target
  // text.
  update(signed_header(version, target));
}

PackageVerifier::~PackageVerifier() = default;

void PackageVerifier::update(std::string_view bytes) {
  crypto_sign_update(&st_->st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Result<void> check_signer(const PublicKey& key, const PackageSignature& signature) {
  // Comparing key ids first gives a readable error naming both ids before any cryptographic check.
  if (signature.id != key.id)
    return make_error("the package is signed by another key (key id " + key_id_hex(signature.id) +
                      ", this program trusts " + key_id_hex(key.id) + ")");
  return success();
}

Result<void> PackageVerifier::finish(const PackageSignature& signature) {
  if (auto ok = check_signer(key_, signature); !ok) return ok;
  // Only after the ids match is the signature checked over the header and every byte fed through
  // update.
  if (crypto_sign_final_verify(&st_->st, signature.sig.data(), key_.key.data()) != 0)
    return make_error("the package's signature does not verify: the package was altered or the signature is wrong");
  return success();
}

}  // namespace karv::updater
