// tonwake: the rotation each time the user comes back to the machine, at
// the wake from sleep and at the unlock, as a login plays it: the run of
// tonvale (or tonvix) from the same core, then toncopy --play of the
// command file it wrote.

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "companions/command_line.h"
#include "companions/companion.h"
#include "companions/copy_check.h"
#include "variants/variant_profile.h"
#include "companions/wake_system.h"

#ifndef ROTATION_COPY_PROGRAM
#define ROTATION_COPY_PROGRAM "toncopy"
#endif

namespace {

constexpr std::string_view usage =
    "Usage: tonwake [--tonvix] FOLDER\n"
    "Each time the user comes back to the machine, rotate the sound of FOLDER and\n"
    "play it, as `tonvale` then `toncopy --play tonvale.bat` in FOLDER would: at\n"
    "the wake from sleep (logind's PrepareForSleep on the system bus) and at the\n"
    "unlock of the user's graphical session (logind's Unlock and LockedHint, and\n"
    "the screen savers' ActiveChanged on the session bus). A wake while the\n"
    "session is locked plays once, at the unlock; what comes within 5 seconds of\n"
    "the last is one rotation; going to sleep and locking play nothing. Runs until\n"
    "SIGTERM or SIGINT; a bus that goes away is waited for again.\n"
    "\n"
    "  --tonvix   rotate as tonvix does (tonvix.dat, tonvix.bat)\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when ended by SIGTERM, SIGINT or SIGHUP; 1 when toncopy is not\n"
    "beside tonwake; 2 for bad usage or a folder that cannot be entered.\n";

constexpr std::string_view program = "tonwake";
constexpr companion::OptionForm options[] = {{"--tonvix", {}}};
const companion::CommandLineForm commandLine{program, usage, options, "folder",
                                             companion::OperandKind::folder};

void say(const std::string& text)
{
    companion::printOut(std::string{program} + ": " + text + "\n");
}

void complain(const std::string& text)
{
    companion::printError(std::string{program} + ": " + text + "\n");
}

std::string_view heardText(wake::Heard heard)
{
    switch (heard) {
    case wake::Heard::sleep: return "going to sleep";
    case wake::Heard::wake: return "the wake from sleep";
    case wake::Heard::lock: return "the lock";
    case wake::Heard::unlock: return "the unlock";
    }
    return "";
}

// What a return to the machine does, step by step: the run, then the copy
// played, each a child of its own, while the buses are still heard.
class Returns {
public:
    // The listener and the profile are held by reference, so both must outlive this object;
    // listen() makes the listener first for that reason.
    Returns(wake::Listener& listener, const VariantProfile& profile, std::string copier)
        : listener_(listener), profile_(profile), copier_(std::move(copier))
    {
    }

    void heard(const wake::Happening& happening)
    {
        const std::string what =
            "heard " + std::string{heardText(happening.heard)} + " (" + happening.from + ")";
        take(rules_.heard(happening.heard, wake::Clock::now()), what);
    }

    void lockState(const wake::Happening& happening)
    {
        // Read before rules_.lockState() overwrites it, so that a lock state that changes nothing
        // is not reported.
        const bool was = rules_.locked();
        const wake::Step step = rules_.lockState(happening.locked, wake::Clock::now());
        if (happening.locked != was) {
            say(std::string{happening.locked ? "the session is locked (" : "the session is unlocked ("} +
                happening.from + ")");
        }
        // A lookup that plays nothing gets no word from take(). Another step comes back when the
        // session was locked, is now unlocked and a wake had waited for that.
        if (step != wake::Step::nothing) {
            take(step, "the unlock missed while the system bus was away");
        }
    }

    // A child of the rotation ended: the next step, or what it came to.
    void childDone(int child, int status)
    {
        // The listener reports each child it reaps, so one that is not the current step's is
        // passed over. With no step under way child_ is 0, which is no child's process id.
        if (child != child_) {
            return;
        }
        // The id is spent once the child is reaped: play() may put the next one here, and
        // otherwise endChild() must find 0.
        child_ = 0;
        const std::string failure = wake::childFailure(status);
        // Drawing and playing are one rotation to the rules: finished() is not called between the
        // two, so a wake that comes at the change still counts as underWay.
        if (stage_ == Stage::drawing) {
            if (!failure.empty()) {
                finished();
                complain("the rotation " + failure + ": nothing plays");
                return;
            }
            play();
            return;
        }
        finished();
        if (failure.empty()) {
            // drawn_ is empty where play() could not read the command file or checkCopy() refused
            // it; the message then names no sound.
            say("played " + (drawn_.empty() ? std::string{"the target"} : companion::quoted(drawn_)));
        } else {
            complain(copier_ + " --play " + failure + " (its message above)");
        }
    }

    // Ends what is under way, for the end of tonwake.
    [[nodiscard]] bool endChild()
    {
        if (child_ == 0) {
            return false;
        }
        wake::Listener::endChild(child_);
        child_ = 0;
        finished();
        return true;
    }

private:
    enum class Stage { none, drawing, playing };

    // A rotation that got as far as a child ends through here. Without rotationEnded() the rules
    // would count the sound as under way for good, and each later return would come to underWay.
    void finished()
    {
        stage_ = Stage::none;
        rules_.rotationEnded();
    }

