// toncopy: carries out the copy command of a command file that tonvale or
// tonvix wrote, the same on Linux and on Windows, and so that a player that
// opens the target meanwhile finds the old sound or the new one, never half.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "command_file.h"
#include "companions/command_line.h"
#include "companions/companion.h"
#include "companions/copy_check.h"
#include "errors.h"
#include "platform/companion_platform.h"
#include "sound/player.h"
#include "replacement.h"
#include "sound/sound_format.h"
#include "companions/sound_head.h"
#include "variants/variant_profile.h"

namespace {

constexpr std::string_view usage =
    "Usage: toncopy [--play] [--dry-run] [COMMAND-FILE]\n"
    "Carry out the copy command that tonvale or tonvix wrote into COMMAND-FILE\n"
    "(default: tonvale.bat): copy the source over the target through a new file\n"
    "that is renamed into place (in place where no new file can take its place).\n"
    "Names are found as the programs find them: the exact name, else the first in\n"
    "the folder that matches it without regard to the case of a-z (a name with a\n"
    "folder part only as it is written). With /Q at the end of the line, print\n"
    "nothing on success.\n"
    "\n"
    "  --play     then play the target through the desktop's event sounds (Windows:\n"
    "             PlaySound), as the login sound plays, and wait until the player says\n"
    "             it has played (as long as the sound lasts, and a margin)\n"
    "  --dry-run  copy nothing: check the command as a copy would and print the\n"
    "             source's and the target's names as the copy finds them; with\n"
    "             --play, first check that a sound would be heard now (the build,\n"
    "             the sound server's driver, a server), then the source's content\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the copy is in place (and with --play, has played); 1 when\n"
    "the command is refused or the copy fails (nothing is changed, unless the message\n"
    "says the target was being rewritten in place), or when the copy is done but\n"
    "cannot be played, the player reports an error while it plays, or it cannot be\n"
    "reported (the message says the copy is done); 2 for bad\n"
    "usage.\n";

constexpr std::string_view program = "toncopy";
constexpr companion::OptionForm options[] = {{"--play", {}}, {"--dry-run", {}}};
// The end of the --help text of a build without a player (the static
// programs).
std::string_view builtWithout()
{
    return sound::canPlay() ? ""
                            : "\nThis build is built without libcanberra: --play makes the copy, then says\n"
                              "that it plays nothing (status 1).\n";
}

const companion::CommandLineForm commandLine{program, usage, options, "command file",
                                             companion::OperandKind::name, "the copy is done", true,
                                             builtWithout};

// The most of a target that --play holds in memory to play.
constexpr std::uint64_t playableSize = std::uint64_t{1} << 30;

// What a copy is asked to do, and what it did.
struct Copy {
    std::string_view commandFile;
    bool play = false;
    CopyCheck check;
    InPlaceReason inPlace = InPlaceReason::none;
    // With --play, the bytes written to the target, as they were written:
    // what plays is these, never what the target's name leads to later.
    std::string played;
    std::string notPlayable;  // why they could not be kept, if so
};

// Keeps `bytes`, the next written to the target, to be played.
void keepToPlay(Copy& copy, std::string_view bytes)
{
    if (!copy.play || !copy.notPlayable.empty()) {
        return;
    }
    if (copy.played.size() + bytes.size() > playableSize) {
        copy.notPlayable = "it is larger than the " + std::to_string(playableSize >> 20) +
                           " MiB that toncopy holds to play";
        copy.played.clear();
        copy.played.shrink_to_fit();
        return;
    }
    try {
        copy.played.append(bytes);
    } catch (const std::bad_alloc&) {
        copy.notPlayable = "there is not memory enough to hold it for the play";
        copy.played.clear();
        copy.played.shrink_to_fit();
    }
}

// "toncopy: tonvale.bat: <problem>", and the status that goes with it.
int refuse(const Copy& copy, std::string_view problem)
{
    companion::printError(std::string{program} + ": " + std::string{copy.commandFile} + ": " +
                          std::string{problem} + "\n");
    return companion::failed;
}

// What could not be done, then the call that failed with the file it was
// made on, "cannot read the source: read "a.wav": Input/output error"; or,
// where no system call failed, the name and the failure in words.
std::string described(std::string_view what, std::string_view name, const Status& status,
                      std::string_view file = {}, std::string_view renamedTo = {})
{
    if (!companion::callFailed(status)) {
        // Words that no call gave name no file: the name comes first.
        return std::string{what} + " " + companion::quoted(name) + ": " + companion::failureOn(status, name);
    }
    return std::string{what} + ": " + companion::failureOn(status, file.empty() ? name : file, renamedTo);
}

// The same for a step of the target's replacement, which names the file
// the failed call was made on: the target, or the new file beside it.
std::string described(std::string_view what, std::string_view name, const Status& status,
                      const Replacement& replacement)
{
    const Replacement::FailedOn on = replacement.failedOn();
    return described(what, name, status, on.file, on.renamedTo);
}

// What is left of the target after a failure.
std::string afterFailure(InPlaceReason inPlace, bool written)
{
    if (inPlace == InPlaceReason::none || !written) {
        return "; the target is unchanged";
    }
    return "; the target was being rewritten in place (because " +
           std::string{inPlaceReasonText(inPlace)} +
           ") and holds part of the new sound: run toncopy again";
}

// Ending signals wait while it lives, when `held`.
class EndingSignalsHeld {
public:
    explicit EndingSignalsHeld(bool held) : held_{held}
    {
        if (held_) {
            platform::holdEndingSignals(true);
        }
    }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
    ~EndingSignalsHeld()
    {
        if (held_) {
            platform::holdEndingSignals(false);
        }
    }

private:
    bool held_;
};

// Reads the start of the command file, and whether it is another user's
// in a sticky folder that others may write: planted there, it could name
// any file this user may read, to be copied where they read it.
Status readCommandFile(std::string_view name, std::string& bytes, platform::FileKind& kind, bool& theirs)
{
    bytes.clear();
    theirs = false;
    platform::File file;
    if (const Status opened = platform::openRegularForReading(name, file, kind); opened.failed()) {
        return opened;
    }
    platform::FileFacts facts;
    if (const Status status = platform::factsOf(file, facts); status.failed()) {
        return status;
    }
    if (facts.ownerKnown) {
        platform::ReplaceTarget at;
        at.path = platform::systemName(name);
        at.exists = true;
        at.owner = facts.owner;
        theirs = platform::theirsInSharedFolder(at);
    }
    bytes.resize(commandFileReadLimit + 1);
    std::size_t got = 0;
    const Status status = platform::readBlock(file, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), got);
    const Status closing = file.close();
    bytes.resize(status.failed() ? 0 : got);
    return status.failed() ? status : closing;
}

