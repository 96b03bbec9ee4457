// OpenSSL's functions, resolved from libcrypto and libssl loaded when first
// needed.
//
// The agent does not link OpenSSL: with an idle TLS-less configuration the
// two libraries still cost about 1.7 MB resident, their relocations and
// the loader's work alone. Every OpenSSL function the code calls, directly,
// through OpenSSL's macros (SSL_CTX_set_mode is SSL_CTX_ctrl, ERR_raise is
// ERR_new, ERR_set_debug and ERR_set_error ...) or through Boost.Asio's SSL
// streams, is defined here under its own name and forwards to the library
// (dlopen of its ABI name). A new call of an OpenSSL function fails the
// agent's link until it is added to a list below.
//
// libcurl, loaded on its own first use, needs libssl too: dlopen of the
// same ABI names gives the one instance of each library, whoever loads it
// first. The program uses no OpenSSL data symbol (they could not be
// forwarded).
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdarg>

#include "internal/base/dynlib.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::tlslib {
namespace {

// The number in each soname is the library's ABI version. It has to match the OpenSSL headers
// included above, because the pointer types in the tables come from the lists below and nothing
// checks them against the loaded library.
constexpr const char* kCryptoLibrary = "libcrypto.so.3";
constexpr const char* kSslLibrary = "libssl.so.3";

// libcrypto's functions of fixed arity: result, name, parameters,
// arguments, the result when the library is not loaded. ERR_vset_error
// serves the variadic ERR_set_error.
#define QUARNEL_CRYPTO_FUNCTIONS(X)                                                                               \
  X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg), 0)                           \
  X(size_t, BIO_ctrl_pending, (BIO * b), (b), 0)                                                                  \
  X(int, BIO_free, (BIO * b), (b), 0)                                                                             \
  X(BIO*, BIO_new, (const BIO_METHOD* type), (type), nullptr)                                                     \
  X(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO * *bio2, size_t writebuf2),                        \
    (bio1, writebuf1, bio2, writebuf2), 0)                                                                        \
  X(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len), nullptr)                                       \
  X(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen), -1)                                          \
  X(const BIO_METHOD*, BIO_s_mem, (void), (), nullptr)                                                            \
  X(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen), -1)                                   \
  X(int, CRYPTO_get_ex_new_index,                                                                                 \
    (int class_index, long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,                    \
     CRYPTO_EX_free* free_func),                                                                                  \
    (class_index, argl, argp, new_func, dup_func, free_func), -1)                                                 \
  X(void, ERR_clear_error, (void), (), void())                                                                    \
  X(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len), NoErrorText(buf, len))     \
  X(unsigned long, ERR_get_error, (void), (), 0)                                                                  \
  X(const char*, ERR_lib_error_string, (unsigned long e), (e), nullptr)                                           \
  X(void, ERR_new, (void), (), void())                                                                            \
  X(unsigned long, ERR_peek_error, (void), (), 0)                                                                 \
  X(const char*, ERR_reason_error_string, (unsigned long e), (e), nullptr)                                        \
  X(void, ERR_set_debug, (const char* file, int line, const char* func), (file, line, func), void())              \
  X(void, ERR_vset_error, (int lib, int reason, const char* fmt, va_list args), (lib, reason, fmt, args), void()) \
  X(int, EVP_Digest,                                                                                              \
    (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl),    \
    (data, count, md, size, type, impl), 0)                                                                       \
  X(int, EVP_DigestSign,                                                                                          \
    (EVP_MD_CTX * ctx, unsigned char* sigret, size_t* siglen, const unsigned char* tbs, size_t tbslen),           \
    (ctx, sigret, siglen, tbs, tbslen), 0)                                                                        \
  X(int, EVP_DigestSignInit, (EVP_MD_CTX * c, EVP_PKEY_CTX * *pc, const EVP_MD* md, ENGINE* e, EVP_PKEY* k),      \
    (c, pc, md, e, k), 0)                                                                                         \
  X(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx), void())                                                     \
  X(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)                                                             \
  X(const EVP_MD*, EVP_md5, (void), (), nullptr)                                                                  \
  X(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey), void())                                                       \
  X(int, EVP_PKEY_get_base_id, (const EVP_PKEY* pkey), (pkey), 0)                                                 \
  X(const EVP_MD*, EVP_sha1, (void), (), nullptr)                                                                 \
  X(const EVP_MD*, EVP_sha256, (void), (), nullptr)                                                               \
  X(const EVP_MD*, EVP_sha512, (void), (), nullptr)                                                               \
  X(void, OPENSSL_sk_free, (OPENSSL_STACK * st), (st), void())                                                    \
  X(OPENSSL_STACK*, OPENSSL_sk_new_null, (void), (), nullptr)                                                     \
  X(int, OPENSSL_sk_push, (OPENSSL_STACK * st, const void* data), (st, data), 0)                                  \
  X(EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO * bp, EVP_PKEY * *x, pem_password_cb * cb, void* u), (bp, x, cb, u), \
    nullptr)                                                                                                      \
  X(X509*, PEM_read_bio_X509, (BIO * bp, X509 * *x, pem_password_cb * cb, void* u), (bp, x, cb, u), nullptr)      \
  X(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md), nullptr)           \
  X(int, X509_NAME_print_ex, (BIO * out, const X509_NAME* nm, int indent, unsigned long flags),                   \
    (out, nm, indent, flags), -1)                                                                                 \
  X(int, X509_STORE_add_cert, (X509_STORE * store, X509 * x), (store, x), 0)                                      \
  X(void, X509_STORE_free, (X509_STORE * store), (store), void())                                                 \
  X(X509_STORE*, X509_STORE_new, (void), (), nullptr)                                                             \
  X(int, X509_STORE_set_default_paths, (X509_STORE * store), (store), 0)                                          \
  X(int, X509_STORE_up_ref, (X509_STORE * store), (store), 0)                                                     \
  X(int, X509_check_private_key, (const X509* x509, const EVP_PKEY* pkey), (x509, pkey), 0)                       \
  X(void, X509_free, (X509 * x), (x), void())                                                                     \
  X(X509_NAME*, X509_get_subject_name, (const X509* x), (x), nullptr)                                             \
  X(const char*, X509_verify_cert_error_string, (long n), (n), "unknown certificate error")

