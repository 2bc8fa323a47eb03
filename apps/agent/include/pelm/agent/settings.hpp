// The agent's start-up settings: built once from the command line, immutable afterwards.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "pelm/base/uuid.hpp"
#include "pelm/permissions/permissions.hpp"

namespace pelm::agent {

struct AgentSettings {
  permissions::PermissionContext permissions;
  std::string app = "so.pelm.word-processor";  // the document's app (manifest package id)
  std::string name = "Claude";  // participant id, history author, caret label, instruction word
  std::optional<std::filesystem::path> endpoint;  // typed broker socket; else the inherited one
  std::optional<std::string> record;              // absent for an untitled document
  std::chrono::nanoseconds pace{std::chrono::milliseconds(250)};
  std::chrono::nanoseconds model_timeout{std::chrono::milliseconds(9000)};
  std::chrono::nanoseconds await_document{std::chrono::milliseconds(60000)};
  std::chrono::nanoseconds settle{0};
  Uuid room;
  bool once = false;
  bool use_model = true;
  bool task_runs = false;  // read only to choose the run loop
};

// The permission context of an agent called `name` in the room of `app`: the agent as its
// only principal, with one room-wide write-level grant.
permissions::PermissionContext agent_permissions(const std::string& name, const std::string& app);

}  // namespace pelm::agent