// Writes every byte of the source into the replacement, each kept to
// play; a failure is told with what it left of the target.
int copyBytes(Copy& copy, const platform::File& input, Replacement& output, InPlaceReason inPlace)
{
    static std::array<unsigned char, 65536> block{};
    bool written = false;
    for (;;) {
        std::size_t got = 0;
        if (const Status status = platform::readBlock(input, block.data(), block.size(), got);
            status.failed()) {
            const std::string left = afterFailure(inPlace, written);
            output.abandon();
            return refuse(copy, described("cannot read the source", copy.check.source, status) + left);
        }
        // A write that fails may have put part of its bytes in place.
        written = written || got > 0;
        const std::string_view bytes{reinterpret_cast<const char*>(block.data()), got};
        keepToPlay(copy, bytes);
        if (const Status status = output.write(bytes); status.failed()) {
            return refuse(copy, described("cannot write the target", copy.check.target, status, output) +
                                    afterFailure(inPlace, written));
        }
        if (got < block.size()) {
            return companion::succeeded;
        }
    }
}

// Copies the source over the target as a run replaces its command file:
// through a new file beside it, or in place where a new file cannot take
// its place, the room taken first and the cut last. Returns 0 or status 1
// with the reason told.
int copyOver(Copy& copy)
{
    const std::string& source = copy.check.source;
    const std::string& target = copy.check.target;
    platform::File input;
    platform::FileKind kind = platform::FileKind::absent;
    if (const Status status = platform::openRegularForReading(source, input, kind);
        status.failed()) {
        // What was checked a moment ago may have been swapped since.
        return refuse(copy, (status.systemCode == 0 || kind == platform::FileKind::refusedLink
                                 ? "the source " + companion::quoted(source) + " " +
                                       companion::kindOfName(source, kind)
                                 : described("cannot read the source", source, status)) +
                                "; the target is unchanged");
    }
    std::uint64_t size = 0;
    if (const Status status = platform::sizeOf(input, size); status.failed()) {
        return refuse(copy, described("cannot read the source", source, status) +
                                "; the target is unchanged");
    }
    if (copy.play && size <= playableSize) {
        try {
            copy.played.reserve(size);
        } catch (const std::bad_alloc&) {
            // Told at the play, should the copy's own bytes not fit either.
        }
    }
    Replacement output;
    if (const Status status = Replacement::beginOver(target, input, Replacing::orRewriteInPlace, output);
        status.failed()) {
        return refuse(copy, described("cannot replace the target", target, status, output) +
                                "; the target is unchanged");
    }
    // Planted before the copy, as another user's link may be: what goes
    // over it would be theirs to read. Told from what the replacement
    // found, so that no name made since the look can slip by.
    if (platform::theirsInSharedFolder(output.target())) {
        output.abandon();
        CopyCheck theirs = copy.check;
        theirs.problem = CopyProblem::targetTheirs;
        theirs.facts.subject = CopySubject::target;
        theirs.facts.name = target;
        return refuse(copy, copyProblemText(theirs) + "; the target is unchanged");
    }
    if (const Status status = output.reserve(size); status.failed()) {
        return refuse(copy, described("cannot write the target", target, status, output) +
                                "; the target is unchanged");
    }
    // Known now, before a failure abandons the replacement: a full disk
    // may have turned it into a rewrite in place.
    const InPlaceReason inPlace = output.inPlace();
    // In place, the old sound is lost from the first write on: a signal
    // that would end the copy part way waits until the new sound is whole
    // and cut, and a failure meanwhile is told before it takes effect.
    // Only SIGKILL can leave part of it.
    const EndingSignalsHeld held{inPlace != InPlaceReason::none};
    if (const int failure = copyBytes(copy, input, output, inPlace); failure != companion::succeeded) {
        return failure;
    }
    input.closeQuietly();
    copy.inPlace = inPlace;
    if (const Status status = output.commit(); status.failed()) {
        return refuse(copy, described("cannot put the new target in place", target, status, output) +
                                (copy.inPlace == InPlaceReason::none
                                     ? "; the target is unchanged"
                                     : "; the target was rewritten in place and may not be on "
                                       "the disk yet"));
    }
    return companion::succeeded;
}

