/*
 * Checks that an extension named by another component's settings exists, is of the right kind and
 * is listed, and builds the failure text. CheckReference and CheckReferenceKind take the codec's
 * generic context, find the Catalog behind it and place its error at the settings key. The Catalog
 * holds what was configured, listed and offered, and is only read after its construction.
 */
#include "extension/references.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace quarnel::extension {

const char* OfferName(Offer offer) {
  switch (offer) {
    case Offer::Storage: return "storage extension";
    case Offer::ServerAuthenticator: return "server authenticator";
    case Offer::HTTPClientAuthenticator: return "HTTP client authenticator";
    case Offer::GRPCClientAuthenticator: return "gRPC client authenticator";
  }
  return "extension";
}

namespace {

// "a storage extension", "an HTTP client authenticator".
std::string WithArticle(Offer offer) {
  // The article follows the first letter: only the HTTP name starts with a capital H and is spoken
  // with a vowel, the others start with "s" or "g" and take "a".
  const std::string_view what = OfferName(offer);
  return fmt::format("{} {}", what.front() == 'H' ? "an" : "a", what);
}

}  // namespace

Catalog::Catalog(std::map<component::ID, std::set<Offer>> configured, std::vector<component::ID> listed,
                 std::map<component::Type, std::set<Offer>> types)
    : configured_(std::move(configured)), listed_(listed.begin(), listed.end()), types_(std::move(types)) {}

// The map iterates in ID order, so the text is the same for each run. An extension that offers the
// kind but is not listed is left out, since naming it would not pass Check.
std::string Catalog::Accepted(Offer offer) const {
  std::vector<std::string> ids;
  for (const auto& [id, offers] : configured_) {
    if (listed_.count(id) != 0 && offers.count(offer) != 0) ids.push_back(id.String());
  }
  if (!ids.empty()) return fmt::format("{}", fmt::join(ids, ", "));
  std::vector<std::string> names;
  for (const auto& [type, offers] : types_) {
    if (offers.count(offer) != 0) names.push_back(type.String());
  }
  if (!names.empty()) {
    return fmt::format("none is listed; {} is of type {}", WithArticle(offer), fmt::join(names, ", "));
  }
  return fmt::format("none: no extension type of this agent is {}", WithArticle(offer));
}

Error Catalog::Check(const component::ID& id, Offer offer) const {
  auto it = configured_.find(id);
  if (it == configured_.end()) {
    return Errorf("{} {} is not configured (accepted: {})", OfferName(offer), Quote(id.String()), Accepted(offer));
  }
  if (it->second.count(offer) == 0) {
    return Errorf("extension {} is not {} (accepted: {})", Quote(id.String()), WithArticle(offer), Accepted(offer));
  }
  if (listed_.count(id) == 0) {
    return Errorf("{} {} is configured but not listed in service::extensions (accepted: {})", OfferName(offer),
                  Quote(id.String()), Accepted(offer));
  }
  return {};
}

Error Catalog::CheckKind(const component::ID& id, Offer offer) const {
  auto it = configured_.find(id);
  // With these three cases gone, Check can fail only on the kind, so its other two messages cannot
  // appear from here.
  if (it == configured_.end() || listed_.count(id) == 0 || it->second.count(offer) != 0) return {};
  return Check(id, offer);
}

Error CheckReferenceKind(const cfgmap::ReferenceContext& refs, std::string key, const component::ID& id, Offer offer) {
  // A context of another type carries no extensions to check against, so the reference passes.
  const auto* catalog = dynamic_cast<const Catalog*>(&refs);
  if (catalog == nullptr) return {};
  Error err = catalog->CheckKind(id, offer);
  if (!err) return {};
  return cfgmap::AtField(std::move(key), std::move(err));
}

Error CheckReference(const cfgmap::ReferenceContext& refs, std::string key, const component::ID& id, Offer offer) {
  const auto* catalog = dynamic_cast<const Catalog*>(&refs);
  if (catalog == nullptr) return {};
  Error err = catalog->Check(id, offer);
  if (!err) return {};
  return cfgmap::AtField(std::move(key), std::move(err));
}

}  // namespace quarnel::extension
