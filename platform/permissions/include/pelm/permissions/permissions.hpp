// Who may do what in a room.
//
// A PermissionContext is built once from the principals the process acts for and the
// grants they hold, then asked whether a request — launch an application, or invoke one of
// its actions at a permission level — is allowed.
//
// Codes (one byte each, as they travel in capability records):
//   principal kind  0 user, 1 application, 2 agent
//   grant scope     0 room: every application and action in the room
//                   1 application: only the application the grant names
//   grant level     0 read, 1 comment, 2 write, 3 invite, 4 admin; a grant allows requests at
//                   its level and below
// A grant takes effect only while its state is "invited" or "accepted"; any other state (for
// example "revoked", or an unknown text) grants nothing. Unknown kind, scope or level codes
// grant nothing either: the check fails closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelm::permissions {

enum class PrincipalKind : std::uint8_t { kUser = 0, kApplication = 1, kAgent = 2 };

struct Principal {
  std::uint8_t kind_code = 0;
  std::string id;
  friend bool operator==(const Principal&, const Principal&) = default;
};

struct Grant {
  Principal principal;
  std::string state;         // "invited", "accepted", "revoked", ...
  std::string app;           // package id, such as "so.pelm.word-processor"
  std::uint8_t scope_code = 0;
  std::uint8_t level_code = 0;
  std::optional<std::string> resource;    // reserved: narrows an application grant; empty here
  std::optional<std::string> granted_by;  // reserved: who issued it; empty here
};

// Levels of a request, matching the grant level codes.
enum class Level : std::uint8_t { kRead = 0, kComment = 1, kWrite = 2, kInvite = 3, kAdmin = 4 };

// Launch an application, named by its short name ("photos").
struct Launch {
  std::string app;
};
// Invoke an action of an application (short name, such as "word-processor").
struct Invoke {
  std::string app;
  std::string action;
};

struct PermissionRequest {
  std::variant<Launch, Invoke> what;
  Level level = Level::kRead;
};

class PermissionContext {
 public:
  // `principals`: who this process acts as; the first is the acting principal.
  static PermissionContext from_capabilities(std::vector<Principal> principals,
                                             std::vector<Grant> grants);

  // True when some effective grant of an acting principal covers the request. Launching
  // counts as a read-level request of the application.
  bool check(const PermissionRequest& request) const;

  const std::vector<Principal>& principals() const { return principals_; }
  const std::vector<Grant>& grants() const { return grants_; }

 private:
  std::vector<Principal> principals_;
  std::vector<Grant> grants_;
};

// "so.pelm.photos" → "photos"; other ids are returned as they are.
std::string short_app_name(const std::string& package_id);

}  // namespace pelm::permissions