// Why the player would refuse `sound`, what `name` (the target, or the
// source: `what`) holds, told before it is tried; empty when it takes it.
std::string unplayable(std::string_view what, const std::string& name, const companion::SoundHead& sound)
{
    const SoundFormat& format = sound.format;
    const Player player = systemPlayer(platform::isWindows);
    if (const PlayProblem problem = playProblem(format, player); problem != PlayProblem::none) {
        const std::string who = platform::isWindows ? "PlaySound does" : "the desktop's event sounds do";
        const std::string why =
            problem == PlayProblem::format
                ? std::string{platform::isWindows ? " (it plays PCM WAV of 8, 16, 24 or 32 bits, 32-bit float, "
                                                    "A-law, mu-law and ADPCM WAV"
                                                  : " (they play 8- or 16-bit PCM WAV and Ogg Vorbis"} +
                      (platform::isWindows ? "; tonlist --convert makes one on Linux)" : "; tonlist --convert makes one)")
                : ": " + playProblemText(format, problem, player) +
                      (platform::isWindows ? "; tonlist --convert makes a copy that plays, on Linux" : "; tonlist --convert makes a copy that plays");
        return "cannot play " + std::string{what} + " " + companion::quoted(name) + ": it holds " +
               soundFormatText(format) + ", which " + who + " not play" + why;
    }
    return {};
}

