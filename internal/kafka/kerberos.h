// Kerberos logins in process with libkrb5 (loaded on first use): a password
// or keytab login whose ticket-granting ticket goes into the credentials
// cache the caller names (the Kafka client's own, "FILE:<path>").
//
//   Error err = KerberosLogin({.principal = "agent@EXAMPLE.TEST", .password = pw, .ccache = "FILE:/run/x/cc"});
//
// Texts: "cannot load libkrb5 (libkrb5.so.3): ...", "kerberos configuration
// %s: %s", "kerberos login of %s: %s" (the library's message).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace quarnel::kafka {

struct KerberosLoginOptions {
  std::string principal{};    // name@REALM
  std::string password{};     // used when keytab_file is empty
  std::string keytab_file{};  // a keytab login when set
  std::string config_file{};  // empty: the library's defaults
  std::string ccache{};       // where the ticket goes
};

Error KerberosLogin(const KerberosLoginOptions& opts);

}  // namespace quarnel::kafka
