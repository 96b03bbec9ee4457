#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/tlslib/tlslib.h"

namespace quarnel::tlslib {
namespace {

// Each library loads by its ABI name with every function the program calls
// from it; a missing library, or one without those functions, is refused
// with a text naming it.
TEST(OpenSslLoader, LoadsBothLibrariesAndNamesWhatIsMissing) {
  struct Case {
    bool ssl;
    const char* soname;
    std::string want_prefix;  // empty: loads
  };
  const std::vector<Case> cases = {
      {false, "libcrypto.so.3", ""},
      {true, "libssl.so.3", ""},
      {false, "libquarnel-no-such-library.so.9", "cannot load libcrypto (libquarnel-no-such-library.so.9): "},
      {true, "libquarnel-no-such-library.so.9", "cannot load libssl (libquarnel-no-such-library.so.9): "},
      {false, "libz.so.1", "cannot load libcrypto (libz.so.1): no function BIO_ctrl"},
      {true, "libz.so.1", "cannot load libssl (libz.so.1): no function OPENSSL_cipher_name"},
      // libssl's handle also finds its libcrypto, but not libcrypto's table
      // through libcrypto alone.
      {true, "libcrypto.so.3", "cannot load libssl (libcrypto.so.3): no function OPENSSL_cipher_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    const Error err = c.ssl ? TryLoadSsl(c.soname) : TryLoadCrypto(c.soname);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message().rfind(c.want_prefix, 0), 0u) << err.Message();
    }
  }
  EXPECT_FALSE(LoadCrypto()) << LoadCrypto().Message();
  EXPECT_FALSE(LoadSsl()) << LoadSsl().Message();
}

// Calls go through the forwarding definitions to the library: a digest,
// the variadic error call behind ERR_raise_data with its formatted text,
// and a TLS context with an option set through a macro.
TEST(OpenSslLoader, ForwardsToTheLoadedLibraries) {
  ASSERT_FALSE(LoadSsl());
  const std::string abc = "abc";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ASSERT_EQ(SHA256(reinterpret_cast<const unsigned char*>(abc.data()), abc.size(), digest), digest);
  std::string hex;
  for (unsigned char c : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  ERR_clear_error();
  ERR_raise_data(ERR_LIB_SSL, SSL_R_CERT_CB_ERROR, "%s %d", "bad pair", 7);
  const char* data = nullptr;
  int flags = 0;
  const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  EXPECT_EQ(ERR_GET_REASON(code), SSL_R_CERT_CB_ERROR);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data, "bad pair 7");
  EXPECT_EQ(ERR_get_error(), 0u);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);  // SSL_CTX_ctrl
  EXPECT_NE(SSL_CTX_get_mode(ctx) & SSL_MODE_RELEASE_BUFFERS, 0);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace quarnel::tlslib
