// Keys and signatures of the publisher, checked with the synchroniser's own
// signature check.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "foundation/Crypto.h"
#include "Signing.h"
#include "protocol/SigningKey.h"
#include "TempDir.h"
#include "TestSigning.h"

namespace vantis::publish {
namespace {

using namespace skarvel::test;

bool verifies(const std::string& point, const std::string& message, const std::string& signature) {
  return signature.size() == 64 &&
         vantis::content::verifyP256(reinterpret_cast<const unsigned char*>(point.data()),
                                     message.data(), message.size(),
                                     reinterpret_cast<const unsigned char*>(signature.data()));
}

TEST(SignP256, DevelopmentKeySignsWhatTheCompiledInKeyVerifies) {
  SigningKey key;
  std::string error;
  ASSERT_TRUE(loadSigningKey(vantis::content::test::devSigningKeyPath(), key, error)) << error;
  ASSERT_EQ(65u, key.publicPoint.size());
  EXPECT_EQ(0, std::memcmp(key.publicPoint.data(), vantis::content::sContentSigningKey, 65));
  // Many messages, so that signatures with a short r or s (about one in 128
  // each) are among them and must still come out as 64 bytes.
  for (int i = 0; i < 300; ++i) {
    const std::string message = "{\"packVersion\":\"" + std::to_string(i) + "\"}";
    std::string signature;
    ASSERT_TRUE(signP256(key, message, signature, error)) << error;
    ASSERT_TRUE(verifies(key.publicPoint, message, signature)) << i;
  }
}

TEST(GenerateKeyPair, MakesAP256PairThatLoadsAndSigns) {
  TempDir dir;
  std::string privatePem, publicPem, error;
  ASSERT_TRUE(generateKeyPair(privatePem, publicPem, error)) << error;
  EXPECT_NE(std::string::npos, privatePem.find("-----BEGIN PRIVATE KEY-----"));
  EXPECT_NE(std::string::npos, publicPem.find("-----BEGIN PUBLIC KEY-----"));
  writeFile(dir.file("key.pem"), privatePem);
  ASSERT_EQ(0, ::chmod(dir.file("key.pem").c_str(), 0600));
  writeFile(dir.file("key.pub.pem"), publicPem);
  SigningKey key;
  ASSERT_TRUE(loadSigningKey(dir.file("key.pem"), key, error)) << error;
  std::string signature;
  ASSERT_TRUE(signP256(key, "payload", signature, error));
  EXPECT_TRUE(verifies(key.publicPoint, "payload", signature));
  EXPECT_FALSE(verifies(key.publicPoint, "payloaD", signature));
  // The public file is what the build reads the compiled-in key from.
  const std::string command = "openssl ec -pubin -in " + dir.file("key.pub.pem") +
                              " -noout -text 2>/dev/null | grep -q prime256v1";
  EXPECT_EQ(0, std::system(command.c_str()));
}

TEST(LoadSigningKey, RefusesWhatIsNotAnUnencryptedP256PrivateKey) {
  TempDir dir;
  const std::string openssl = "openssl genpkey -out ";
  ASSERT_EQ(0, std::system((openssl + dir.file("p384.pem") +
                            " -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null")
                               .c_str()));
  ASSERT_EQ(0, std::system((openssl + dir.file("rsa.pem") +
                            " -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null")
                               .c_str()));
  ASSERT_EQ(0, std::system((openssl + dir.file("locked.pem") +
                            " -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass "
                            "pass:secret 2>/dev/null")
                               .c_str()));
  writeFile(dir.file("public.pem"),
            readFile(std::string(SKARVEL_SOURCE_DIR) + "/keys/signing-key.pub.pem"));
  writeFile(dir.file("text.pem"), "not a key\n");
  const std::string notPrivate = " holds no unencrypted PEM private key";
  const std::string notP256 = " is not a P-256 key; releases are signed with ECDSA P-256 only";
  const std::pair<std::string, std::string> rows[] = {
      {dir.file("p384.pem"), dir.file("p384.pem") + notP256},
      {dir.file("rsa.pem"), dir.file("rsa.pem") + notP256},
      {dir.file("locked.pem"), dir.file("locked.pem") + notPrivate},
      {dir.file("public.pem"), dir.file("public.pem") + notPrivate},
      {dir.file("text.pem"), dir.file("text.pem") + notPrivate},
      {dir.file("missing.pem"), "cannot read the key file " + dir.file("missing.pem")},
  };
  for (const auto& row : rows) {
    SigningKey key;
    std::string error;
    EXPECT_FALSE(loadSigningKey(row.first, key, error)) << row.first;
    EXPECT_EQ(row.second, error);
  }
}

}  // namespace
}  // namespace vantis::publish
