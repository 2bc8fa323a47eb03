// The photos application's catalogue: what may be done to a photo library, as a tree of
// resources rebuilt from the document each time it is asked for (it holds no state), and
// the application's en-US message bundle.
//
// Roots: the open photograph ("photos.image") when root "image" holds one, then always the
// library ("photos.library"). Lists are cut at their limits below; counts are of the whole
// library. Building it reads the label indexes for the label lists and reads whole only the
// photographs it lists.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/actions/catalogue_context.hpp"
#include "pelm/actions/resource.hpp"
#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/gateway/provider_config.hpp"
#include "pelm/i18n/i18n.hpp"

namespace pelm::photos {

inline constexpr std::string_view kPackageId = "so.pelm.photos";
inline constexpr std::size_t kListedPhotos = 48;
inline constexpr std::size_t kListedLabels = 24;  // of each kind
inline constexpr std::size_t kListedPlaces = 24;
inline constexpr std::size_t kListedMonths = 24;
inline constexpr std::size_t kListedDays = 48;

// The provider configuration's active profile, read each time the catalogue is built; none
// when there is no active profile.
using ProfileReader = std::function<std::optional<gateway::ProviderProfile>()>;
// The user's configuration: `ProviderConfig::load`, then `active_profile`.
std::optional<gateway::ProviderProfile> active_provider_profile();

// Why no verified local image-analysis model is ready under `profile` (which check failed);
// none when every check passes: the profile's local-model settings hold; its endpoint is an
// http or https URL without user name or password whose host is loopback ("localhost",
// 127.x.x.x or ::1); the image-analysis model it selects is among its model descriptors; and
// that descriptor is ready with a revision of 40 or 64 hexadecimal digits after trimming.
std::optional<std::string> local_vision_problem(const gateway::ProviderProfile* profile);

// The en-US bundle text, "key = text" lines.
std::string_view message_bundle();
// A localisation service initialised with "en-US" and the bundle.
[[nodiscard]] Result<i18n::I18nManager> messages();

// The catalogue roots. `read_profile` is asked once per build; without one (an empty
// function), local image analysis is offered unavailable.
std::vector<actions::Resource> resources(const actions::CatalogueContext& context,
                                         const crdt::Document& doc,
                                         const ProfileReader& read_profile = active_provider_profile);

// Photos documents denote no content for the room.
std::optional<std::string> denoted_content(const actions::CatalogueContext& context,
                                           const crdt::Document& doc);

}  // namespace pelm::photos
