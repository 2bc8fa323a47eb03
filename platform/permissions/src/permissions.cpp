/*
 * Answers permission requests by looking for a grant, held by a listed principal, that covers the
 * request. Enum codes outside the named values fall out of the switches and cover nothing.
 */
#include "pelm/permissions/permissions.hpp"

#include <algorithm>

namespace pelm::permissions {
namespace {

bool known(PrincipalKind kind) {
  switch (kind) {
    case PrincipalKind::User:
    case PrincipalKind::Application:
    case PrincipalKind::Agent:
      return true;
  }
  return false;
}

bool known(Level level) {
  switch (level) {
    case Level::Read:
    case Level::Comment:
    case Level::Write:
    case Level::Invite:
    case Level::Admin:
      return true;
  }
  return false;
}

bool effective(const Grant& g) { return g.state == "invited" || g.state == "accepted"; }

const std::string& requested_app(const PermissionRequest& r) {
  return std::visit([](const auto& w) -> const std::string& { return w.app; }, r.what);
}

bool covers(const Grant& g, const PermissionRequest& r) {
  if (!effective(g) || !known(g.level) || !known(g.principal.kind)) {
    return false;
  }
  // Levels compare by their byte codes, so a Write grant (2) allows Read (0) and Comment (1) but
  // not Invite (3).
  if (r.level > g.level) return false;
  switch (g.scope) {
    case Scope::Room:
      return true;
    case Scope::Application:
      // The grant holds a package id and the request a short name, so the grant's id is shortened
      // before comparing.
      return short_app_name(g.app) == requested_app(r);
  }
  return false;
}

}  // namespace

std::string short_app_name(const std::string& package_id) {
  constexpr std::string_view kPrefix = "so.pelm.";
  // The length check leaves the bare prefix "so.pelm." unchanged instead of returning an empty
  // name.
  if (package_id.starts_with(kPrefix) && package_id.size() > kPrefix.size()) {
    return package_id.substr(kPrefix.size());
  }
  return package_id;
}

PermissionContext PermissionContext::from_capabilities(std::vector<Principal> principals,
                                                       std::vector<Grant> grants) {
  PermissionContext ctx;
  ctx.principals_ = std::move(principals);
  ctx.grants_ = std::move(grants);
  return ctx;
}

bool PermissionContext::check(const PermissionRequest& request) const {
  return std::ranges::any_of(grants_, [&](const Grant& g) {
    // A grant counts for any listed principal, matched on both kind and id.
    const bool ours = std::ranges::find(principals_, g.principal) != principals_.end();
    return ours && covers(g, request);
  });
}

}  // namespace pelm::permissions
