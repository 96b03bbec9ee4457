// What a component's settings may name of the extensions (a storage
// extension, an authenticator), checked against the configuration alone:
// the same line refuses the fault at `validate`, at the start and at a
// reload, before anything is built.
//
//   extension::Catalog catalog(configured, service_extensions, offers_by_type);
//   std::vector<Error> errs = cfgmap::CheckReferences(config, catalog, sources);
//
// A configuration record that names an extension checks it in its
// CheckReferences hook (cfgmap/codec.h):
//
//   Error CheckReferences(const cfgmap::ReferenceContext& refs) const {
//     if (!storage) return {};
//     return extension::CheckReference(refs, "storage", *storage, extension::Offer::Storage);
//   }
//
// Failures, %q the ID, <what> the offer's name ("storage extension",
// "server authenticator", "HTTP client authenticator", "gRPC client
// authenticator"), <accepted> what would be taken (below):
//   "<what> %q is not configured (accepted: <accepted>)"
//   "extension %q is not a(n) <what> (accepted: <accepted>)"
//   "<what> %q is configured but not listed in service::extensions (accepted: <accepted>)"
// (the kind is told before the listing, which would not mend it).
// <accepted> is the sorted IDs of the listed extensions that offer it, else
// "none is listed; a(n) <what> is of type <types>" (the types whose factory
// offers it, sorted), else "none: no extension type of this agent is a(n)
// <what>".
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cfgmap/codec.h"
#include "component/identity.h"
#include "internal/base/error.h"

namespace quarnel::extension {

// What an extension offers the components that name it: the interfaces
// they look it up by at their start.
enum class Offer { Storage, ServerAuthenticator, HTTPClientAuthenticator, GRPCClientAuthenticator };

// "storage extension", "server authenticator", ...
const char* OfferName(Offer offer);

// The extensions a configuration sets up, as a start would run them.
class Catalog final : public cfgmap::ReferenceContext {
 public:
  // configured: each ID of the `extensions` section with what its type
  // offers; listed: `service::extensions`; types: what each extension type
  // of the agent offers (its factory's Offers()).
  Catalog(std::map<component::ID, std::set<Offer>> configured, std::vector<component::ID> listed,
          std::map<component::Type, std::set<Offer>> types);

  // Nothing when `id` names a listed extension that offers `offer`; else
  // one of the failures above.
  Error Check(const component::ID& id, Offer offer) const;
  // Only the kind: nothing when `id` is not configured, not listed, or
  // offers `offer` (for a reference whose presence another check tells, an
  // extension depended on); else "extension %q is not a(n) <what> ...".
  Error CheckKind(const component::ID& id, Offer offer) const;

 private:
  std::string Accepted(Offer offer) const;

  std::map<component::ID, std::set<Offer>> configured_;
  std::set<component::ID> listed_;
  std::map<component::Type, std::set<Offer>> types_;
};

// The check of the reference `id` at `key` (a key of the record, "::"-joined
// below it): Catalog::Check placed at the key (cfgmap::AtField). Nothing
// when refs is no Catalog.
Error CheckReference(const cfgmap::ReferenceContext& refs, std::string key, const component::ID& id, Offer offer);
// The same with Catalog::CheckKind.
Error CheckReferenceKind(const cfgmap::ReferenceContext& refs, std::string key, const component::ID& id, Offer offer);

}  // namespace quarnel::extension
