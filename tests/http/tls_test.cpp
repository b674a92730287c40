#include "http/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "support/tls_peer.hpp"

namespace lorn::http::tls {
namespace {

using test::Identity;
using test::makeIdentity;

Der derOf(const Identity& id) {
  const int size = i2d_X509(id.cert.get(), nullptr);
  Der der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(id.cert.get(), &out);
  return der;
}

// Whether leaf chains to a root of store, as a TLS handshake would verify it; intermediate, when
// given, comes from the peer (untrusted) as a server would send it.
bool verifies(X509_STORE* store, const Identity& leaf, const Identity* intermediate = nullptr) {
  STACK_OF(X509)* sent = sk_X509_new_null();
  if (intermediate != nullptr) sk_X509_push(sent, intermediate->cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.cert.get(), sent);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(sent);
  return ok;
}

int certificatesIn(X509_STORE* store) {
  int count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
  }
  return count;
}

// The system hands over roots as DER; the store built from them decides every connection. Two
// CAs, each with a leaf; each case lists which CAs the system trusts and denies, and which leaves
// must then verify.
TEST(AssembledStore, TrustsTheListedAnchorsLessTheDeniedOnes) {
  const Identity caA = makeIdentity("Anchor A", "", true, nullptr);
  const Identity caB = makeIdentity("Anchor B", "", true, nullptr);
  const Identity leafA = makeIdentity("a.example", "DNS:a.example", false, &caA);
  const Identity leafB = makeIdentity("b.example", "DNS:b.example", false, &caB);
  const Der a = derOf(caA), b = derOf(caB);
  Der truncated = a;
  truncated.resize(truncated.size() / 2);
  const Der text = {'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N'};

  struct Case {
    const char* name;
    Anchors anchors;
    bool leafAVerifies;
    bool leafBVerifies;
    int stored;
  };
  const std::vector<Case> cases = {
      {"one anchor", {{a}, {}}, true, false, 1},
      {"both anchors", {{a, b}, {}}, true, true, 2},
      {"no anchors", {{}, {}}, false, false, 0},
      {"a denied anchor is left out", {{a, b}, {b}}, true, false, 1},
      {"a denial of a certificate not listed changes nothing", {{a}, {b}}, true, false, 1},
      {"garbage beside an anchor is skipped", {{truncated, {}, text, a}, {}}, true, false, 1},
      {"an anchor listed twice is stored once", {{a, b, a}, {}}, true, true, 2},
      {"a denial covers every listing", {{a, b, b}, {b, b}}, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorePtr store = assembleStore(c.anchors);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(verifies(store.get(), leafA), c.leafAVerifies);
    EXPECT_EQ(verifies(store.get(), leafB), c.leafBVerifies);
    EXPECT_EQ(certificatesIn(store.get()), c.stored);
  }
}

// Chains end at a root, as with the roots of files: an intermediate CA listed as an anchor (which
// macOS may trust "as a root") does not end one by itself.
TEST(AssembledStore, ChainsEndAtAListedRoot) {
  const Identity root = makeIdentity("Root", "", true, nullptr);
  const Identity intermediate = makeIdentity("Intermediate", "", true, &root);
  const Identity leaf = makeIdentity("c.example", "DNS:c.example", false, &intermediate);

  StorePtr rootListed = assembleStore({{derOf(root)}, {}});
  ASSERT_NE(rootListed, nullptr);
  EXPECT_TRUE(verifies(rootListed.get(), leaf, &intermediate));
  EXPECT_FALSE(verifies(rootListed.get(), leaf));

  StorePtr intermediateListed = assembleStore({{derOf(intermediate)}, {}});
  ASSERT_NE(intermediateListed, nullptr);
  EXPECT_FALSE(verifies(intermediateListed.get(), leaf));
}

}  // namespace
}  // namespace lorn::http::tls
