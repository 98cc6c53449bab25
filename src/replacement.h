#pragma once
// Replacing a file so that nobody sees half of it: the new content goes to
// a new file beside the old one, which takes the old one's name only when
// it is whole. Where no new file can take its place, the old file is
// rewritten in place, the room taken first, the new bytes over the old ones
// and the cut last, so that no setup that works stops working and no
// failure leaves it empty. The command file, toncopy's target and tonlist's
// list all go through here.

#include <cstddef>
#include <cstdint>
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
    noRoomForNewFile,    // a full disk or quota: overwriting needs no new room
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
/// with at `location`, if any; with `how` neverInPlace, plan.inPlace says
/// why when it stops for want of a new file. It cannot foresee a full disk.
[[nodiscard]] Failure predictReplacement(std::string_view name, Replacing how,
                                         ErrorLocation location, ReplacementPlan& plan);

/// One replacement, from its begin to its commit, in that order: begin,
/// reserve (one or more times, growing), then in place placeEnding, then
/// write (any number of times), then commit. A call out of that order is
/// refused (51) and abandons the replacement.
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
    [[nodiscard]] static Failure begin(std::string_view name, Replacing how,
                                       ErrorLocation location, Replacement& replacement);

    /// Takes the disk's room for a content of `size` bytes before any of it
    /// is written. When a new file finds no room, the old file is rewritten
    /// in place instead. After a failure the old content is where it was.
    [[nodiscard]] Failure reserve(std::uint64_t size, ErrorLocation location);

    /// In place, writes `lastBytes` where they end a content of `size`
    /// bytes, before the content itself: the file then holds them (a line
    /// end) at every moment of the rewrite. Nothing to do for a new file.
    [[nodiscard]] Failure placeEnding(std::string_view lastBytes, std::uint64_t size,
                                      ErrorLocation location);

    /// Writes `bytes` after what was written before.
    [[nodiscard]] Failure write(std::string_view bytes, ErrorLocation location);

    /// Makes the content the file's: the new file cut to what was written,
    /// flushed and renamed over the old one, or, in place, the old file cut
    /// after the new content and flushed. After a failure the old file is
    /// as it was (in place: it keeps the new bytes).
    [[nodiscard]] Failure commit(ErrorLocation location);

    /// Closes the file; a new file is removed, an in-place rewrite keeps
    /// what reached it.
    void abandon();

    /// Why the file is rewritten in place; none when it is replaced.
    [[nodiscard]] InPlaceReason inPlace() const { return inPlace_; }

private:
    enum class State { none, begun, reserved, writing };

    Failure fail(Status status, ErrorLocation location);
    Failure refuseOutOfOrder(ErrorLocation location);
    Failure makeNewFile(ErrorLocation location);
    Failure rewriteInPlace(InPlaceReason reason, ErrorLocation location);
    Failure reserveInPlace(std::uint64_t size, ErrorLocation location);

    State state_ = State::none;
    platform::File file_;
    platform::ReplaceTarget target_{};
    platform::SystemName temporary_{};
    bool haveTemporary_ = false;
    InPlaceReason inPlace_ = InPlaceReason::none;
    Replacing how_ = Replacing::neverInPlace;
    std::uint64_t written_ = 0;
};

/// Replaces `name` with `content`, ended by `lastBytes`, in one write: the
/// failure's location tells the step (the begin at 15, the room and the
/// write at 16, the commit at 18).
[[nodiscard]] Failure replaceFileWith(std::string_view name, std::string_view content,
                                      std::string_view lastBytes, Replacing how);
