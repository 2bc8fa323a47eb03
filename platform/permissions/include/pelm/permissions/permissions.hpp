// Who may do what in a room.
//
// A PermissionContext is built once from the principals the process acts for and the
// grants they hold, then asked whether a request — launch an application, or invoke one of
// its actions at a permission level — is allowed.
//
// The enums' values are the one-byte codes of capability records:
//   PrincipalKind  0 User, 1 Application, 2 Agent
//   Scope          0 Room: every application and action in the room
//                  1 Application: only the application the grant names
//   Level          0 Read, 1 Comment, 2 Write, 3 Invite, 4 Admin; a grant allows requests at
//                  its level and below
// A grant takes effect only while its state is "invited" or "accepted"; any other state (for
// example "revoked", or an unknown text) grants nothing. A kind, scope or level that holds a
// code outside these lists (read from a newer record) grants nothing either: the check fails
// closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelm::permissions {

enum class PrincipalKind : std::uint8_t { User = 0, Application = 1, Agent = 2 };
enum class Scope : std::uint8_t { Room = 0, Application = 1 };
enum class Level : std::uint8_t { Read = 0, Comment = 1, Write = 2, Invite = 3, Admin = 4 };

struct Principal {
  PrincipalKind kind = PrincipalKind::User;
  std::string id;
  friend bool operator==(const Principal&, const Principal&) = default;
};

struct Grant {
  Principal principal;
  std::string state;         // "invited", "accepted", "revoked", ...
  std::string app;           // package id, such as "so.pelm.word-processor"
  Scope scope = Scope::Room;
  Level level = Level::Read;
  std::optional<std::string> resource;    // reserved: narrows an application grant; empty here
  std::optional<std::string> granted_by;  // reserved: who issued it; empty here
};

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
  Level level = Level::Read;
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