// libssl's functions, the same way.
#define QUARNEL_SSL_FUNCTIONS(X)                                                                                      \
  X(const char*, OPENSSL_cipher_name, (const char* rfc_name), (rfc_name), nullptr)                                    \
  X(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0)                   \
  X(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx), void())                                                               \
  X(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx), nullptr)                                        \
  X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx), nullptr)                                   \
  X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx), nullptr)                                   \
  X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx), nullptr)                                 \
  X(int, SSL_CTX_get_verify_mode, (const SSL_CTX* ctx), (ctx), 0)                                                     \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method), nullptr)                                             \
  X(void, SSL_CTX_set1_cert_store, (SSL_CTX * ctx, X509_STORE * store), (ctx, store), void())                         \
  X(void, SSL_CTX_set_alpn_select_cb, (SSL_CTX * ctx, SSL_CTX_alpn_select_cb_func cb, void* arg), (ctx, cb, arg),     \
    void())                                                                                                           \
  X(void, SSL_CTX_set_cert_cb, (SSL_CTX * ctx, int (*cb)(SSL*, void*), void* arg), (ctx, cb, arg), void())            \
  X(void, SSL_CTX_set_cert_store, (SSL_CTX * ctx, X509_STORE * store), (ctx, store), void())                          \
  X(int, SSL_CTX_set_cipher_list, (SSL_CTX * ctx, const char* str), (ctx, str), 0)                                    \
  X(int, SSL_CTX_set_ciphersuites, (SSL_CTX * ctx, const char* str), (ctx, str), 0)                                   \
  X(void, SSL_CTX_set_client_hello_cb, (SSL_CTX * ctx, SSL_client_hello_cb_fn cb, void* arg), (ctx, cb, arg), void()) \
  X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u), void())                         \
  X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx), 0)                                                 \
  X(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data), 0)                              \
  X(void, SSL_CTX_set_info_callback, (SSL_CTX * ctx, void (*cb)(const SSL*, int, int)), (ctx, cb), void())            \
  X(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op), 0)                                        \
  X(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb cb), (ctx, mode, cb), void())                   \
  X(int, SSL_CTX_up_ref, (SSL_CTX * ctx), (ctx), 0)                                                                   \
  X(int, SSL_accept, (SSL * ssl), (ssl), -1)                                                                          \
  X(int, SSL_connect, (SSL * ssl), (ssl), -1)                                                                         \
  X(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg), 0)                           \
  X(void, SSL_free, (SSL * ssl), (ssl), void())                                                                       \
  X(void, SSL_get0_alpn_selected, (const SSL* ssl, const unsigned char** data, unsigned int* len), (ssl, data, len),  \
    NoProtocol(data, len))                                                                                            \
  X(SSL_CTX*, SSL_get_SSL_CTX, (const SSL* ssl), (ssl), nullptr)                                                      \
  X(int, SSL_get_error, (const SSL* ssl, int ret), (ssl, ret), SSL_ERROR_SSL)                                         \
  X(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx), nullptr)                                           \
  X(int, SSL_get_shutdown, (const SSL* ssl), (ssl), 0)                                                                \
  X(long, SSL_get_verify_result, (const SSL* ssl), (ssl), X509_V_ERR_UNSPECIFIED)                                     \
  X(SSL*, SSL_new, (SSL_CTX * ctx), (ctx), nullptr)                                                                   \
  X(int, SSL_pending, (const SSL* ssl), (ssl), 0)                                                                     \
  X(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num), -1)                                              \
  X(int, SSL_select_next_proto,                                                                                       \
    (unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,                         \
     const unsigned char* client, unsigned int client_len),                                                           \
    (out, outlen, in, inlen, client, client_len), OPENSSL_NPN_NO_OVERLAP)                                             \
  X(int, SSL_set1_host, (SSL * ssl, const char* hostname), (ssl, hostname), 0)                                        \
  X(void, SSL_set_bio, (SSL * ssl, BIO * rbio, BIO * wbio), (ssl, rbio, wbio), void())                                \
  X(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data), 0)                                      \
  X(int, SSL_set_fd, (SSL * ssl, int fd), (ssl, fd), 0)                                                               \
  X(void, SSL_set_hostflags, (SSL * ssl, unsigned int flags), (ssl, flags), void())                                   \
  X(void, SSL_set_verify, (SSL * ssl, int mode, SSL_verify_cb cb), (ssl, mode, cb), void())                           \
  X(int, SSL_shutdown, (SSL * ssl), (ssl), -1)                                                                        \
  X(int, SSL_use_cert_and_key, (SSL * ssl, X509 * x509, EVP_PKEY * key, STACK_OF(X509) * chain, int override),        \
    (ssl, x509, key, chain, override), 0)                                                                             \
  X(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num), -1)                                       \
  X(const SSL_METHOD*, TLS_client_method, (void), (), nullptr)                                                        \
  X(const SSL_METHOD*, TLS_method, (void), (), nullptr)                                                               \
  X(const SSL_METHOD*, TLS_server_method, (void), (), nullptr)

