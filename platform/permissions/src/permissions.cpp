#include "pelm/permissions/permissions.hpp"

#include <algorithm>

namespace pelm::permissions {
namespace {

constexpr std::uint8_t kScopeRoom = 0;
constexpr std::uint8_t kScopeApplication = 1;
constexpr std::uint8_t kMaxLevel = 4;
constexpr std::uint8_t kMaxPrincipalKind = 2;

bool effective(const Grant& g) { return g.state == "invited" || g.state == "accepted"; }

const std::string& requested_app(const PermissionRequest& r) {
  return std::visit([](const auto& w) -> const std::string& { return w.app; }, r.what);
}

bool covers(const Grant& g, const PermissionRequest& r) {
  if (!effective(g) || g.level_code > kMaxLevel || g.principal.kind_code > kMaxPrincipalKind) {
    return false;
  }
  if (static_cast<std::uint8_t>(r.level) > g.level_code) return false;
  switch (g.scope_code) {
    case kScopeRoom:
      return true;
    case kScopeApplication:
      return short_app_name(g.app) == requested_app(r);
    default:
      return false;
  }
}

}  // namespace

std::string short_app_name(const std::string& package_id) {
  constexpr std::string_view kPrefix = "so.pelm.";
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
    const bool ours = std::ranges::find(principals_, g.principal) != principals_.end();
    return ours && covers(g, request);
  });
}

}  // namespace pelm::permissions
