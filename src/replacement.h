#pragma once
// The run's own steps: the platform layer below and the sound beside it
// never use them (the build defines who includes what).
#if defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "the platform layer and the sound do not use the run's steps"
#endif
// Replacing a file so that nobody sees half of it: the new content goes to
// a new file beside the old one, which takes the old one's name only when
// it is whole. Where no new file can take its place, the old file is
// rewritten in place, the room taken first, the new bytes over the old ones
// and the cut last, so that no setup that works stops working and no
// failure leaves it empty. The command file, toncopy's target, tonlist's
// list and its converted sounds all go through here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "errors.h"
#include "platform/platform.h"

/// How a file may be replaced.
enum class Replacing {
    // In place where a new file cannot take the old one's place.
    orRewriteInPlace,
    // Never in place (a list torn part way names sounds that do not exist):
    // where it would have to be, the replacement stops and changes nothing.
    neverInPlace,
    // A file that must be new (a first list, a first command file, a
    // converted copy): nothing may have its name yet, a link that leads
    // nowhere included (51, EEXIST), and a name that somebody makes before
    // the commit is not taken from them.
    asNewFile,
};

/// Why a file is rewritten in place rather than replaced; none: replaced.
enum class InPlaceReason {
    none,
    notRegular,          // a pipe or a device: there is no file to put beside it
    severalLinks,        // a new file would leave the other names on the old one
    ownerNotKept,        // a new file could not be given the old one's owner and group
    guardsNotKept,       // nor its access list or another attribute that guards it
    folderRefusesNewFile,
    folderOnlyGrows,     // append-only: a new file could be made, never renamed or removed
    noRoomForNewFile,    // a full disk or quota: overwriting needs no new room
    noNewNameFits,       // a name beside it would pass the system's path limit
};

/// The reason, in a few words: "it has more than one hard link".
std::string_view inPlaceReasonText(InPlaceReason reason);

/// What the rule says of one replacement.
struct ReplaceDecision {
    Status refusal{};  // what it stops with before anything is written
    InPlaceReason inPlace = InPlaceReason::none;  // neverInPlace: why it stops
};

/// The one rule every replacement follows, asked by the prediction and by
/// the replacement itself each time it learns more of the file: `newFile`
/// is what the folder says of a new file, none while it is not known.
ReplaceDecision decideReplacement(const platform::ReplaceTarget& target,
                                  platform::NewFileProblem newFile, Replacing how);

/// What a replacement of a name will do, decided before anything is written.
struct ReplacementPlan {
    platform::ReplaceTarget target;
    InPlaceReason inPlace = InPlaceReason::none;
    platform::NewFileProblem newFile = platform::NewFileProblem::none;  // what its folder says
};

/// What Replacement::begin does with `name`, asked without writing anything
/// or opening anything for writing. Returns the failure begin would stop
/// with, if any; with `how` neverInPlace, plan.inPlace says why when it
/// stops for want of a new file. It cannot foresee a full disk.
[[nodiscard]] Status predictReplacement(std::string_view name, Replacing how,
                                        ReplacementPlan& plan);

/// One replacement, from its begin to its commit, in that order: begin,
/// reserve (one or more times, growing), write (any number of times), then
/// commit. A call out of that order is refused (51) and abandons the
/// replacement.
class Replacement {
public:
    /// Replaces nothing: every call refuses until begin has made it one.
    Replacement() = default;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    /// Abandons what was not committed.
    ~Replacement();

    /// Begins to replace `name` in `replacement`: checks that an existing
    /// file may be written (nothing is written to it yet) and makes the new
    /// file, or opens the old one to be rewritten in place. After a failure
    /// nothing has changed.
    [[nodiscard]] static Status begin(std::string_view name, Replacing how,
                                      Replacement& replacement);

    /// Begins as begin does, for a copy of the content of the open file
    /// `source` (a converted sound): the new file is made readable by its
    /// maker alone, then given no more readers than `source` has
    /// (platform::copyReaders) before a byte is written. Never in place:
    /// `how` is asNewFile or neverInPlace. Only the companions copy, so it
    /// is defined with them (replacement_copy.cpp): the run links no call
    /// that gives a file another's readers.
    [[nodiscard]] static Status beginCopy(std::string_view name, const platform::File& source,
                                          Replacing how, Replacement& replacement);

    /// Begins as begin does, for the content of the open file `source`
    /// copied over `name` (toncopy's target): a target that exists keeps
    /// its own readers; one that did not is made readable by its maker
    /// alone, then given no more readers than `source`
    /// (platform::narrowToSource) before a byte is written.
    [[nodiscard]] static Status beginOver(std::string_view name, const platform::File& source,
                                          Replacing how, Replacement& replacement);

    /// Takes the disk's room for a content of `size` bytes before any of it
    /// is written. When a new file finds no room, the old file is rewritten
    /// in place instead. After a failure the old content is where it was.
    [[nodiscard]] Status reserve(std::uint64_t size);

    /// Writes `bytes` after what was written before.
    [[nodiscard]] Status write(std::string_view bytes);