// Makes a list entry into a pointer member that starts null: the entry for BIO_free becomes
// int(*BIO_free)(BIO * b) = nullptr. The args and fallback columns are ignored here and serve the
// forwarding definitions at the end. One entry thus gives the member, its lookup and its
// definition, so the three cannot drift apart.
#define QUARNEL_OPENSSL_FIELD(result, name, params, args, fallback) result(*name) params = nullptr;
// Makes the same entry into a lookup, such as lib.Resolve(t.BIO_free, "BIO_free"). It relies on
// variables called lib and t where the list is expanded, so the two loading functions below must
// keep those names.
#define QUARNEL_OPENSSL_RESOLVE(result, name, params, args, fallback) lib.Resolve(t.name, #name);

// The members are named after the symbols they hold (Resolve looks each up
// by its member's name).
// NOLINTBEGIN(readability-identifier-naming)
struct CryptoTable {
  // LoadCryptoTable fills the pointers. After a failed load some of them may still be null, which
  // is why the forwarding code takes the table from Crypto(), where a failed load gives no table
  // at all.
  QUARNEL_CRYPTO_FUNCTIONS(QUARNEL_OPENSSL_FIELD)
};

// Kept apart from CryptoTable because the libraries load separately: a user that just hashes calls
// LoadCrypto and leaves libssl unloaded.
struct SslTable {
  QUARNEL_SSL_FUNCTIONS(QUARNEL_OPENSSL_FIELD)
};
// NOLINTEND(readability-identifier-naming)

