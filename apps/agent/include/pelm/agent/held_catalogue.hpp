// The catalogue of what the agent holds: the local entries of the replicas (each surveyed
// through its application row's `resources` under the catalogue context) and document mode's
// planning catalogue, which puts the broker's permitted entries first. The rules themselves
// are catalogue.hpp's (`local_entries`, `planning_catalogue`); this is where replicas meet them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "pelm/agent/apply/replica.hpp"
#include "pelm/agent/catalogue.hpp"
#include "pelm/actions/catalogue_context.hpp"
#include "pelm/collab/messages.hpp"
#include "pelm/permissions/permissions.hpp"

namespace pelm::agent {

// Each held replica's application (names borrowed from its table row, which outlives the
// result), its resources for the context, and whether its row returns denoted content.
// REQUIRES: every replica has its row.
std::vector<HeldResources> held_resources(std::span<const Replica* const> held,
                                          const actions::CatalogueContext& context);

// The local catalogue of the held replicas, in session order (`local_entries`).
std::vector<CatalogueEntry> build_local_catalogue(
    std::span<const Replica* const> held, const actions::CatalogueContext& context,
    const permissions::PermissionContext& permissions);

// Document mode's planning catalogue (`planning_catalogue` of catalogue.hpp).
std::vector<CatalogueEntry> planning_catalogue(std::span<const collab::CatalogueItem> broker,
                                               std::span<const Replica* const> held,
                                               const actions::CatalogueContext& context,
                                               const permissions::PermissionContext& permissions);

}  // namespace pelm::agent
