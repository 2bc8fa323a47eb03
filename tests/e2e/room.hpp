// A room on this machine for whole-process tests: pelm-broker on a socket in a fresh
// temporary folder, writing its transcript there, and peers and agents started as real
// processes against it.
//
// Every wait is bounded. Cleanup always happens, in reverse order of declaration: declare
// the Room first and the processes after it, so the processes (killed by their destructors
// if still running) go before the broker (stopped with SIGTERM, then SIGKILL) and the
// folder (removed).
//
//   pelm::e2e::Room room;
//   auto doc = room.write_file("doc.md", "# Notes\n\nFirst.\n");
//   auto peer = room.start_peer({"--markdown", doc, "--timeout-ms", "2000"});
//   auto agent = room.start_agent({"--no-model", "--once"});
//   ASSERT_EQ(peer->wait(5s), 3);
//   EXPECT_TRUE(room.wait_for_transcript([](const pelm::Json& line) { ... }, 2s));
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelm/base/json.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/testing/process.hpp"

namespace pelm::e2e {

using testing::Process;

// The programs under test, as built.
struct Programs {
  static constexpr const char* kBroker = PELM_BROKER_EXE;
  static constexpr const char* kPeer = PELM_PEER_EXE;
  static constexpr const char* kAgent = PELM_AGENT_EXE;
};

class Room {
 public:
  struct Options {
    std::vector<std::string> broker_args;    // added to --socket and --transcript
    std::map<std::string, std::string> env;  // for every process of the room
  };

  // Starts the broker and waits (up to 5 s) until its socket accepts connections (the probe
  // leaves a "disconnected" line with a null participant in the transcript). Throws
  // std::runtime_error when it does not come up (the message holds its standard error).
  Room();
  explicit Room(Options options);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string socket() const { return (dir_ / "room.sock").string(); }
  std::string control_socket() const { return socket() + ".control"; }
  std::string transcript_path() const { return (dir_ / "transcript.jsonl").string(); }
  // The room's UUID (a fresh one per room), for --workspace.
  const std::string& workspace() const { return workspace_; }
  Process& broker() { return *broker_; }

  // pelm-peer with --socket and --workspace of this room, then `args`.
  std::unique_ptr<Process> start_peer(const std::vector<std::string>& args) const;
  // pelm-agent with --workspace and --endpoint of this room, then `args`.
  std::unique_ptr<Process> start_agent(const std::vector<std::string>& args) const;
  // Any program with the room's environment.
  std::unique_ptr<Process> start(const std::string& program,
                                 const std::vector<std::string>& args) const;

  // Writes `content` to a file in the room's folder; its path.
  std::string write_file(const std::string& name, const std::string& content) const;
  std::string read_file(const std::string& path) const;

  // The transcript's complete lines so far, parsed.
  std::vector<Json> transcript() const;
  // Waits until some transcript line satisfies `match`; false after `timeout`.
  bool wait_for_transcript(const std::function<bool(const Json&)>& match,
                           std::chrono::milliseconds timeout) const;
  // Waits until `participant` has joined the room (its join is in the transcript).
  bool wait_for_join(const std::string& participant, std::chrono::milliseconds timeout) const;

  // One command on the control socket (docs/broker.md); the reply, or nullopt when no reply
  // came within 2 s.
  std::optional<Json> control(const Json& command) const;

 private:
  Options options_;
  std::filesystem::path dir_;
  std::string workspace_;
  std::unique_ptr<Process> broker_;
};

// A transcript line's matcher: `kind` from `participant`, and, when given, this mutation
// ("snapshot" or "incremental") of document bytes.
std::function<bool(const Json&)> line_of(std::string participant, std::string kind,
                                         std::optional<std::string> mutation = std::nullopt);
// How many transcript lines match.
std::size_t count_lines(const std::vector<Json>& transcript,
                        const std::function<bool(const Json&)>& match);

// The document a peer saved with --save. Throws std::runtime_error when it does not load.
crdt::Document load_saved(const std::string& path);

}  // namespace pelm::e2e
