/*
 * Turns the agent's argument list into either AgentSettings or a CliExit holding the status and
 * the text to print. Each option is registered on a CLI11 app, and validators check the UUID,
 * millisecond and name text during parsing, so the conversion after parsing can assume well-formed
 * strings. Millisecond options stay strings until parsing succeeds and are then converted by
 * milliseconds_of. Help, version and parse errors arrive as CLI11 exceptions and are returned as
 * CliExit values. The permission context is built last, from the final name and app.
 */
#include "pelm/agent/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>

#include "pelm/base/text.hpp"

namespace pelm::agent {
namespace {

constexpr const char* kAbout =
    "A participant without a window: joins a word-processor document through the session's "
    "collaboration broker and carries out instructions written to it (\"Claude: turn the "
    "bullets into a table\")";

// The description for --model-timeout-ms under -h; the --help branch appends
// kModelTimeoutLongTail, which is why that tail opens with the period ending this sentence.
constexpr const char* kModelTimeoutShort =
    "How long a model may take to choose before the keyword vocabulary decides instead. Short on "
    "purpose: an instruction must never wait on the network";
constexpr const char* kModelTimeoutLongTail =
    ".\n\nBounds the retries too: a request an overloaded service turns away is made again with "
    "a short backoff, carved out of this deadline rather than added to it, so shortening this "
    "also shortens how long the agent will wait out a busy service.";

// Printed under a parse error, before the pointer to --help.
constexpr const char* kUsage = "Usage: pelm-agent [OPTIONS] --workspace WORKSPACE";

// Whole milliseconds as an unsigned 64-bit number: digits only, no sign, no fraction.
std::string check_milliseconds(const std::string& text) {
  // A sign, a fraction or trailing text such as "250ms" fails because ptr must reach end. Empty
  // text or a value beyond the uint64 range fails through ec. An empty return string tells CLI11
  // the value passed.
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || text.front() == '+') {
    return fmt::format("invalid value '{}': expected a whole number of milliseconds", text);
  }
  return {};
}

// Expects text that already passed check_milliseconds; on a parse failure ms would stay 0.
// Example: "1500" gives secs 1 plus 500 ms. kMaxSecs is the whole seconds nanoseconds can hold,
// less one so that adding up to 999 ms cannot overflow; anything at or above it becomes
// nanoseconds::max().
std::chrono::nanoseconds milliseconds_of(const std::string& text) {
  std::uint64_t ms = 0;
  std::from_chars(text.data(), text.data() + text.size(), ms);
  // seconds = ms / 1000, nanoseconds = (ms mod 1000) * 1e6; saturate rather than overflow.
  const std::uint64_t secs = ms / 1000;
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000) - 1;
  if (secs >= kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(secs) + std::chrono::milliseconds(ms % 1000);
}

std::string check_uuid(const std::string& text) {
  if (Uuid::parse(text)) return {};
  return fmt::format("invalid value '{}': expected a UUID such as "
                     "67e55044-10b1-426f-9247-bb680e5fe0c8",
                     text);
}

// The agent's name is its participant id and the word instructions start with: some text.
std::string check_name(const std::string& text) {
  if (text.empty()) return "the agent's name is empty; give one such as Claude";
  if (!text::is_valid_utf8(text)) return "the agent's name is not UTF-8 text";
  return {};
}

// CLI11's own formatter, with the value names in upper case as given.
class Formatter : public CLI::Formatter {
 public:
  // Sets the help column holding each option and its value name to 34 characters.
  Formatter() { column_width(34); }
};

}  // namespace

// One Agent principal named after the agent and a single Grant, labelled "invited", giving it
// Write level at Room scope in app. Called with the final name and app, so the grant follows
// --name and --app.
permissions::PermissionContext agent_permissions(const std::string& name, const std::string& app) {
  using permissions::Grant;
  using permissions::Principal;
  const Principal agent{permissions::PrincipalKind::Agent, name};
  return permissions::PermissionContext::from_capabilities(
      {agent}, {Grant{agent, "invited", app, permissions::Scope::Room, permissions::Level::Write,
                      std::nullopt, std::nullopt}});
}

