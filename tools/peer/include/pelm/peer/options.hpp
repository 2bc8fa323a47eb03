// The command line of pelm-peer (docs/peer.md describes every option).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm/base/uuid.hpp"

namespace pelm::peer {

// The word processor's package id: its document is a folio document, shown as Markdown.
inline constexpr std::string_view kWordProcessorApp = "so.pelm.word-processor";

// Where the hosted document comes from. None: the peer takes the room's document.
enum class SourceKind { None, Markdown, Seed, Document };

struct PeerOptions {
  std::filesystem::path socket;
  Uuid room;
  std::string app{kWordProcessorApp};
  std::optional<std::string> record;  // absent for an untitled document
  std::string name = "peer";          // participant id and display name
  SourceKind source = SourceKind::None;
  std::filesystem::path source_path;
  std::optional<std::string> type_text;  // valid UTF-8, at least one character
  // Type at the end of the first body paragraph whose text starts with this, instead of into
  // a new last paragraph. Only with type_text.
  std::optional<std::string> type_into;
  std::chrono::milliseconds type_interval{40};
  std::chrono::milliseconds quiet{1500};
  std::chrono::milliseconds timeout{30000};  // 0: never times out
  std::optional<std::filesystem::path> save;
  bool watch = false;

  bool is_word_processor() const { return app == kWordProcessorApp; }
};

// What the process does instead of running: print `out` (help or version, status 0) or `err`
// (a command-line error, status 2).
struct CliExit {
  int status;
  std::string out;
  std::string err;
};

// Parses the arguments (without the program name). `version` is what --version prints after
// the program's name (pelm::build_version() in the program). Never throws.
std::variant<PeerOptions, CliExit> parse_command_line(const std::vector<std::string>& args,
                                                      std::string_view version);

}  // namespace pelm::peer
