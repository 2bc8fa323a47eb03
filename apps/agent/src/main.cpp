// pelm-agent: a participant without a window.
//
// Start-up, in this order: logging, the command line, the permission context (inside the
// settings), the session, then document mode or task-run mode until it returns.
// Exit status: 0 success, help or version, 1 an error (printed once as "Error: " and its chain),
// 2 a command-line error.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "pelm/agent/apply/app_table.hpp"
#include "pelm/agent/cli.hpp"
#include "pelm/agent/model/model_config.hpp"
#include "pelm/agent/session/document_session.hpp"
#include "pelm/agent/session/planner.hpp"
#include "pelm/agent/session/task_runs.hpp"
#include "pelm/base/clock.hpp"
#include "pelm/base/log.hpp"
#include "pelm/gateway/gateway.hpp"
#include "pelm/gateway/provider_config.hpp"
#include "pelm/version.hpp"

namespace {

int report(const pelm::Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  pelm::log::init();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = pelm::agent::parse_command_line(args, pelm::build_version());
  if (auto* exit = std::get_if<pelm::agent::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  auto settings = std::get<pelm::agent::AgentSettings>(std::move(parsed));
  const bool task_runs = settings.task_runs;

  // The applications the agent speaks to and the appliers of their actions: built once for
  // the whole run (there is no global table).
  const pelm::agent::AppTable apps = pelm::agent::standard_app_table();
  auto registry = apps.registry();
  if (!registry) return report(registry.error());

  pelm::SystemClock clock;
  // The provider configuration is read once, for the model configuration and the gateway.
  auto providers = pelm::gateway::ProviderConfig::load();
  auto model = pelm::agent::load_model_config(providers);
  pelm::gateway::HttpModelGateway gateway(std::move(providers), clock);
  auto planning = pelm::agent::make_planning(settings, gateway, clock, std::move(model));
  auto session = pelm::agent::DocumentSession::open(std::move(settings), clock, apps, *registry,
                                                    std::move(planning));
  if (!session) return report(session.error());

  auto ran = task_runs ? pelm::agent::run_task_mode(**session)
                       : pelm::agent::run_document_mode(**session, clock);
  if (!ran) return report(ran.error());
  return 0;
}