    /// Writes `bytes` as write does; in place, followed in the same write
    /// by `padding` bytes up to the old file's length, which the commit's
    /// cut removes. Until then a reader finds the new content whole, then
    /// padding, never the new content mixed with the old. Padding past one
    /// write goes in more; once the new content is whole in the file, a
    /// failure of the padding is left to the commit's cut, which removes it
    /// (and tells when it cannot).
    [[nodiscard]] Status writePadded(std::string_view bytes, char padding);

    /// Makes the content the file's: the new file cut to what was written,
    /// flushed and renamed over the old one, or, in place, the old file cut
    /// after the new content and flushed. After a failure the old file is
    /// as it was (in place: it keeps the new bytes).
    [[nodiscard]] Status commit();

    /// The file the content goes to once the room is reserved (the new
    /// file, or the old one in place), for a writer of its own (a sound
    /// library) that writes and seeks in it rather than through write().
    [[nodiscard]] const platform::File& file() const { return file_; }

    /// The name file() was opened under, for a message about a failure met
    /// in it.
    [[nodiscard]] std::string_view fileName() const
    {
        return haveTemporary_ ? std::string_view{temporary_.text} : std::string_view{target_.path.text};
    }

    /// Commits, as commit does, a content that such a writer put in file():
    /// `size` bytes from its start, the file cut there.
    [[nodiscard]] Status commitWritten(std::uint64_t size);

    /// The first half of commitWritten, for copies flushed in one batch:
    /// the file cut to `size` and its writeback started, its mark kept
    /// until its rename. Then flushPrepared, then putPrepared, after the
    /// others' (a crash between them leaves the old file, the new one
    /// whole, or nothing). Where the mark cannot be kept, the whole
    /// commit is made here, and the other two do nothing.
    [[nodiscard]] Status prepareCommit(std::uint64_t size);
    /// Puts the prepared content on the disk.
    [[nodiscard]] Status flushPrepared();
    /// Renames the flushed file over the old one; the folder's flush is
    /// the caller's (platform::flushFolderOf), once for the batch.
    [[nodiscard]] Status putPrepared();

    /// Whether beginCopy found that the copy could not be given the
    /// source's owner, group or access list, and made it readable by fewer.
    [[nodiscard]] bool readersNarrowed() const { return narrowed_; }

    /// Closes the file; a new file is removed, an in-place rewrite keeps
    /// what reached it.
    void abandon();

    /// Why the file is rewritten in place; none when it is replaced.
    [[nodiscard]] InPlaceReason inPlace() const { return inPlace_; }

    /// What was found at the name when the replacement began.
    [[nodiscard]] const platform::ReplaceTarget& target() const { return target_; }

    /// The length the old file had when the replacement began (0: none).
    [[nodiscard]] std::uint64_t oldSize() const { return target_.size; }

    /// The names a message about the last failure gives: the file its call
    /// was made on, and for the rename the name it was to take.
    struct FailedOn {
        std::string_view file;
        std::string_view renamedTo;
    };
    [[nodiscard]] FailedOn failedOn() const;

private:
    enum class State { none, begun, reserved, writing, prepared, flushed };

    Status fail(Status status);
    Status failOnNewFile(Status status);
    Status refuseOutOfOrder();
    Status makeNewFile();
    Status rewriteInPlace(InPlaceReason reason);
    Status createInPlace(std::string_view name);
    Status reserveInPlace(std::uint64_t size);

    State state_ = State::none;
    platform::File file_;
    platform::ReplaceTarget target_{};
    platform::SystemName temporary_{};
    bool haveTemporary_ = false;
    InPlaceReason inPlace_ = InPlaceReason::none;
    Replacing how_ = Replacing::neverInPlace;
    std::uint64_t written_ = 0;
    bool copying_ = false;  // in beginCopy: the new file waits for its source's readers
    bool over_ = false;     // in beginOver: a first target waits for its source's readers
    bool narrowed_ = false;
    std::optional<std::size_t> heldMark_;  // prepared: the mark kept for the batch
    bool committedAtOnce_ = false;         // by prepareCommit, where no mark could be kept
    // What the last failure was about, for failedOn().
    enum class FailedFile { target, newFile, rename } failedFile_ = FailedFile::target;
};

/// Which step of a replacement by pieces stopped it.
enum class ReplaceStep { begin, piece, commit };

/// What a replacement by pieces ended with, and where.
struct PiecesResult {
    Status status{};
    ReplaceStep step = ReplaceStep::begin;
    std::size_t piece = 0;  // for ReplaceStep::piece: which one, from 0

    [[nodiscard]] bool failed() const { return status.failed(); }
};

/// Replaces `name` with `pieces` through `replacement`: the room for each
/// piece is taken in turn (a size limit or a full disk is met at the piece
/// that passes it), then each piece is written in its own write, then the
/// replacement is committed. In place, where a reader may open the old file
/// at any moment, the pieces go in one write over its start, followed by
/// `padding` bytes up to the old file's length, so that a reader finds the
/// old content or the whole new one (padded until the cut), never a mix.
/// A failure at that write is the first piece's.
[[nodiscard]] PiecesResult replaceWithPieces(Replacement& replacement, std::string_view name,
                                             std::span<const std::string_view> pieces,
                                             Replacing how, char padding = ' ');
