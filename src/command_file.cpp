/*
 * Builds the copy command that a run leaves behind, writes it to the command file, and takes such
 * a line apart again in two ways. The loose way serves the next run: readPreviousChoice fetches a
 * field and previousChoiceIn cuts the entry out of it. The strict way, parseCommandLine, serves
 * carrying the copy out and names what is wrong with a line. Building and parsing share the
 * constants of commandformat, so they change together.
 */
#include "command_file.h"


#include "field_reader.h"

using commandformat::copyPrefix;
using commandformat::entrySeparator;
using commandformat::lineEnd;
using commandformat::quietSwitch;

CommandLine buildCommandLine(const VariantProfile& profile, std::string_view entry,
                             std::string_view directoryLine, bool quiet)
{
    CommandLine line;
    line.append(copyPrefix);
    line.append(entry);
    line.append(entrySeparator);
    line.append(directoryLine);
    // The cut at 32 bytes holds the target to its share of the capacity, 6 + 255 + 1 + 255 + 32 +
    // 3 = 552, which leaves room for the switch as long as entry and directory line are no longer
    // than a field.
    line.append(profile.targetSoundName.substr(0, commandformat::targetNameLimit));
    if (quiet) {
        line.append(quietSwitch);
    }
    return line;
}

CommandLine placeholderCommandLine(const VariantProfile& profile, std::string_view directoryLine,
                                   bool quiet)
{
    return buildCommandLine(profile, placeholderEntry, directoryLine, quiet);
}

StepResult writeCommandFile(const VariantProfile& profile, const CommandLine& line)
{
    Replacement replacement;
    return writeCommandFile(profile, line, replacement);
}

StepResult writeCommandFile(const VariantProfile& profile, const CommandLine& line,
                            Replacement& replacement)
{
    // Two pieces, two writes, nothing held back: the line at 16, its line
    // end at 17, where the room each takes is met too. They go to a new file
    // that replaces the old one whole, so a failure or a kill leaves the old
    // line; in place, they go in one write, padded with blanks until the cut.
    const std::string_view pieces[] = {line.view(), lineEnd};
    const PiecesResult result = replaceWithPieces(replacement, profile.commandFileName, pieces,
                                                  Replacing::orRewriteInPlace, ' ');
    // Piece 0 is the line and piece 1 its end, by their order in pieces: changing that order would
    // give failures the wrong location.
    switch (result.step) {
    case ReplaceStep::begin: return resultAt(ErrorLocation::commandOpen, result.status);
    case ReplaceStep::piece:
        return resultAt(result.piece == 0 ? ErrorLocation::commandWriteLine
                                          : ErrorLocation::commandWriteLineEnd,
                        result.status);
    case ReplaceStep::commit: break;
    }
    return resultAt(ErrorLocation::commandClose, result.status);
}

PreviousChoice previousChoiceIn(std::string_view line)
{
    PreviousChoice previous;
    if (line.size() > copyPrefix.size()) {
        const std::string_view rest = line.substr(copyPrefix.size());
        previous.append(rest.substr(0, rest.find(entrySeparator)));
    }
    return previous;
}

StepResult readPreviousChoice(const VariantProfile& profile, PreviousChoice& previous)
{
    // Cleared first and set after the close has succeeded, so that a failure at any step leaves an
    // empty choice and not that of an earlier call.
    previous = PreviousChoice{};
    FieldReader reader;
    if (const Status status = reader.open(profile.commandFileName); status.failed()) {
        return resultAt(ErrorLocation::previousOpen, status);
    }
    Field line;
    if (const Status status = reader.readField(line); status.failed()) {
        return resultAt(ErrorLocation::previousRead, status);
    }
    if (const Status status = reader.close(); status.failed()) {
        return resultAt(ErrorLocation::previousClose, status);
    }
    previous = previousChoiceIn(line.view());
    return {};
}

CommandProblem parseCommandLine(std::string_view line, CopyCommand& command)
{
    // source and target become views into line, whose bytes must outlive the command.
    command = CopyCommand{};
    if (line.substr(0, copyPrefix.size()) != copyPrefix) {
        return CommandProblem::notACopyCommand;
    }
    std::string_view rest = line.substr(copyPrefix.size());
    // The switch comes off before the names are told apart, since its blank would look like one
    // more separator: "a b /Q" leaves "a b", while "a /Q" leaves "a" and so a missing target.
    if (rest.size() >= quietSwitch.size() &&
        rest.substr(rest.size() - quietSwitch.size()) == quietSwitch) {
        command.quiet = true;
        rest.remove_suffix(quietSwitch.size());
    }
    const std::size_t blank = rest.find(entrySeparator);
    if (blank == 0) {
        return CommandProblem::emptySource;
    }
    if (blank == std::string_view::npos || blank + 1 == rest.size()) {
        return CommandProblem::missingTarget;
    }
    if (rest.find(entrySeparator, blank + 1) != std::string_view::npos) {
        return CommandProblem::ambiguousNames;
    }
    command.source = rest.substr(0, blank);
    command.target = rest.substr(blank + 1);
    return CommandProblem::none;
}
