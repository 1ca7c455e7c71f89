/*
 * Writes short advice to the stream the caller passes, after a refused login, a deletion that
 * found nothing or a prompt left unanswered. The functions share no state and return nothing, so
 * the exit status stays with the caller.
 */
#include "cli/core/hints.hpp"

#include <vector>

#include <fmt/format.h>

#include "sdk/errors.hpp"

namespace ulvane::cli {

void HintAfterFailure(const Settings& settings, const Error& err, std::ostream& out) {
  const sdk::APIError* api = As<sdk::APIError>(err);
  // Any other kind of error, or a status other than 401, prints nothing.
  if (api == nullptr || api->StatusCode != 401) return;
  struct Credential {
    const char* what;
    const char* key;
    const char* option;
    const char* variable;
  };
  // Points into the static table below, so the entries stay valid; their order there is the order
  // of the hints.
  std::vector<const Credential*> missing;
  static constexpr Credential kCredentials[] = {{"user name", "username", "--username", "ULVANE_USERNAME"},
                                                {"password", "password", "--password", "ULVANE_PASSWORD"}};
  for (const Credential& c : kCredentials) {
    if (settings.GetString(c.key).empty()) missing.push_back(&c);
  }
  if (missing.empty()) return;
  // With only the password missing this reads "but no password is configured"; with both missing,
  // "but no user name and no password are configured".
  out << fmt::format(
      "Hint: the platform asks for a login, but no {} configured; a login needs both a user name and a "
      "password\n",
      missing.size() == 2 ? "user name and no password are" : fmt::format("{} is", missing[0]->what));
  for (const Credential* c : missing) {
    out << fmt::format(
        "Hint: set the {} with {}, the environment variable {} or the key '{}' in the settings "
        "file\n",
        c->what, c->option, c->variable, c->key);
  }
}

void NoteNothingDeleted(std::string_view what, std::ostream& out) {
  out << fmt::format("Note: the platform has no {} (it answered 404): nothing was there to delete\n", what);
}

void NoteUnansweredPrompt(std::ostream& out, bool inputIsTerminal) {
  if (!inputIsTerminal) {
    out << "No answer: standard input ended before a yes; nothing was changed. In a pipeline use "
           "--auto-approve\n";
    return;
  }
  out << "Note: standard input ended without an answer, so nothing was changed; --auto-approve approves "
         "the plan without a prompt\n";
}

}  // namespace ulvane::cli