Error LoadCryptoTable(const char* soname, CryptoTable& t) {
  // The first argument is the name used in error texts and the second the file to load. Given
  // libz.so.1, the error reads "cannot load libcrypto (libz.so.1): no function BIO_ctrl". Neither
  // this line nor the lookups return early; Done() gives the outcome of them all.
  DynamicLibrary lib("libcrypto", soname);
  // The lookups run in list order, and the tests expect the error to name BIO_ctrl, the first
  // entry. An entry put ahead of it changes that text and needs the test changed with it.
  QUARNEL_CRYPTO_FUNCTIONS(QUARNEL_OPENSSL_RESOLVE)
  return lib.Done();
}

// Does not load libcrypto's table itself; SslLibrary sees to that first, while TryLoadSsl calls
// straight in here.
Error LoadSslTable(const char* soname, SslTable& t) {
  DynamicLibrary lib("libssl", soname);
  // An entry belongs in the list of the library that exports it, whatever its prefix:
  // OPENSSL_cipher_name comes from libssl, and in the libcrypto list it would make every load of
  // libcrypto fail, since a single missing function refuses the whole library.
  QUARNEL_SSL_FUNCTIONS(QUARNEL_OPENSSL_RESOLVE)
  return lib.Done();
}

#undef QUARNEL_OPENSSL_FIELD
#undef QUARNEL_OPENSSL_RESOLVE

// Never destroyed: OpenSSL's own clean-up at exit may still call in.
const LoadedFunctions<CryptoTable>& CryptoLibrary() {
  // The local static runs the load once, on the first call, and other threads arriving meanwhile
  // wait for it. A failure is kept just like a success: later calls see the same error and do not
  // try again, so a library installed while the process runs is not picked up.
  static const auto* loaded = new LoadedFunctions<CryptoTable>(
      [](CryptoTable& t) { return LoadCryptoTable(kCryptoLibrary, t); });
  return *loaded;
}

const LoadedFunctions<SslTable>& SslLibrary() {
  // This initialiser calls CryptoLibrary, whose own static is then built inside this one. The
  // nesting works because CryptoLibrary does not call back; if it came to use SslLibrary, the
  // first load would wait on itself.
  static const auto* loaded = new LoadedFunctions<SslTable>([](SslTable& t) -> Error {
    // With libcrypto missing, its own error is returned and libssl is not tried, so the text names
    // the library that is really absent. It also means that a table from Ssl() implies one from
    // Crypto(), though not the other way round.
    if (Error err = CryptoLibrary().err) return err;
    return LoadSslTable(kSslLibrary, t);
  });
  return *loaded;
}

// The tables, or null when their library is not loaded.
const CryptoTable* Crypto() {
  // Forwarded libcrypto calls come through here, so an OpenSSL call made before LoadCrypto still
  // triggers the load. After that the cost is the check of the static and the test of the stored
  // error.
  const LoadedFunctions<CryptoTable>& l = CryptoLibrary();
  // Gives null even if just one function was missing, so callers test the table once instead of
  // each pointer. The address stays valid until the process ends, because the object holding the
  // table is not deleted.
  return l.err ? nullptr : &l.table;
}

// Null when either library failed, since SslLibrary carries libcrypto's error as its own. The
// first call may therefore load two libraries.
const SslTable* Ssl() {
  const LoadedFunctions<SslTable>& l = SslLibrary();
  return l.err ? nullptr : &l.table;
}

