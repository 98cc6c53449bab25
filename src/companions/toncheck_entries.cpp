// toncheck's pass over the entries with the run's reader: what each
// names, what toncopy makes of the line a run writes for it, and what its
// sound holds as the login player reads it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "command_file.h"
#include "companions/companion.h"
#include "sound/conversion_mark.h"
#include "companions/copy_check.h"
#include "list_file.h"
#include "platform/companion_platform.h"
#include "repeat_avoidance.h"
#include "sound/sound_format.h"
#include "companions/sound_head.h"
#include "companions/toncheck.h"

namespace toncheck {

namespace {

void noteTheCopy(std::uint32_t position, std::string_view line, CheckedFolder& place,
                 CopyVerdicts& verdicts);

// Returns the source as the copy names it when the source is there to be
// read, else "".
const std::string& checkTheCopy(std::uint32_t position, std::string_view line, CheckedFolder& place,
                                CopyVerdicts& verdicts)
{
    // The same line as the entry before gets the same verdict: a list of
    // millions of empty entries is checked at the speed of its reading.
    if (verdicts.haveLast && line == verdicts.lastLine) {
        verdicts.opened = OpenedSource{};
        if (verdicts.lastProblem != CopyProblem::none) {
            verdicts.refusals[static_cast<std::size_t>(verdicts.lastProblem)].entries.add(position);
            ++verdicts.refused;
        } else if (verdicts.target.refused()) {
            ++verdicts.refused;
        }
        return verdicts.lastSource;
    }
    verdicts.haveLast = true;
    verdicts.lastLine = line;
    noteTheCopy(position, line, place, verdicts);
    return verdicts.lastSource;
}

// What toncopy makes of one line a run writes, up to its source, into
// `check`; the target, the same for every line, is checked once, in
// `verdicts`.
void checkLine(std::string_view line, CheckedFolder& place, CopyCheck& check,
               OpenedSource* opened = nullptr)
{
    readCopyLine(line, check);
    if (check.refused()) {
        return;
    }
    if (opened != nullptr) {
        checkSource(check, place.listing, *opened);
    } else {
        checkSource(check, place.listing);
    }
}

// checkTheCopy's own check of a line not seen just before, which sets the
// source it names in verdicts.lastSource ("" when it is not there to be
// read). The words of a refusal are made once for each kind, for its first
// entry.
void noteTheCopy(std::uint32_t position, std::string_view line, CheckedFolder& place,
                 CopyVerdicts& verdicts)
{
    verdicts.lastProblem = CopyProblem::none;
    CopyCheck& check = verdicts.scratch;
    checkLine(line, place, check, &verdicts.opened);
    std::string& source = verdicts.lastSource;
    source.clear();
    if (!check.refused()) {
        source = check.source;
        if (!verdicts.targetChecked) {
            verdicts.target = check;
            checkTarget(verdicts.target, verdicts.commandFile);
            verdicts.targetChecked = true;
            platform::FileKind kind = platform::FileKind::absent;
            verdicts.targetExists = !platform::lookUp(check.target, kind).failed() &&
                                    kind == platform::FileKind::regular;
            if (verdicts.targetExists) {
                verdicts.targetIdentity = platform::identityOf(check.target);
            }
        }
        if (verdicts.target.refused()) {
            ++verdicts.refused;
            return;
        }
        if (verdicts.targetExists) {
            checkNotSameFile(check, verdicts.opened.identity, verdicts.targetIdentity);
        }
    }
    if (!check.refused()) {
        return;
    }
    verdicts.opened = OpenedSource{};
    CopyVerdicts::Refusals& refusals = verdicts.refusals[static_cast<std::size_t>(check.problem)];
    if (refusals.entries.empty()) {
        CopyCheck told;
        checkLine(line, place, told);
        if (!told.refused() && verdicts.targetExists) {
            checkNotSameFile(told);
        }
        refusals.first = copyProblemText(told);
    }
    refusals.entries.add(position);
    ++verdicts.refused;
    verdicts.lastProblem = check.problem;
}

// A copy's settings as its mark states them, in the options that ask for
// them.
std::string copySettingsText(const sound::Settings& settings)
{
    std::string text;
    if (settings.seconds) {
        std::string seconds = std::to_string(*settings.seconds);
        seconds.erase(seconds.find_last_not_of('0') + 1);
        if (seconds.back() == '.') {
            seconds.pop_back();
        }
        text += "--seconds " + seconds;
    }
    if (settings.level) {
        text += std::string{text.empty() ? "" : " "} + "--level";
    }
    return text.empty() ? "whole, not leveled" : text;
}

std::string loudnessText(double value)
{
    char text[32];
    static_cast<void>(std::snprintf(text, sizeof text, "%.1f", value));
    return text;
}


// The sound's head, read from the source the copy's check left open when
// it did; the failure's words when it cannot be read.
Status readHead(const std::string& source, OpenedSource& opened, companion::SoundHead& sound)
{
    if (opened.failure.failed()) {
        return opened.failure;
    }
    if (!opened.file.isOpen()) {
        return companion::readSoundHead(source, sound);
    }
    // Its owner, from the open file, tells whether a mark it carries is ours.
    if (const Status status = platform::factsOf(opened.file, sound.facts); status.failed()) {
        return status;
    }
    return companion::readSoundHead(opened.file, opened.size, sound);
}

// Anybody can write a mark: as tonlist takes it, a file is a copy that
// tonlist made only when it belongs to the user who runs toncheck or to
// the owner of the source that the mark names, beside it.
bool markMayBeOurs(const companion::SoundHead& copy, const std::string& copyName, const std::string& source)
{
    const platform::FileFacts self = platform::processOwner();
    if (!copy.facts.ownerKnown || (self.ownerKnown && copy.facts.owner == self.owner)) {
        return true;
    }
    if (source.find_first_of("/\\") != std::string::npos) {
        return false;
    }
    const std::size_t slash = copyName.find_last_of(platform::isWindows ? "/\\" : "/");
    const std::string beside = slash == std::string::npos ? source : copyName.substr(0, slash + 1) + source;
    companion::SoundHead original;
    return !companion::readSoundHead(beside, original).failed() && original.facts.ownerKnown &&
           original.facts.owner == copy.facts.owner;
}

// The settings and loudness of a copy that tonlist made, in words; its
// source is drawn through it: listed, in effect.
std::string copyMarkText(const sound::ConversionMark& mark, const std::string& source,
                         FolderSounds* folderSounds)
{
    if (folderSounds != nullptr && source.find_first_of("/\\") == std::string::npos) {
        folderSounds->mark(mark.source);
    }
    std::string text = "; a copy that " + mark.program + " made of " +
                       companion::quoted(mark.source) + ", " +
                       (mark.settings.seconds || mark.settings.level ? "with " : "") +
                       copySettingsText(mark.settings);
    if (mark.loudness) {
        text += ", " + loudnessText(*mark.loudness) + " LUFS";
    }
    if (mark.truePeak) {
        text += ", true peak " + loudnessText(*mark.truePeak) + " dBTP";
    }
    return text;
}

// What the source of an entry holds, as the login player reads it, its
// length, and the settings and loudness of a copy that tonlist made; empty
// when it cannot be read. What it holds is noted for the warnings.
std::string noteFormat(std::uint32_t position, const std::string& source, EntryFindings& found)
{
    if (source.empty()) {
        return {};
    }
    companion::SoundHead sound;
    if (const Status status = readHead(source, found.copies.opened, sound); status.failed()) {
        // What the copy would carry out cannot be told: never a pass.
        std::string why =
            "cannot be read: " + (status.systemCode == 0 ? std::string{companion::kindText(sound.kind)}
                                                         : companion::failureOn(status, source));
        found.warnings.add(EntryWarning::unreadable, position, companion::quoted(source) + " " + why);
        return why;
    }
    const SoundFormat& format = sound.format;
    std::string text = soundFormatText(format);
    if (const std::string length = companion::lengthText(format); !length.empty()) {
        text += ", " + length;
    }
    if (const std::optional<sound::ConversionMark> mark =
            sound::readConversionMark(sound.head, format, "tonlist")) {
        text += markMayBeOurs(sound, source, mark->source)
                    ? copyMarkText(*mark, source, found.folderSounds)
                    : "; it carries the mark of a copy that tonlist made of " + companion::quoted(mark->source) +
                          ", but belongs to another user: it is theirs";
    }
    const Player player = systemPlayer(platform::isWindows);
    const EntryWarningSet warnings = soundWarnings(format, player, ffmpegHere());
    for (std::size_t kind = 0; kind < entryWarningKinds; ++kind) {
        if (const auto warning = static_cast<EntryWarning>(kind); warnings.test(kind)) {
            found.warnings.add(warning, position,
                               found.warnings.has(warning)
                                   ? std::string{}
                                   : firstOfSound(warning, source, format, player));
        }
    }
    return text;
}

// Returns what the entry's sound holds, in words, or "".
std::string noteEntry(std::uint32_t position, std::string_view entry, const EntryChecks& checks,
                      EntryFindings& found)
{
    if (const EntryWarningSet warnings = nameWarnings(entry); warnings.any()) {
        for (std::size_t kind = 0; kind < entryWarningKinds; ++kind) {
            if (warnings.test(kind)) {
                found.warnings.add(static_cast<EntryWarning>(kind), position, entry);
            }
        }
    }
    if (found.folderSounds != nullptr) {
        found.folderSounds->mark(entry);
    }
    if (checks.previous == nullptr || choiceStands(entry, checks.previous->view())) {
        found.otherThanPrevious = true;
        if (!found.haveExample) {
            found.example = Field{};
            found.example.append(entry);
            found.haveExample = true;
        }
    }
    const std::string& source =
        checkTheCopy(position,
                     buildCommandLine(checks.profile, entry, checks.header.directoryLine.view(),
                                      checks.quiet)
                         .view(),
                     checks.place, found.copies);
    return noteFormat(position, source, found);
}

}  // namespace

bool readEntries(const EntryChecks& checks, EntryFindings& found, const Output& out)
{
    const auto count = static_cast<std::uint32_t>(checks.header.entryCount);
    EntryWalk walk{companion::listBlock()};
    if (walk.open(checks.profile).failed()) {
        return false;
    }
    Field entry;
    for (std::uint32_t position = 1; position <= count; ++position) {
        if (walk.nextEntry(entry).failed()) {
            walk.abandon();
            return false;
        }
        const std::string format = noteEntry(position, entry.view(), checks, found);
        if (position <= entriesShown) {
            const std::string shown = number(position);
            out.info(std::string(shown.size() < 3 ? 5 - shown.size() : 2, ' ') + shown + "  " +
                     companion::quoted(entry.view()) + (format.empty() ? "" : "  " + format));
        } else if (position == entriesShown + 1) {
            out.info("  ... and " + number(count - entriesShown) +
                     " more (toncheck --all shows them)");
        }
    }
    walk.abandon();
    return true;
}

}  // namespace toncheck