    // Carries out a step from the rules. The steps other than rotates end here with a message;
    // rotates starts the run and returns without waiting for it, and childDone() goes on from
    // there.
    void take(wake::Step step, const std::string& what)
    {
        switch (step) {
        case wake::Step::nothing: say(what + ": nothing plays"); return;
        case wake::Step::waits:
            say(what + ": the session is locked, so the sound waits for the unlock");
            return;
        case wake::Step::underWay: say(what + " while a sound is under way: no second one"); return;
        case wake::Step::sameReturn:
            say(what + " within " + std::to_string(wake::sameReturn.count()) +
                " s of the last: one rotation for both");
            return;
        case wake::Step::rotates: break;
        }
        say(what + ": rotating, as " + std::string{profile_.programName} + " then toncopy --play " +
            std::string{profile_.commandFileName} + " would");
        // Kept before the fork, while the run cannot have written yet: play() compares it with the
        // file the run leaves.
        before_ = commandFileNow();
        std::string why;
        child_ = listener_.startRotation(profile_, why);
        // 0 means that no child was started. The rules have counted this rotation as under way
        // since they answered rotates, so that is taken back here; stage_ is still none.
        if (child_ == 0) {
            rules_.rotationEnded();
            complain(why);
            return;
        }
        stage_ = Stage::drawing;
    }

    // The command file as it stands, or nothing where there is none to read.
    [[nodiscard]] std::optional<std::string> commandFileNow() const
    {
        std::string bytes;
        if (companion::readStart(profile_.commandFileName, commandFileReadLimit + 1, bytes).failed()) {
            return std::nullopt;
        }
        return bytes;
    }

    void play()
    {
        const std::string commandFile{profile_.commandFileName};
        const std::optional<std::string> after = commandFileNow();
        // Cleared first, or a rotation with no readable command file would report the sound of the
        // one before.
        drawn_.clear();
        if (after) {
            // A refused check does not stop the play: toncopy is started all the same, and its
            // exit status decides what childDone() reports.
            const CopyCheck check = checkCopy(*after, commandFile);
            drawn_ = check.refused() ? std::string{} : check.source;
        }
        // A run that stops at an error, or on a list of one entry, leaves
        // the command file as it was; toncopy then carries that one out.
        if (!after || after == before_) {
            // The contents are compared: a file that was missing before the run and is there now
            // counts as new, while one rewritten with the same bytes does not.
            say("the run wrote no new " + commandFile +
                " (its report, if any, above); toncopy plays what it names");
        } else if (!drawn_.empty()) {
            say("drew " + companion::quoted(drawn_) + "; playing it");
        }
        std::string why;
        child_ = listener_.startProgram(copier_, {"--play", commandFile}, why);
        if (child_ == 0) {
            finished();
            complain(why);
            return;
        }
        stage_ = Stage::playing;
    }

    wake::Listener& listener_;
    const VariantProfile& profile_;
    std::string copier_;
    wake::Rules rules_;
    Stage stage_ = Stage::none;
    int child_ = 0;
    std::string drawn_;
    std::optional<std::string> before_;
};

int listen(const companion::Arguments& arguments)
{
    if (!arguments.haveOperand) {
        return companion::usageError(program, "the folder to rotate in is needed");
    }
    const VariantProfile& profile = arguments.has("--tonvix") ? tonvixProfile : tonvaleProfile;
    const std::string copier = wake::ownFolder() + ROTATION_COPY_PROGRAM;
    // Checked once at the start, so that a missing program ends tonwake now and not at the first
    // wake, when the user would wait for a sound.
    if (access(copier.c_str(), X_OK) != 0) {
        complain("cannot find " + std::string{ROTATION_COPY_PROGRAM} + " beside tonwake (looked for " +
                 companion::quoted(copier) + "): it plays what the rotation draws");
        return companion::failed;
    }
    // Making the listener blocks the ending signals and opens both buses. It is declared before
    // Returns, so it is also destroyed after it.
    wake::Listener listener;
    Returns returns(listener, profile, copier);
    say("rotating in " + companion::quoted(arguments.operand) + " each time the user comes back");
    for (;;) {
        // The hour is a mere upper limit: a timeout does nothing and the loop waits again. A
        // playing child does not hold the loop up, as its end arrives here like any other
        // happening.
        const wake::Happening happening = listener.next(wake::Clock::now() + std::chrono::hours(1));
        switch (happening.kind) {
        case wake::Happening::Kind::heard: returns.heard(happening); break;
        case wake::Happening::Kind::lockState: returns.lockState(happening); break;
        case wake::Happening::Kind::notice:
            (happening.problem ? complain : say)(happening.text);
            break;
        case wake::Happening::Kind::childDone: returns.childDone(happening.child, happening.status); break;
        case wake::Happening::Kind::timeout: break;
        case wake::Happening::Kind::ended: {
            const bool cut = returns.endChild();
            say("ended by " + happening.text + (cut ? "; the sound under way was ended too" : ""));
            return companion::succeeded;
        }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return companion::runCompanion(commandLine, argc, argv, listen);
}