// Fallbacks that write through their out-parameters.
void NoErrorText(char* buf, size_t len) {
  // ERR_error_string_n returns nothing, so its caller reads buf without knowing that the call did
  // not go through. The terminator makes that an empty text instead of uninitialised bytes. With
  // len 0 there is no room even for the terminator, and buf is left alone.
  if (buf != nullptr && len > 0) buf[0] = '\0';
}

// A null pointer with length 0 is how SSL_get0_alpn_selected reports that no protocol was agreed,
// so callers need no extra case. Both outputs are set because a caller may look at either one.
void NoProtocol(const unsigned char** data, unsigned int* len) {
  if (data != nullptr) *data = nullptr;
  if (len != nullptr) *len = 0;
}

}  // namespace

// Returns the stored outcome by value. The first call does the work, so it can take noticeably
// longer than later ones.
Error LoadCrypto() { return CryptoLibrary().err; }

// Covers both libraries, so a TLS user that got no error here need not call LoadCrypto as well.
Error LoadSsl() { return SslLibrary().err; }

Error TryLoadCrypto(const char* soname) {
  // The table is local and dropped on return; just the outcome counts. The table behind Crypto()
  // is untouched, so trying a wrong soname does not spoil a later LoadCrypto, which the tests call
  // after several refused names.
  CryptoTable t;
  return LoadCryptoTable(soname, t);
}

// Skips the libcrypto step that LoadSsl takes, so a failure text speaks of libssl and the soname
// given here.
Error TryLoadSsl(const char* soname) {
  SslTable t;
  return LoadSslTable(soname, t);
}

}  // namespace quarnel::tlslib

using quarnel::tlslib::Crypto;
using quarnel::tlslib::NoErrorText;
using quarnel::tlslib::NoProtocol;
using quarnel::tlslib::Ssl;

extern "C" {

// Puts the table getter in front of an entry's five columns and hands them to
// QUARNEL_DYNLIB_FORWARD, which defines the OpenSSL function. It is variadic so that the entry
// passes through whole; the commas inside the parenthesised parameter lists do not split it.
#define QUARNEL_CRYPTO_FORWARD(...) QUARNEL_DYNLIB_FORWARD(Crypto, __VA_ARGS__)
#define QUARNEL_SSL_FORWARD(...) QUARNEL_DYNLIB_FORWARD(Ssl, __VA_ARGS__)
// The definitions need C linkage to match OpenSSL's declarations, and the using-declarations above
// let the fallback column call NoErrorText and NoProtocol. Fallbacks must read as failure to the
// caller, so 0 is not right everywhere: SSL_get_verify_result would then report X509_V_OK, hence
// X509_V_ERR_UNSPECIFIED. SSL_get_error gives SSL_ERROR_SSL, a fatal error, since SSL_ERROR_NONE
// would mean success and a want-read result would ask the caller to try again.
QUARNEL_CRYPTO_FUNCTIONS(QUARNEL_CRYPTO_FORWARD)
QUARNEL_SSL_FUNCTIONS(QUARNEL_SSL_FORWARD)
#undef QUARNEL_CRYPTO_FORWARD
#undef QUARNEL_SSL_FORWARD

// What ERR_raise_data expands to last: the error's text formatted from
// the arguments.
void ERR_set_error(int lib, int reason, const char* fmt, ...) {
  // Written by hand because a C function cannot pass its variable arguments on to another variadic
  // one. ERR_vset_error takes them as a va_list instead and does the formatting: "%s %d" with "bad
  // pair" and 7 is stored as "bad pair 7".
  const auto* t = Crypto();
  // Leaving before va_start means there is no va_end to owe. The error is dropped, which agrees
  // with ERR_get_error and ERR_peek_error returning 0, an empty queue, when the library is absent.
  if (t == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  // Fills in the queue entry that ERR_new opened earlier in the same ERR_raise_data expansion.
  // ERR_new and ERR_set_debug are forwarded through the same table, so the three steps work on one
  // queue.
  t->ERR_vset_error(lib, reason, fmt, ap);
  // The callee may have consumed ap, so its value is no longer usable; va_end is all that may be
  // done with it.
  va_end(ap);
}

}  // extern "C"