// Plays the target as the login sound plays it, once the copy is done: the
// very bytes written to it, whatever its name leads to by then. A content
// or a header the player refuses is told before it is tried, and the
// player's own word that the sound has ended is waited for, as long as the
// sound lasts and a margin. Returns 0 or status 1 with the reason told.
int playTarget(const Copy& copy)
{
    const std::string& target = copy.check.target;
    const std::string done = "; the copy is done";
    if (!copy.notPlayable.empty()) {
        return refuse(copy, "cannot play the target " + companion::quoted(target) + ": " +
                                copy.notPlayable + done);
    }
    const companion::SoundHead sound = companion::soundHeadOf(copy.played);
    if (const std::string why = unplayable("the target", target, sound); !why.empty()) {
        return refuse(copy, why + done);
    }
    if (const sound::Problem problem = sound::play(copy.played, soundSeconds(sound.format));
        problem.failed()) {
        return refuse(copy, "cannot play the target " + companion::quoted(target) + ": " +
                                (problem.system.failed() ? companion::failureOn(problem.system, target)
                                                         : problem.why) +
                                done);
    }
    return companion::succeeded;
}

// A copy checked, not made: the source's and the target's names as the
// copy finds them, for the tools that hook the rotation up; with --play,
// whether what the copy would put there would be heard now.
int dryRun(const Copy& copy)
{
    if (copy.play) {
        const std::string& source = copy.check.source;
        companion::SoundHead sound;
        if (const Status status = companion::readSoundHead(source, sound); status.failed()) {
            return refuse(copy, described("cannot play the source", source, status) + "; nothing is copied");
        }
        if (const std::string why = unplayable("the source", source, sound); !why.empty()) {
            return refuse(copy, why + "; nothing is copied");
        }
    }
    // The files the copy would read and write: the names as the folder
    // spells them.
    std::string names;
    for (const std::string* name : {&copy.check.source, &copy.check.target}) {
        std::string found;
        platform::FileKind kind = platform::FileKind::absent;
        if (platform::lookUp(*name, kind, &found).failed() || found.empty()) {
            found = *name;
        }
        names += found + "\n";
    }
    companion::printOut(names);
    return companion::succeeded;
}

int carryOut(const companion::Arguments& arguments)
{
    Copy copy;
    copy.commandFile = arguments.haveOperand ? arguments.operand : tonvaleProfile.commandFileName;
    copy.play = arguments.has("--play");
    // Whether this toncopy plays here at all comes first: it holds for
    // every command file, even one that is not there yet.
    if (arguments.has("--dry-run") && copy.play) {
        if (const sound::Problem problem = sound::ready(); problem.failed()) {
            companion::printError(std::string{program} + ": cannot play: " + problem.why + "\n");
            return companion::failed;
        }
    }
    platform::FileKind kind = platform::FileKind::absent;
    if (const Status status = platform::lookUp(copy.commandFile, kind); status.failed()) {
        return refuse(copy, "the command file cannot be looked up: " +
                                companion::failureOn(status, copy.commandFile));
    }
    if (kind != platform::FileKind::regular) {
        return refuse(copy, "the command file " + companion::kindOfName(copy.commandFile, kind));
    }
    std::string bytes;
    bool theirs = false;
    if (const Status status = readCommandFile(copy.commandFile, bytes, kind, theirs);
        status.failed()) {
        // What was looked up a moment ago may have been swapped since.
        return refuse(copy, status.systemCode == 0 || kind == platform::FileKind::refusedLink
                                ? "the command file " + std::string{companion::kindText(kind)}
                                : "the command file cannot be read: " +
                                      companion::failureOn(status, copy.commandFile));
    }
    if (theirs) {
        return refuse(copy, "the command file is another user's file in a sticky folder that others "
                            "may write: what it names is never copied for them");
    }
    copy.check = checkCopy(bytes, copy.commandFile);
    if (copy.check.refused()) {
        return refuse(copy, copyProblemText(copy.check));
    }
    if (arguments.has("--dry-run")) {
        return dryRun(copy);
    }
    if (const int status = copyOver(copy); status != companion::succeeded) {
        return status;
    }
    if (!copy.check.quiet) {
        companion::printOut("copied " + companion::shown(copy.check.source) + " over " +
                            companion::shown(copy.check.target) + "\n");
    }
    return copy.play ? playTarget(copy) : companion::succeeded;
}

}  // namespace

int main(int argc, char** argv)
{
    return companion::runCompanion(commandLine, argc, argv, carryOut);
}
