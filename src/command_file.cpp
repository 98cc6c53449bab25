#include "command_file.h"

#include "field_reader.h"
#include "replacement.h"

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
    line.append(profile.targetSoundName.substr(0, commandformat::targetNameLimit));
    if (quiet) {
        line.append(quietSwitch);
    }
    return line;
}

Failure writeCommandFile(const VariantProfile& profile, const CommandLine& line)
{
    Replacement replacement;
    if (const Failure failure = replacement.begin(profile.commandFileName,
                                                  Replacing::orRewriteInPlace,
                                                  ErrorLocation::commandOpen);
        failure.failed()) {
        return failure;
    }
    // Two writes, nothing held back. They go to a new file that replaces the
    // old one whole at the end, so a failure or a kill leaves the old line;
    // in place, the line end is put at its final place first.
    if (const Failure failure = replacement.reserve(line.size() + lineEnd.size(), lineEnd,
                                                    ErrorLocation::commandWriteLine);
        failure.failed()) {
        return failure;
    }
    if (const Failure failure = replacement.write(line.view(), ErrorLocation::commandWriteLine);
        failure.failed()) {
        return failure;
    }
    if (const Failure failure = replacement.write(lineEnd, ErrorLocation::commandWriteLineEnd);
        failure.failed()) {
        return failure;
    }
    return replacement.commit(ErrorLocation::commandClose);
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

Failure readPreviousChoice(const VariantProfile& profile, PreviousChoice& previous)
{
    previous = PreviousChoice{};
    FieldReader reader;
    if (const Failure failure = reader.open(profile.commandFileName, ErrorLocation::previousOpen);
        failure.failed()) {
        return failure;
    }
    Field line;
    if (const Failure failure = reader.readField(line, ErrorLocation::previousRead);
        failure.failed()) {
        return failure;
    }
    if (const Failure failure = reader.close(ErrorLocation::previousClose); failure.failed()) {
        return failure;
    }
    previous = previousChoiceIn(line.view());
    return {};
}

CommandProblem parseCommandLine(std::string_view line, CopyCommand& command)
{
    command = CopyCommand{};
    if (line.substr(0, copyPrefix.size()) != copyPrefix) {
        return CommandProblem::notACopyCommand;
    }
    std::string_view rest = line.substr(copyPrefix.size());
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
