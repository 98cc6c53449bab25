// toncheck's warnings told in their turn: the entries' names after the
// entries, the directory and option lines, and the copy's verdict with the
// entries' sounds. What each warning is and says is decided in
// toncheck_verdicts.cpp.

#include <cstddef>
#include <string>
#include <string_view>

#include "ascii.h"
#include "command_file.h"
#include "companions/companion.h"
#include "companions/copy_check.h"
#include "list_file.h"
#include "platform/companion_platform.h"
#include "replacement.h"
#include "companions/toncheck.h"
#include "variants/variant_profile.h"

namespace toncheck {

// Tells the findings of one EntryFindings in two turns that share the EntryWarning range, split at
// firstAboutSounds. The first function takes the kinds below that value and the second those from
// it up to entryWarningKinds, so no kind is told twice. Within each turn the lines follow the
// enumerators' numeric order, so moving an enumerator moves its line, perhaps into the other turn.
// The second turn then adds the copy's refusals, or one line saying that the copy works.
void warnAboutEntries(std::string_view command, const EntryFindings& found, const CheckedFolder& place,
                      Output& out)
{
    for (std::size_t kind = 0; kind < static_cast<std::size_t>(firstAboutSounds); ++kind) {
        const auto warning = static_cast<EntryWarning>(kind);
        if (found.warnings.has(warning)) {
            out.tell(entryWarningText(warning, found.warnings[warning], command, place));
        }
    }
}

void tellCopyRefusals(std::uint32_t count, const EntryFindings& found, const CheckedFolder& place,
                      Output& out)
{
    const CopyVerdicts& verdicts = found.copies;
    for (std::size_t kind = static_cast<std::size_t>(firstAboutSounds); kind < entryWarningKinds;
         ++kind) {
        const auto warning = static_cast<EntryWarning>(kind);
        if (found.warnings.has(warning)) {
            out.tell(entryWarningText(warning, found.warnings[warning], verdicts.commandFile, place));
        }
    }
    // A refused target does not end the function: the refusals grouped by problem are still told
    // after it.
    if (verdicts.target.refused()) {
        out.fault("the copy fails whatever is drawn: toncopy refuses every command a run writes: " +
                  copyProblemText(verdicts.target) + ".");
    }
    // The index is itself the CopyProblem value, as the cast below relies on, so the array must
    // keep the enum's order. Entries that share a problem share one line, which quotes only the
    // first refusal.
    for (std::size_t problem = 0; problem < verdicts.refusals.size(); ++problem) {
        const CopyVerdicts::Refusals& refusals = verdicts.refusals[problem];
        if (refusals.entries.empty()) {
            continue;
        }
        const std::string text = refusals.entries.text() +
                                 ": the copy fails: toncopy refuses the command a run writes (the "
                                 "first: " + refusals.first + ").";
        if (static_cast<CopyProblem>(problem) == CopyProblem::sourceMissing) {
            out.fault(text + " Put the sound there, or let the list name what the folder holds:",
                      tonlistCommand("--force", place));
        } else {
            out.fault(text);
        }
    }
    // The line speaks for all `count` entries, so a single refusal or an unreadable entry
    // withholds it.
    if (verdicts.refused == 0 && !found.warnings.has(EntryWarning::unreadable)) {
        const InPlaceReason inPlace = verdicts.target.inPlace;
        out.info("copy: toncopy carries out the command a run writes, for each of the " +
                 companion::grouped(count) + " entries" +
                 (inPlace == InPlaceReason::none
                      ? std::string{}
                      : ", rewriting " + companion::quoted(verdicts.target.target) +
                            " in place, because " + std::string{inPlaceReasonText(inPlace)}) +
                 ".");
    }
}

}  // namespace toncheck
