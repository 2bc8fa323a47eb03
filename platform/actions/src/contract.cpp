/*
 * Converts contract enums to and from their names, and renders an ActionContract as one line of
 * text. Names come from tables indexed by enum value. A static_assert checks that the value lists
 * hold those values in order. contract_text joins permission, risk, confirmation, retry,
 * reversibility, execution and result, using display_text for the structured parts and
 * escape_quoted for strings embedded in them.
 */
#include "pelm/actions/contract.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "pelm/base/text.hpp"

namespace pelm::actions {
namespace {

// Each entry's position must equal its enumerator's numeric value, because name() and from_name
// index these tables directly.
constexpr std::array<std::string_view, kPermissions.size()> kPermissionNames = {
    "None", "Read", "Comment", "Write", "Invite", "Admin"};
constexpr std::array<std::string_view, kRisks.size()> kRiskNames = {"None", "Low", "Destructive",
                                                                    "Privileged", "Sensitive"};
constexpr std::array<std::string_view, kRetries.size()> kRetryNames = {
    "Idempotent", "RetryWithInvocationId", "AtMostOnce"};

// The name tables are indexed by the enums' values, which the value lists hold in order.
template <typename Enum, std::size_t N>
constexpr bool in_value_order(const std::array<Enum, N>& values) {
  for (std::size_t i = 0; i < N; ++i) {
    // E.g. if kRisks listed Low before None, position 0 would hold value 1 and compilation would
    // fail.
    if (static_cast<std::size_t>(values[i]) != i) return false;
  }
  return true;
}
static_assert(in_value_order(kPermissions) && in_value_order(kRisks) && in_value_order(kRetries));

template <typename Enum, std::size_t N>
std::optional<Enum> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  // Exact, case-sensitive match: "Read" gives Permission::Read, while "read" or an unknown name
  // gives none.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    default:
      break;
  }
  // DEL (0x7F) through 0x9F are escaped as well, covering the C1 controls that decoding can yield.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    text::append_utf8(out, c);
  }
}

}  // namespace

// Read shares level 0 with None, so a Read grant ranks no higher than no permission; a value
// outside the enumerators ranks as Admin.
int permission_level(Permission permission) {
  switch (permission) {
    case Permission::None:
    case Permission::Read:
      return 0;
    case Permission::Comment:
      return 1;
    case Permission::Write:
      return 2;
    case Permission::Invite:
      return 3;
    case Permission::Admin:
      return 4;
  }
  return 4;
}

// A presentation request needs only Read, carries no risk and is marked Idempotent; every other
// field keeps ActionContract's default.
ActionContract ActionContract::for_presentation() {
  ActionContract contract;
  contract.permission = Permission::Read;
  contract.risk = Risk::None;
  contract.retry = Retry::Idempotent;
  return contract;
}

std::string_view name(Permission permission) {
  // .at throws std::out_of_range for a value past the table instead of reading beyond it.
  return kPermissionNames.at(static_cast<std::size_t>(permission));
}
std::string_view name(Risk risk) { return kRiskNames.at(static_cast<std::size_t>(risk)); }
std::string_view name(Retry retry) { return kRetryNames.at(static_cast<std::size_t>(retry)); }

std::optional<Permission> permission_from_name(std::string_view name) {
  return from_name<Permission>(kPermissionNames, name);
}
std::optional<Risk> risk_from_name(std::string_view name) {
  return from_name<Risk>(kRiskNames, name);
}
std::optional<Retry> retry_from_name(std::string_view name) {
  return from_name<Retry>(kRetryNames, name);
}

std::string display_text(const Confirmation& confirmation) {
  switch (confirmation.kind) {
    case Confirmation::Kind::None:
      return "None";
    case Confirmation::Kind::Confirm:
      return "Confirm";
    case Confirmation::Kind::Phrase:
      // The phrase is quoted and escaped, giving e.g. Phrase { phrase: "delete all" }, so braces
      // or quotes inside the phrase stay inside the string.
      return fmt::format("Phrase {{ phrase: {} }}", escape_quoted(confirmation.phrase));
  }
  return "None";
}

std::string display_text(const Execution& execution) {
  switch (execution.kind) {
    case Execution::Kind::Immediate:
      return "Immediate";
    case Execution::Kind::Background:
      // fmt writes the bool cancellable as true or false.
      return fmt::format("Background {{ cancellable: {} }}", execution.cancellable);
    case Execution::Kind::Streaming:
      return fmt::format("Streaming {{ item_schema: {}, cancellable: {} }}",
                         json::dump(execution.item_schema), execution.cancellable);
  }
  return "Immediate";
}

std::string display_text(const ContractResult& result) {
  switch (result.kind) {
    case ContractResult::Kind::None:
      return "None";
    case ContractResult::Kind::Resource:
      return fmt::format("Resource {{ resource_kind: {} }}", escape_quoted(result.resource_kind));
    case ContractResult::Kind::Job:
      return "Job";
    case ContractResult::Kind::Json:
      return fmt::format("Json {{ schema: {} }}", json::dump(result.schema));
  }
  return "None";
}

// E.g. a presentation contract begins "permission=Read; risk=None; confirmation=" followed by its
// confirmation's display text; fields are always in this order.
std::string contract_text(const ActionContract& contract) {
  return fmt::format(
      "permission={}; risk={}; confirmation={}; retry={}; reversible={}; execution={}; result={}",
      name(contract.permission), name(contract.risk), display_text(contract.confirmation),
      name(contract.retry), contract.reversible, display_text(contract.execution),
      display_text(contract.result));
}

std::string escape_quoted(std::string_view value) {
  std::string out;
  // Reserves room for the text and both quotes; escapes simply grow the string past that.
  out.reserve(value.size() + 2);
  out += '"';
  if (auto chars = text::decode_utf8(value)) {
    for (char32_t c : *chars) append_escaped(out, c);
  } else {
    // Not UTF-8: ASCII as usual, every other byte as an escape of its value.
    for (unsigned char byte : value) {
      if (byte < 0x80) {
        // ASCII bytes go through the same escaping as decoded code points, so a quote is still
        // escaped in invalid input, while e.g. byte 0xFF becomes \x{ff}.
        append_escaped(out, byte);
      } else {
        out += fmt::format("\\x{{{:x}}}", byte);
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace pelm::actions
