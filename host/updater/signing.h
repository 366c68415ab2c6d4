// Update keys and package signatures: Ed25519 key pairs with a key id, the
// 152-character public key text the program is built with, and streaming
// signing and verification of a package bound to its version and target.
// The formats are described in docs/updater.md.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace karv::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct SecretKey {
  KeyId id{};
  std::array<std::uint8_t, 64> key{};  // libsodium's form: seed, then public key
};

struct PackageSignature {
  KeyId id{};
  std::array<std::uint8_t, 64> sig{};
};

std::string key_id_hex(const KeyId& id);

// Makes a new key pair with a random key id.
Result<SecretKey> generate_secret_key();
PublicKey public_key_of(const SecretKey& secret);

// The public key text: base64 of 114 bytes, carrying a signature of the key
// by itself so that a mistyped or cut key is caught when it is read.
std::string format_public_key(const SecretKey& secret);
Result<PublicKey> parse_public_key(std::string_view text);

// The secret key file's text (never committed; kept by the maker).
std::string format_secret_key(const SecretKey& secret);
Result<SecretKey> parse_secret_key(std::string_view text);

// The signature text of the manifest: base64 of the key id and the signature.
std::string format_signature(const PackageSignature& s);
Result<PackageSignature> parse_signature(std::string_view text);

// Fails when `signature` was made by another key than `key`.
Result<void> check_signer(const PublicKey& key, const PackageSignature& signature);

// Feeds a package through Ed25519ph; the signed message is a fixed header
// naming the version and target, followed by the package bytes, so that a
// signature cannot be carried over to another version or platform.
class PackageSigner {
 public:
  PackageSigner(const SecretKey& key, std::string_view version, std::string_view target);
  ~PackageSigner();
  void update(std::string_view bytes);
  PackageSignature finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
  SecretKey key_;
};

class PackageVerifier {
 public:
  PackageVerifier(const PublicKey& key, std::string_view version, std::string_view target);
  ~PackageVerifier();
  void update(std::string_view bytes);
  // Fails when the signature is by another key or does not match the bytes.
  Result<void> finish(const PackageSignature& signature);

 private:
  struct State;
  std::unique_ptr<State> st_;
  PublicKey key_;
};

// libsodium must be initialised before any other call here; idempotent.
Result<void> init_crypto();

}  // namespace karv::updater
