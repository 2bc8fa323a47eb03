/*
 * Turns held document replicas into the HeldResources form that local_entries and the broker-aware
 * planning_catalogue take, so both catalogue builders describe held documents the same way.
 */
#include "pelm/agent/held_catalogue.hpp"

namespace pelm::agent {

// Produces one entry per replica, in the order given. Each replica's app is dereferenced, so it
// must not be null; resources and denoted content are both read from that replica's doc under the
// same context.
std::vector<HeldResources> held_resources(std::span<const Replica* const> held,
                                          const actions::CatalogueContext& context) {
  std::vector<HeldResources> out;
  out.reserve(held.size());
  for (const Replica* replica : held) {
    const AppEntry& row = *replica->app;
    out.push_back(HeldResources{AppName{row.short_name, row.noun},
                                row.resources(context, replica->doc),
                                row.has_denoted_content(context, replica->doc)});
  }
  return out;
}

std::vector<CatalogueEntry> build_local_catalogue(
    std::span<const Replica* const> held, const actions::CatalogueContext& context,
    const permissions::PermissionContext& permissions) {
  return local_entries(held_resources(held, context), permissions);
}

std::vector<CatalogueEntry> planning_catalogue(std::span<const collab::CatalogueItem> broker,
                                               std::span<const Replica* const> held,
                                               const actions::CatalogueContext& context,
                                               const permissions::PermissionContext& permissions) {
  return planning_catalogue(broker, held_resources(held, context), permissions);
}

}  // namespace pelm::agent
