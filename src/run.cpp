/*
 * Carries the list header through one run: its entry count bounds the draw, and its directory line
 * goes with the chosen field into the command file.
 */
#include "run.h"

#include "command_file.h"
#include "error_stop.h"
#include "list_file.h"
#include "platform/platform.h"
#include "repeat_avoidance.h"

void run(const VariantProfile& profile)
{
    platform::prepareProcess();
    platform::catchBreakKey();
    checkBreak();

    EntryWalk list;
    ListHeader header;
    stopOnFailure(readListHeader(profile, list, header));

    // Needs the header's option line, so no banner can precede the header read; the command line
    // reuses this answer.
    const bool quiet = isQuiet(profile, header.optionLine.view());
    if (!quiet) {
        checkBreak();
        platform::showText(profile.banner);
        platform::showLineEnd();
    }
    stopOnFailure(resultAt(ErrorLocation::listClose, list.close()));

    // A short list ends the run here, with no draw and no command file written.
    if (isShortList(header.entryCount)) {
        endRun();
    }

    PreviousChoice previous;
    stopOnFailure(readPreviousChoice(profile, previous));
    Field chosen;
    stopOnFailure(drawChoice(profile, header.entryCount, previous, chosen));

    stopOnFailure(writeCommandFile(
        profile, buildCommandLine(profile, chosen.view(), header.directoryLine.view(), quiet)));
    endRun();
}
