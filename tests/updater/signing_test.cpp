// Update keys and signatures: the key text round-trips and catches damage,
// a signature binds the package's bytes, version and target, and a signature
// by another key is told apart.
#include "updater/signing.h"

#include <gtest/gtest.h>

#include "package_maker.h"

namespace karv::updater {
namespace {

// The public key text decodes back to the same key bytes and the same id as the secret key. A
// secret key text with a trailing newline still parses.
TEST(Signing, PublicKeyTextIs152CharactersAndRoundTrips) {
  auto secret = *generate_secret_key();
  std::string text = format_public_key(secret);
  EXPECT_EQ(text.size(), 152u);
  auto pub = parse_public_key(text);
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_EQ(pub->key, public_key_of(secret).key);
  EXPECT_EQ(pub->id, secret.id);

  auto again = parse_secret_key(format_secret_key(secret) + "\n");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->key, secret.key);
}

TEST(Signing, DamagedPublicKeyTextIsRefused) {
  std::string text = format_public_key(*generate_secret_key());
  std::string flipped = text;
  // Swapping one base64 character keeps the length and the encoding valid. Only the key's
  // self-signature check can then notice the change.
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';  // inside the public key bytes
  struct Case {
    std::string text, why;
  } cases[] = {
      {flipped, "self-signature"},
      {text.substr(0, 148), "bytes"},
      {text + "AAAA", "bytes"},
      {text.substr(0, 151) + "!", "base64"},
      {"", "bytes"},
      {format_secret_key(*generate_secret_key()), "bytes"},
  };
  // Dropping 4 characters or adding 4 still decodes as base64 but gives the wrong byte count. A
  // '!' at the end fails decoding itself. The empty text and a secret key's text are both refused
  // by their byte count.
  for (const auto& c : cases) {
    auto r = parse_public_key(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
}

TEST(Signing, SignatureCoversBytesVersionAndTarget) {
  auto secret = *generate_secret_key();
  PublicKey pub = public_key_of(secret);
  std::string package = "package bytes of some length";
  auto sig = *parse_signature(test::sign_package(secret, "1.1.0", "linux-x86_64", package));

  // Every verification checks against the one signature made for 1.1.0 on linux-x86_64, feeding
  // the bytes split after the third.
  auto verify = [&](std::string_view version, std::string_view target, std::string_view bytes) {
    PackageVerifier v(pub, version, target);
    // Fed in uneven pieces: the result must not depend on how the bytes arrive.
    v.update(bytes.substr(0, 3));
    v.update(bytes.substr(3));
    return v.finish(sig);
  };
  EXPECT_TRUE(verify("1.1.0", "linux-x86_64", package).ok());
  std::string altered = package;
  altered[5] ^= 1;
  // One flipped bit, another version, another target and one extra byte each give the same "does
  // not verify" text.
  for (auto r : {verify("1.1.0", "linux-x86_64", altered), verify("2.0.0", "linux-x86_64", package),
                 verify("1.1.0", "linux-aarch64", package), verify("1.1.0", "linux-x86_64", package + "x")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("does not verify"), std::string::npos) << r.error();
  }

  // A valid signature from a different key is reported as "signed by another key", not as "does
  // not verify", so a wrong key can be told apart from damaged bytes.
  auto other = *generate_secret_key();
  auto foreign = *parse_signature(test::sign_package(other, "1.1.0", "linux-x86_64", package));
  PackageVerifier v(pub, "1.1.0", "linux-x86_64");
  v.update(package);
  auto r = v.finish(foreign);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("signed by another key"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace karv::updater
