#pragma once
// Replacing a file so that nobody sees half of it: the new content goes to
// a new file beside the old one, which takes the old one's name only when
// it is whole. Where no new file can take its place, the old file is
// rewritten in place, the new bytes over the old ones and the cut last, so
// that no setup that works stops working and no failure leaves it empty.
// The command file, toncopy's target and tonlist's list all go through here.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "errors.h"
#include "platform/platform.h"

/// How a file may be replaced.
enum class Replacing {
    // In place where a new file cannot take the old one's place.
    orRewriteInPlace,
    // Never in place: a file that is no regular file is refused, and a
    // folder that takes no new file is a failure.
    always,
};

/// Why a file is rewritten in place rather than replaced; none: replaced.
enum class InPlaceReason {
    none,
    notRegular,          // a pipe or a device: there is no file to put beside it
    severalLinks,        // a new file would leave the other names on the old one
    ownerNotKept,        // a new file could not be given the old one's owner and group
    folderRefusesNewFile,
    noRoomForNewFile,    // a full disk or quota: overwriting needs no new room
};

/// The reason, in a few words: "it has more than one hard link".
std::string_view inPlaceReasonText(InPlaceReason reason);

/// What a replacement of a name will do, decided before anything is written.
struct ReplacementPlan {
    platform::ReplaceTarget target;
    InPlaceReason inPlace = InPlaceReason::none;
    // Set by predictReplacement only:
    bool writeRefused = false;  // the old file may not be written
    platform::NewFileProblem newFile = platform::NewFileProblem::none;  // what its folder says
};

/// Looks up what replacing `name` does: the file it reaches and whether it
/// is rewritten in place for what the file itself shows. Returns 0, or the
/// error number the replacement stops with before it writes anything.
[[nodiscard]] int planReplacement(std::string_view name, Replacing how, ReplacementPlan& plan);

/// The in-place reason for a folder that refuses a new file, or none.
InPlaceReason inPlaceReasonFor(platform::NewFileProblem problem);

/// What Replacement::begin does with `name`, asked without writing anything
/// or opening anything for writing: the plan, whether the old file may be
/// written, and what its folder says of a new file, all of which decide
/// whether it is rewritten in place. Returns the failure begin would stop
/// with at `location`, if any. It cannot foresee a full disk.
[[nodiscard]] Failure predictReplacement(std::string_view name, Replacing how,
                                         ErrorLocation location, ReplacementPlan& plan);

class Replacement {
public:
    Replacement() = default;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    /// Abandons what was not committed.
    ~Replacement();

    /// Begins to replace `name`: checks that an existing file may be
    /// written (nothing is written to it yet) and makes the new file. After
    /// a failure nothing has changed.
    [[nodiscard]] Failure begin(std::string_view name, Replacing how, ErrorLocation location);

    /// Makes room for a content of `size` bytes that ends in `lastBytes`
    /// before any of it is written. When a new file finds no room on the
    /// disk, the old file is rewritten in place instead. In place, the last
    /// bytes go to their final place first, so that the file holds its line
    /// end at every moment of the rewrite. After a failure the old content
    /// is where it was.
    [[nodiscard]] Failure reserve(std::size_t size, std::string_view lastBytes,
                                  ErrorLocation location);

    /// Writes `bytes` after what was written before.
    [[nodiscard]] Failure write(std::string_view bytes, ErrorLocation location);

    /// Makes the content the file's: the new file flushed and renamed over
    /// the old one, or, in place, the old file cut after the new content
    /// and flushed. After a failure the old file is as it was (in place: it
    /// keeps the new bytes).
    [[nodiscard]] Failure commit(ErrorLocation location);

    /// Closes the file; a new file is removed, an in-place rewrite keeps
    /// what reached it.
    void abandon();

    /// Why the file is rewritten in place; none when it is replaced.
    [[nodiscard]] InPlaceReason inPlace() const { return inPlace_; }

private:
    Failure fail(int number, ErrorLocation location);
    Failure rewriteInPlace(InPlaceReason reason, ErrorLocation location);

    platform::FileHandle file_ = platform::noFile;
    platform::ReplaceTarget target_{};
    platform::SystemName temporary_{};
    bool haveTemporary_ = false;
    InPlaceReason inPlace_ = InPlaceReason::none;
    Replacing how_ = Replacing::always;
    std::uint64_t written_ = 0;
};

/// Replaces `name` with `content`, ended by `lastBytes`, in one write: the
/// failure's location tells the step (the begin at 15, the room and the
/// write at 16, the commit at 18).
[[nodiscard]] Failure replaceFileWith(std::string_view name, std::string_view content,
                                      std::string_view lastBytes,
                                      Replacing how = Replacing::orRewriteInPlace);
