#pragma once
// The companions' own: nothing below them uses it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "only the companions use the companions' code"
#endif
// What toncopy does with a command file, decided before anything is copied:
// toncopy refuses by it, and toncheck asks it of the very bytes a run would
// write, so that both say the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_file.h"
#include "errors.h"
#include "platform/companion_platform.h"
#include "replacement.h"
#include "variants/variant_profile.h"

/// Why toncopy refuses a command file; none: it copies.
enum class CopyProblem {
    none,
    notOneLine,         // the command file is not one line ended by CR LF
    notACopyCommand,
    emptySource,
    missingTarget,
    ambiguousNames,     // a blank in a name: more than two names
    zeroByte,
    drive,              // a drive such as C: on a system without drives
    sourceMissing,
    sourceDirectory,
    sourceNotRegular,
    sourceUnreachable,
    sourceUnreadable,
    targetDirectory,
    targetNotRegular,   // a pipe or a device: it is never written
    targetFolderMissing,
    targetFolderRefuses,
    targetUnwritable,
    targetTheirs,       // another user's file in a sticky shared folder: the copy would be theirs
    targetIsProgramFile, // the list or the command file: never overwritten
    sameFile,
    lookUpFailed,       // the system failed to say what lies at a name
};

/// Whose name a refusal gives.
enum class CopySubject { line, source, target, targetFolder };

/// What a refusal's words are made of, as the check found it: the words
/// come from these alone (copyProblemText), so that a check of many lines
/// finds them at the cost of a few assignments, and no look-up is made
/// for the words.
struct CopyFacts {
    CopySubject subject = CopySubject::line;
    std::string name;   // the line, or the refused name as the line or the path gives it
    std::string found;  // the file the failure was met on, the one the target leads
                        // to, or the programs' file it is
    platform::FileKind kind = platform::FileKind::absent;  // what lies at `name`
    platform::WriteLock writeLock = platform::WriteLock::none;
    Status failure{};   // the system's, for lookUpFailed and the refusals it caused
    std::string spelled;    // a missing folder as it is there in another case, or ""
    unsigned codePage = 0;  // a missing source whose bytes, read as UTF-8, name a
                            // file that is here: the programs' code page; else 0
    bool commandFileItself = false;  // the target leads to the command file read from
    // A missing source that is the placeholder of a first command file,
    // which names no sound until this program has run; else null.
    const VariantProfile* placeholderOf = nullptr;
};

struct CopyCheck {
    CopyProblem problem = CopyProblem::none;
    CopyFacts facts;      // what the words of a refusal name
    std::string source;   // the names as the copy uses them
    std::string target;
    bool quiet = false;
    // Why toncopy rewrites the target in place rather than put a new file
    // in its place (none: it does), as the replacement plans it.
    InPlaceReason inPlace = InPlaceReason::none;

    [[nodiscard]] bool refused() const { return problem != CopyProblem::none; }
};

/// What toncopy says of a refusal, naming the names: "the source "a.wav"
/// does not exist"; "" when the copy is not refused. A new refusal of a
/// command's content is a case here, with the facts it needs in CopyFacts
/// (toncheck then says it too); what toncopy says of the command file
/// itself (it cannot be looked up or read, it is another user's) is in
/// toncopy.cpp's carryOut, and of the play in its play.
std::string copyProblemText(const CopyCheck& check);

/// Why a source of this kind is refused; none for a regular file.
CopyProblem sourceKindProblem(platform::FileKind kind);

/// Why a target of this kind is refused; none where it may be replaced or
/// made (a regular file, nothing, a link that the replacement follows).
CopyProblem targetKindProblem(platform::FileKind kind);

/// Why a replacement that `plan` predicts to fail is refused, and whose
/// name the words give.
std::pair<CopyProblem, CopySubject> replacementProblem(const ReplacementPlan& plan);

/// The most a command file holds that toncopy reads: one command line and
/// its CR LF.
inline constexpr std::size_t commandFileLimit =
    CommandLine::capacity + commandformat::lineEnd.size();

/// The most of a command file toncopy reads: its line, and the blanks a
/// rewrite in place pads it with until its cut (an old file longer than
/// this, rewritten and stopped before the cut, is refused).
inline constexpr std::size_t commandFileReadLimit = commandFileLimit + 65536;

/// The names of the current folder, read once when first needed, to find
/// a name without regard to case as an open for reading does, without a
/// scan for each name.
class FolderListing {
public:
    /// Sets `found` to the name an open of `name` takes when no file has
    /// its exact name: the first in byte order that matches without regard
    /// to case, or "" when none does. A folder that cannot be listed is a
    /// failure, never a name that is not there.
    [[nodiscard]] Status match(std::string_view name, std::string& found);

    /// True when the names have been read and `name` lies in this folder:
    /// holds() then tells whether it is there without a look-up of its own.
    [[nodiscard]] bool knows(std::string_view name) const;
    [[nodiscard]] bool holds(std::string_view name) const;

    /// True when the folder's names, read now if they were not, show a
    /// regular file by exactly this name.
    [[nodiscard]] bool showsPlainFile(std::string_view name);

    struct Name {
        std::string form;  // lower case
        std::string name;
        bool plainFile = false;
    };

private:
    using Names = std::vector<Name>;

    [[nodiscard]] Status load();
    [[nodiscard]] Names::const_iterator firstOfForm(std::string_view name) const;
    [[nodiscard]] Names::const_iterator exactly(std::string_view name) const;

    bool loaded_ = false;
    // Each name under its lower-case form, in the order of those forms and
    // then of the names: the first of a form is the one an open takes.
    Names names_;
    // The name asked last, its form and where its form begins.
    mutable bool asked_ = false;
    mutable std::string lastAsked_;
    mutable std::string form_;
    mutable Names::const_iterator lastFirst_;
};

/// A source that checkSource found and left open for its caller to read:
/// toncheck reads the head of every source, and one open serves the check
/// and the read.
struct OpenedSource {
    platform::File file;
    std::uint64_t size = 0;
    platform::FileIdentity identity;
    // Its open failed where the long way found nothing wrong: the read of
    // its head would fail so.
    Status failure{};
};

/// toncopy's reading of a command file's bytes: one line ended by CR LF
/// that copies one name over another. No file is looked at.
CopyCheck readCommandBytes(std::string_view bytes);

/// The same for the line alone, without its line end, as a run builds it.
CopyCheck readCopyLine(std::string_view line);

/// The same into `check`, whose strings keep their room.
void readCopyLine(std::string_view line, CopyCheck& check);

/// What toncopy finds at the source of `check` (its names as read), the
/// folder's names in `listing` for a name in another case.
void checkSource(CopyCheck& check, FolderListing& listing);

/// The same, leaving in `opened` the source found open when it could be
/// opened at once (a plain file as the folder lists it): nothing else is
/// then looked at. `opened` is closed when the long way was taken.
void checkSource(CopyCheck& check, FolderListing& listing, OpenedSource& opened);

/// What toncopy finds at the target of `check`: its folder, whether it may
/// be replaced, and that it is neither `commandFile` (the command file the
/// line was read from) nor a list or command file of the programs. The
/// same for every line with that target.
void checkTarget(CopyCheck& check, std::string_view commandFile);

/// Refuses a copy whose source and target are one file.
void checkNotSameFile(CopyCheck& check);

/// The same, by identities when both are known, else by the names.
void checkNotSameFile(CopyCheck& check, const platform::FileIdentity& source,
                      const platform::FileIdentity& target);

/// All of the above, in toncopy's order, for the bytes read from
/// `commandFile`.
CopyCheck checkCopy(std::string_view bytes, std::string_view commandFile);
