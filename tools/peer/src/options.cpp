/*
 * Turns pelm-peer's arguments into PeerOptions with CLI11, or into a CliExit carrying help,
 * version or a usage error. Per-option validators check the form of values (UUID, milliseconds, an
 * existing file, the save folder) while CLI11 parses. String values become typed fields only
 * afterwards, and those conversions rely on the validators having passed. check_combination then
 * refuses options that conflict with one another. CLI11's help, version and parse exceptions are
 * caught and become exits with status 0 or 2.
 */
#include "pelm/peer/options.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "pelm/base/text.hpp"

namespace pelm::peer {
namespace {

constexpr const char* kAbout =
    "A scriptable application peer for a Pelm room: joins the room through a collaboration "
    "broker as a participant of one application, hosts a document (or takes the room's), "
    "answers document requests, applies what arrives, can type a paragraph character by "
    "character, and prints the document when the room has gone quiet";

constexpr const char* kUsage = "Usage: pelm-peer [OPTIONS] --socket PATH --workspace UUID";

// Durations beyond this (about 31 years) are refused, so that deadlines cannot overflow.
constexpr std::uint64_t kMaxMilliseconds = 1'000'000'000'000;

// Accepts only a complete unsigned decimal. ptr != end refuses trailing text such as "40ms", the
// '+' test refuses an explicit plus, and values above kMaxMilliseconds are refused. "0" passes;
// "1e3" stops at 'e'. The empty test comes first, so front() is never read on an empty string.
std::optional<std::uint64_t> parse_milliseconds(const std::string& text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || text.front() == '+') return std::nullopt;
  if (value > kMaxMilliseconds) return std::nullopt;
  return value;
}

// A CLI11 validator returns an empty string to accept and a message to refuse; this and the three
// checks below follow that rule.
std::string check_milliseconds(const std::string& text) {
  if (parse_milliseconds(text)) return {};
  return fmt::format("invalid value '{}': expected a whole number of milliseconds from 0 to {}",
                     text, kMaxMilliseconds);
}

std::string check_uuid(const std::string& text) {
  if (Uuid::parse(text)) return {};
  return fmt::format(
      "invalid value '{}': expected a UUID such as 67e55044-10b1-426f-9247-bb680e5fe0c8", text);
}

std::string check_file(const std::string& text) {
  std::error_code ec;
  // The error_code overload does not throw. A missing path, a folder and an unreachable path all
  // get the message.
  if (std::filesystem::is_regular_file(text, ec)) return {};
  return fmt::format("'{}' is not a readable file", text);
}

std::string check_save_path(const std::string& text) {
  std::filesystem::path path(text);
  // A path ending in a separator has an empty filename and is refused. A bare name such as
  // "out.bin" has no parent, so "." is checked; the file itself need not exist yet.
  if (path.filename().empty()) return fmt::format("'{}' names no file", text);
  std::error_code ec;
  const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (!std::filesystem::is_directory(parent, ec)) {
    return fmt::format("the folder of '{}' does not exist", text);
  }
  return {};
}

CliExit usage_error(std::string_view message) {
  // Status 2, with nothing on standard output and the message, the usage line and a help hint on
  // standard error.
  return CliExit{
      2, "",
      fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage)};
}

// The checks that concern several options together.
std::optional<std::string> check_combination(const PeerOptions& o) {
  // Checks run in this order and the first failure is returned, so only one problem is reported.
  // Markdown builds only the word processor's document and seeds only other apps' documents;
  // --document is accepted for any app.
  if (o.name.empty()) return "--name must not be empty";
  if (o.app.empty()) return "--app must not be empty";
  if (o.source == SourceKind::Markdown && !o.is_word_processor()) {
    return fmt::format(
        "--markdown builds a word-processor document, but --app is {}; give that app's document "
        "with --seed or --document",
        o.app);
  }
  if (o.source == SourceKind::Seed && o.is_word_processor()) {
    return std::string(
        "--seed builds a JSON document for another app (chat, photos); the word processor's "
        "document comes from --markdown or --document, or give --app");
  }
  if (o.type_text) {
    if (!o.is_word_processor()) {
      return fmt::format(
          "--type appends a paragraph, which only the word processor's document "
          "({}) has; --app is {}",
          kWordProcessorApp, o.app);
    }
    // UTF-8 validity is tested before emptiness, so an empty --type passes this line and is
    // refused by the next.
    if (!text::is_valid_utf8(*o.type_text)) return "--type must be valid UTF-8";
    if (o.type_text->empty()) return "--type needs at least one character";
  }
  if (o.type_into) {
    // --type-into needs --type; its prefix itself may be empty.
    if (!o.type_text) return std::string("--type-into says where --type types; give --type too");
    if (!text::is_valid_utf8(*o.type_into)) return "--type-into must be valid UTF-8";
  }
  return std::nullopt;
}

}  // namespace