std::variant<AgentSettings, CliExit> parse_command_line(const std::vector<std::string>& args,
                                                        std::string_view version) {
  CLI::App app(kAbout, "pelm-agent");
  app.formatter(std::make_shared<Formatter>());
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.set_help_all_flag("--help", "Print help");
  app.set_version_flag("--version", fmt::format("pelm-agent {}", version), "Print version");
  // Unknown or surplus arguments become a ParseError, and so exit status 2, rather than being
  // ignored.
  app.allow_extras(false);
  app.positionals_at_end(false);

  // These initial values are what the settings receive when an option is absent. default_str below
  // only sets the text help shows, so a changed default must be changed in both places.
  std::string workspace;
  std::optional<std::string> record;
  std::string app_id = "so.pelm.word-processor";
  std::string name = "Claude";
  std::optional<std::string> endpoint;
  std::string pace = "250", model_timeout = "9000", await_document = "60000", settle = "0";
  bool once = false, task_runs = false, no_model = false;

  // Each validator wraps a function whose non-empty return string is the error CLI11 reports.
  const CLI::Validator uuid(check_uuid, "");
  const CLI::Validator millis(check_milliseconds, "");
  const CLI::Validator participant_name(check_name, "");

  app.add_option("--workspace", workspace,
                 "The room (workspace) the document lives in — the `PELM_WORKSPACE_ID` the app "
                 "was launched with")
      ->required()
      ->type_name("WORKSPACE")
      ->check(uuid);
  app.add_option("--record", record,
                 "The record the app announced for the document, e.g. "
                 "`file:/var/workspace/Demo/brief.docx`. Omit for an untitled document")
      ->type_name("RECORD");
  app.add_option("--app", app_id, "The app whose document this is (its manifest package id)")
      ->type_name("APP")
      ->default_str("so.pelm.word-processor");
  app.add_option("--name", name,
                 "The agent's name: its caret pill, its history author, and the word an "
                 "instruction starts with")
      ->type_name("NAME")
      ->default_str("Claude")
      ->check(participant_name);
  app.add_option("--endpoint", endpoint,
                 "Explicit typed Cap'n Proto broker socket for headless diagnostics. Normal "
                 "launched sessions inherit `PELM_SVC_COLLAB_FD` instead")
      ->type_name("ENDPOINT");
  app.add_option("--pace-ms", pace,
                 "Pause between edits, in milliseconds, so the caret can be watched")
      ->type_name("PACE_MS")
      ->default_str("250")
      ->check(millis);
  app.add_flag("--once", once, "Exit after the first instruction has been carried out");
  app.add_flag("--task-runs", task_runs,
               "Receive broker-minted Task Center leases instead of watching a document. This "
               "mode uses only the agent's admitted, permission- filtered action catalogue and "
               "cannot infer work from room traffic");
  app.add_flag("--no-model", no_model,
               "Decide by keyword only, without asking a model. The run is then reproducible and "
               "needs no network — and says so in its log");
  // The pointer is kept so that the --help branch can lengthen this option's description before
  // help is rendered.
  auto* timeout_option = app.add_option("--model-timeout-ms", model_timeout, kModelTimeoutShort)
                             ->type_name("MODEL_TIMEOUT_MS")
                             ->default_str("9000")
                             ->check(millis);
  app.add_option("--await-document-ms", await_document,
                 "How long to wait for the room to answer with the document before giving up and "
                 "naming the address nobody answered on. `0` waits forever, which is right when "
                 "the document may not be open yet and wrong in a script")
      ->type_name("AWAIT_DOCUMENT_MS")
      ->default_str("60000")
      ->check(millis);
  app.add_option("--settle-ms", settle,
                 "How long a paragraph must stop changing before it is read as a finished "
                 "request, in milliseconds. `0` acts on first sight, right for a page seeded "
                 "before the agent joins")
      ->type_name("SETTLE_MS")
      ->default_str("0")
      ->check(millis);

  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // CallForAllHelp comes from --help and CallForHelp from -h. In CLI11 both derive from
  // ParseError, so these catches must stay above the ParseError one, or a help request would be
  // reported as an error with status 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForAllHelp&) {
    // The description is changed only after parsing, so -h never shows the long text.
    timeout_option->description(std::string(kModelTimeoutShort) + kModelTimeoutLongTail);
    return CliExit{0, app.help(), ""};
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help(), ""};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    // Status 2 marks a command-line error; the message goes to the error field, followed by kUsage
    // and a hint to try --help.
    return CliExit{2, "",
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                               e.what(), kUsage)};
  }

  AgentSettings s;
  s.app = app_id;
  s.name = name;
  if (endpoint) s.endpoint = std::filesystem::path(*endpoint);
  s.record = record;
  // Each of these strings either passed the millis validator or is a numeric default, so
  // milliseconds_of reads them without checking again.
  s.pace = milliseconds_of(pace);
  s.model_timeout = milliseconds_of(model_timeout);
  s.await_document = milliseconds_of(await_document);
  s.settle = milliseconds_of(settle);
  // The optional is never empty here: --workspace is required and checked with the uuid validator,
  // so parsing has already failed on a missing or malformed value.
  s.room = *Uuid::parse(workspace);
  s.once = once;
  s.use_model = !no_model;
  s.task_runs = task_runs;
  s.permissions = agent_permissions(s.name, s.app);
  return s;
}

}  // namespace pelm::agent
