#include "command_file.h"

#include <cstdint>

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

CommandLine placeholderCommandLine(const VariantProfile& profile, std::string_view directoryLine,
                                   bool quiet)
{
    return buildCommandLine(profile, placeholderEntry, directoryLine, quiet);
}

Failure writeCommandFile(const VariantProfile& profile, const CommandLine& line)
{
    Replacement replacement;
    if (const Failure failure = Replacement::begin(profile.commandFileName,
                                                   Replacing::orRewriteInPlace,
                                                   ErrorLocation::commandOpen, replacement);
        failure.failed()) {
        return failure;
    }
    // The room is taken where the two writes would meet its want: the
    // line's at 16, its line end's at 17. In place, the line end goes to
    // its final place before the line, so the file always ends one.
    const std::uint64_t size = line.size() + lineEnd.size();
    if (const Failure failure = replacement.reserve(line.size(), ErrorLocation::commandWriteLine);
        failure.failed()) {
        return failure;
    }
    if (const Failure failure = replacement.reserve(size, ErrorLocation::commandWriteLineEnd);
        failure.failed()) {
        return failure;
    }
    if (const Failure failure =
            replacement.placeEnding(lineEnd, size, ErrorLocation::commandWriteLineEnd);
        failure.failed()) {
        return failure;
    }
    // Two writes, nothing held back. They go to a new file that replaces the
    // old one whole at the end, so a failure or a kill leaves the old line.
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