std::variant<PeerOptions, CliExit> parse_command_line(const std::vector<std::string>& args,
                                                      std::string_view version) {
  CLI::App app(kAbout, "pelm-peer");
  app.get_formatter()->column_width(34);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("--version", fmt::format("pelm-peer {}", version), "Print version");
  // An unknown option or a stray positional argument becomes a parse error, exit 2.
  app.allow_extras(false);
  app.footer(
      "Exit status: 0 when the room went quiet after a change from another participant, 3 when "
      "--timeout-ms passed first, 128 + n after signal n (these print the document on standard "
      "output), 1 on an error, 2 on a command-line error. docs/peer.md has the details.");

  PeerOptions o;
  // Values are read into strings and converted after parsing, so a value refused by a validator
  // never reaches the typed fields. The duration defaults are strings equal to PeerOptions'
  // defaults.
  std::string socket, workspace, markdown, seed, document, save;
  std::string type_interval = "40", quiet = "1500", timeout = "30000";
  std::optional<std::string> record, type_text, type_into;

  const CLI::Validator uuid(check_uuid, "");
  const CLI::Validator millis(check_milliseconds, "");
  const CLI::Validator file(check_file, "");
  const CLI::Validator save_path(check_save_path, "");

  app.add_option("--socket", socket, "The broker's Unix socket")->required()->type_name("PATH");
  app.add_option("--workspace", workspace, "The room (workspace UUID)")
      ->required()
      ->type_name("UUID")
      ->check(uuid);
  app.add_option("--app", o.app, "The application whose participant this peer is (package id)")
      ->type_name("ID")
      ->default_str(std::string(kWordProcessorApp));
  app.add_option("--record", record,
                 "The record of the document (e.g. file:/path/brief.docx); omit for an untitled "
                 "document")
      ->type_name("RECORD");
  app.add_option("--name", o.name, "The peer's participant id and display name")
      ->type_name("NAME")
      ->default_str("peer");
  auto* markdown_option =
      app.add_option("--markdown", markdown,
                     "Host a word-processor document built from this Markdown file")
          ->type_name("FILE")
          ->check(file);
  auto* seed_option =
      app.add_option("--seed", seed,
                     "Host a document built from this JSON seed (chat, photos; format in "
                     "docs/peer.md)")
          ->type_name("FILE")
          ->check(file);
  auto* document_option =
      app.add_option("--document", document, "Host these saved document bytes (from --save)")
          ->type_name("FILE")
          ->check(file);
  // Giving two of --markdown, --seed and --document is a parse error; one excludes call per pair
  // covers all three pairs.
  markdown_option->excludes(seed_option)->excludes(document_option);
  seed_option->excludes(document_option);
  app.add_option("--type", type_text,
                 "Append TEXT to the document as a new last paragraph, one character per change")
      ->type_name("TEXT");
  app.add_option("--type-into", type_into,
                 "Type at the end of the first paragraph that starts with PREFIX instead of into a "
                 "new paragraph")
      ->type_name("PREFIX");
  app.add_option("--type-interval-ms", type_interval, "Pause between typed characters")
      ->type_name("N")
      ->default_str("40")
      ->check(millis);
  app.add_option("--quiet-ms", quiet,
                 "Exit 0 once, after a change from another participant and the end of typing, "
                 "nothing has changed for this long")
      ->type_name("N")
      ->default_str("1500")
      ->check(millis);
  app.add_option("--timeout-ms", timeout, "Exit 3 when this much time passes first (0: never)")
      ->type_name("N")
      ->default_str("30000")
      ->check(millis);
  app.add_option("--save", save, "On exit, write the document's saved bytes to FILE")
      ->type_name("FILE")
      ->check(save_path);
  app.add_flag("--watch", o.watch, "Print the document to standard error after each change");

  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp and CallForVersion are caught before ParseError, from which they derive in
    // CLI11; help goes to standard output with status 0.
    return CliExit{0, app.help(), ""};
  } catch (const CLI::CallForVersion& e) {
    // what() carries the version text given to set_version_flag, "pelm-peer " followed by
    // `version`.
    return CliExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  o.socket = socket;
  // The dereference relies on the uuid validator having accepted the required --workspace.
  o.room = *Uuid::parse(workspace);
  o.record = record;
  o.type_text = type_text;
  o.type_into = type_into;
  // An empty string means the option was not given, and the excludes rules leave at most one of
  // the three set. With none, source stays None and the peer takes the room's document.
  if (!markdown.empty()) {
    o.source = SourceKind::Markdown;
    o.source_path = markdown;
  } else if (!seed.empty()) {
    o.source = SourceKind::Seed;
    o.source_path = seed;
  } else if (!document.empty()) {
    o.source = SourceKind::Document;
    o.source_path = document;
  }
  // Every string here, defaults included, has passed the millis validator, so parse_milliseconds
  // yields a value.
  o.type_interval = std::chrono::milliseconds(*parse_milliseconds(type_interval));
  o.quiet = std::chrono::milliseconds(*parse_milliseconds(quiet));
  o.timeout = std::chrono::milliseconds(*parse_milliseconds(timeout));
  if (!save.empty()) o.save = std::filesystem::path(save);
  // Runs on the fully filled options, after every per-option check has passed.
  if (auto problem = check_combination(o)) return usage_error(*problem);
  return o;
}

}  // namespace pelm::peer
