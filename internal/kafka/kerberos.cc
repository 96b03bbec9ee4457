/*
 * Obtains a Kerberos ticket in process, calling libkrb5 through a table of function pointers that
 * is filled at run time. A login goes in a fixed order: context, principal, cache, options, then
 * the credentials by keytab or password, and the library itself writes the ticket to the cache
 * through the options. The handles made on the way sit in a Login object, whose destructor
 * releases them on whichever return is taken. Errors before a context exists carry a bare code;
 * later ones carry the library's text.
 */
#include "internal/kafka/kerberos.h"

#include <krb5/krb5.h>

#include "internal/base/dynlib.h"
#include "internal/base/named_file.h"

// The profile library inside libkrb5 (its header is not part of the
// development package's public set).
extern "C" {
typedef struct _profile_t* profile_t;                                  // NOLINT: the library's own name
long profile_init_path(const char* filepath, profile_t* ret_profile);  // NOLINT(readability-identifier-naming)
void profile_release(profile_t profile);                               // NOLINT(readability-identifier-naming)
}

namespace quarnel::kafka {
namespace {

// One list feeds both the table's fields and the symbol lookup, so a function added here gets both
// and the two cannot drift apart.
#define QUARNEL_KRB5_FUNCTIONS(X)           \
  X(krb5_init_context)                      \
  X(krb5_init_context_profile)              \
  X(krb5_free_context)                      \
  X(krb5_get_error_message)                 \
  X(krb5_free_error_message)                \
  X(krb5_parse_name)                        \
  X(krb5_free_principal)                    \
  X(krb5_cc_resolve)                        \
  X(krb5_cc_close)                          \
  X(krb5_kt_resolve)                        \
  X(krb5_kt_close)                          \
  X(krb5_get_init_creds_opt_alloc)          \
  X(krb5_get_init_creds_opt_free)           \
  X(krb5_get_init_creds_opt_set_out_ccache) \
  X(krb5_get_init_creds_password)           \
  X(krb5_get_init_creds_keytab)             \
  X(krb5_free_cred_contents)                \
  X(profile_init_path)                      \
  X(profile_release)

struct Krb5 {
// decltype takes the pointer type from the declaration without referring to the symbol, so the
// program does not need to link against the library.
#define QUARNEL_KRB5_FIELD(name) decltype(&::name) name = nullptr;
  QUARNEL_KRB5_FUNCTIONS(QUARNEL_KRB5_FIELD)
#undef QUARNEL_KRB5_FIELD
};

const LoadedFunctions<Krb5>& Krb5Library() {
  // A function-local static is initialised once, also when several threads log in at the same
  // time.
  static const LoadedFunctions<Krb5> loaded([](Krb5& t) {
    DynamicLibrary lib("libkrb5", "libkrb5.so.3");
#define QUARNEL_KRB5_RESOLVE(name) lib.Resolve(t.name, #name);
    QUARNEL_KRB5_FUNCTIONS(QUARNEL_KRB5_RESOLVE)
#undef QUARNEL_KRB5_RESOLVE
    return lib.Done();
  });
  return loaded;
}

// Frees what one login made, in reverse order.
struct Login {
  // Refers to the static table, which outlives any login.
  const Krb5& k;
  krb5_context ctx = nullptr;
  krb5_principal client = nullptr;
  krb5_ccache cc = nullptr;
  krb5_keytab kt = nullptr;
  krb5_get_init_creds_opt* opt = nullptr;
  krb5_creds creds{};
  // creds is a plain struct with no null state to test, so this flag tells the destructor whether
  // there are contents to free.
  bool has_creds = false;
  ~Login() {
    if (has_creds) k.krb5_free_cred_contents(ctx, &creds);
    if (opt != nullptr) k.krb5_get_init_creds_opt_free(ctx, opt);
    if (kt != nullptr) k.krb5_kt_close(ctx, kt);
    if (cc != nullptr) k.krb5_cc_close(ctx, cc);
    if (client != nullptr) k.krb5_free_principal(ctx, client);
    // Last, because the calls above take the context as an argument.
    if (ctx != nullptr) k.krb5_free_context(ctx);
  }
  // Copies the text before giving the library's string back, and falls back to "error <code>" when
  // the library has none.
  std::string Message(krb5_error_code code) const {
    const char* m = k.krb5_get_error_message(ctx, code);
    std::string out = m != nullptr ? m : "error " + std::to_string(code);
    if (m != nullptr) k.krb5_free_error_message(ctx, m);
    return out;
  }
};

}  // namespace

Error KerberosLogin(const KerberosLoginOptions& o) {
  // Leaves before any pointer of the table is used, since they may be null after a failed load.
  if (Error err = Krb5Library().err) return err;
  const Krb5& k = Krb5Library().table;
  Login l{k};
  if (!o.config_file.empty()) {
    // The library opens the file itself, waiting on a FIFO: it gets a
    // regular file only.
    if (Result<std::string> text = ReadNamedFile("config_file", o.config_file); !text.ok()) {
      return Errorf("kerberos configuration: {}", text.error());
    }
    profile_t profile = nullptr;
    if (long code = k.profile_init_path(o.config_file.c_str(), &profile); code != 0) {
      // There is no context yet to ask for a message, so the number itself is reported.
      return Errorf("kerberos configuration {}: error {}", o.config_file, code);
    }
    krb5_error_code code = k.krb5_init_context_profile(profile, 0, &l.ctx);
    // Released before the result is looked at, so the error return does not leak it.
    k.profile_release(profile);
    if (code != 0) return Errorf("kerberos configuration {}: error {}", o.config_file, code);
  } else if (krb5_error_code code = k.krb5_init_context(&l.ctx); code != 0) {
    return Errorf("kerberos configuration: error {}", code);
  }
  if (krb5_error_code code = k.krb5_parse_name(l.ctx, o.principal.c_str(), &l.client); code != 0) {
    return Errorf("kerberos login of {}: {}", o.principal, l.Message(code));
  }
  if (krb5_error_code code = k.krb5_cc_resolve(l.ctx, o.ccache.c_str(), &l.cc); code != 0) {
    return Errorf("kerberos login of {}: {}", o.principal, l.Message(code));
  }
  if (krb5_error_code code = k.krb5_get_init_creds_opt_alloc(l.ctx, &l.opt); code != 0) {
    return Errorf("kerberos login of {}: {}", o.principal, l.Message(code));
  }
  // The cache is initialised with the client and receives the ticket.
  if (krb5_error_code code = k.krb5_get_init_creds_opt_set_out_ccache(l.ctx, l.opt, l.cc); code != 0) {
    return Errorf("kerberos login of {}: {}", o.principal, l.Message(code));
  }
  krb5_error_code code = 0;
  // The keytab wins when both a keytab and a password are given.
  if (!o.keytab_file.empty()) {
    if (Result<std::string> text = ReadNamedFile("keytab_file", o.keytab_file); !text.ok()) {
      return Errorf("kerberos login of {}: {}", o.principal, text.error());
    }
    // The explicit type keeps libkrb5 from reading a path with a colon as "type:name";
    // /etc/a.keytab becomes FILE:/etc/a.keytab.
    const std::string name = "FILE:" + o.keytab_file;
    code = k.krb5_kt_resolve(l.ctx, name.c_str(), &l.kt);
    // Runs only with a resolved keytab; either failure falls through to the shared check below.
    if (code == 0) code = k.krb5_get_init_creds_keytab(l.ctx, &l.creds, l.client, l.kt, 0, nullptr, l.opt);
  } else {
    // The null prompter keeps the library from asking for input on a terminal, and the null
    // service name requests a ticket-granting ticket.
    code = k.krb5_get_init_creds_password(l.ctx, &l.creds, l.client, o.password.c_str(), nullptr, nullptr, 0, nullptr,
                                          l.opt);
  }
  if (code != 0) return Errorf("kerberos login of {}: {}", o.principal, l.Message(code));
  l.has_creds = true;
  return {};
}

}  // namespace quarnel::kafka
