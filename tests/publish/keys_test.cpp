// keygen: the private key stays in a 0600 PEM file, the public key is the raw 32 bytes a
// device keeps, and an existing key is never overwritten. Bad key files are refused by name.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "publish_support.h"

using namespace publish_test;

namespace {

std::string public_of_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return "";
  unsigned char raw[32];
  size_t len = sizeof raw;
  std::string out;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_public_key(key, raw, &len) == 1) {
    out.assign(reinterpret_cast<char*>(raw), len);
  }
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

TEST(Keygen, WritesPrivatePemWithMode0600AndRaw32BytePublicKey) {
  Scratch s;
  Outcome r = publish({"keygen", "--out", s("release")});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_outcome(r, 0, keygen_said(s("release")), "");
  std::string pem = read_all(s("release.key"));
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS#8 PEM expected";
  struct stat st {};
  ASSERT_EQ(stat(s("release.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pub = read_all(s("release.pub"));
  ASSERT_EQ(pub.size(), 32u);
  EXPECT_EQ(public_of_pem(pem), pub);
  // Only the two files; the private key is not copied anywhere else.
  EXPECT_EQ(names_in(s.path()), (std::vector<std::string>{"release.key", "release.pub"}));
}

TEST(Keygen, TwoKeysDiffer) {
  Scratch s;
  for (const char* name : {"a", "b"}) {
    Outcome r = publish({"keygen", "--out", s(name)});
    expect_outcome(r, 0, keygen_said(s(name)), "");
  }
  EXPECT_NE(read_all(s("a.pub")), read_all(s("b.pub")));
}

TEST(Keygen, RefusesToOverwriteAnExistingKey) {
  Scratch s;
  Outcome r = publish({"keygen", "--out", s("release")});
  expect_outcome(r, 0, keygen_said(s("release")), "");
  std::string before = read_all(s("release.key"));
  r = publish({"keygen", "--out", s("release")});
  expect_outcome(r, 1, "",
                 "ota-publish: private key \"" + s("release.key") + "\" already exists; it is never overwritten\n");
  EXPECT_EQ(read_all(s("release.key")), before);

  // A lone public file blocks a new pair too, and no private key is left behind.
  write_all(s("other.pub"), std::string(32, 'x'));
  r = publish({"keygen", "--out", s("other")});
  expect_outcome(r, 1, "",
                 "ota-publish: public key \"" + s("other.pub") + "\" already exists; it is never overwritten\n");
  EXPECT_FALSE(exists(s("other.key")));
}

TEST(Keygen, PublicKeyVerifiesWhatThePrivateKeySigns) {
  KeyedScratch s;
  std::string message = "a message\n";
  std::string sig = openssl_sign(s.key("k0"), message);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(verifies(read_all(s.pub("k0")), message, sig));
  EXPECT_FALSE(openssl_verifies(read_all(s.pub("k1")), message, sig));
}

TEST(KeyFiles, MissingGarbageAndWrongTypeKeysAreRefusedByName) {
  KeyedScratch s;
  write_all(s("pkg"), "package\n");
  auto catalog_with = [&](const std::string& key) {
    return publish({"catalog", "--key", key, "--out", s("out"), "--version", "1", "--package",
                    "p:w:" + s("pkg") + ":tavi-x86_64"});
  };
  Outcome r = catalog_with(s("missing.key"));
  expect_outcome(r, 1, "",
                 "ota-publish: cannot read private key \"" + s("missing.key") + "\": No such file or directory\n");

  write_all(s("garbage.key"), "not a key at all\n");
  r = catalog_with(s("garbage.key"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The words in the parentheses are OpenSSL's own error string, which changes with its
  // version: the line is held whole up to them, and to its end.
  const std::string garbage = "ota-publish: cannot read private key \"" + s("garbage.key") + "\": not a PEM private key (";
  EXPECT_EQ(r.err.substr(0, garbage.size()), garbage) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 2), ")\n") << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  // An RSA key in a perfectly good PEM file: the wrong type, named as such.
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  ASSERT_NE(rsa, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  write_all(s("rsa.key"), std::string(data, static_cast<size_t>(len)));
  BIO_free(bio);
  EVP_PKEY_free(rsa);
  r = catalog_with(s("rsa.key"));
  expect_outcome(r, 1, "",
                 "ota-publish: private key \"" + s("rsa.key") + "\" is an RSA key; devices check Ed25519 signatures only\n");

  // A public key file of the wrong length.
  write_all(s("short.pub"), std::string(31, 'k'));
  r = publish({"check", s.path(), "--trusted", s("short.pub")});
  expect_outcome(r, 1, "",
                 "ota-publish: public key \"" + s("short.pub") +
                     "\" holds 31 bytes; a public key file is exactly 32 raw bytes\n");

  EXPECT_FALSE(exists(s("out")));
}
