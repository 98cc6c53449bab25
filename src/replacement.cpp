#include "replacement.h"

namespace {

// Names left by runs that were killed, or in use by runs right now, are
// passed over; past this many something else is wrong.
constexpr unsigned attemptLimit = 100;

}  // namespace

std::string_view inPlaceReasonText(InPlaceReason reason)
{
    switch (reason) {
    case InPlaceReason::none: return "a new file takes its place";
    case InPlaceReason::notRegular: return "it is not a regular file";
    case InPlaceReason::severalLinks: return "it has more than one hard link";
    case InPlaceReason::ownerNotKept:
        return "a new file could not be given its owner and group";
    case InPlaceReason::folderRefusesNewFile: return "its folder takes no new file";
    case InPlaceReason::noRoomForNewFile: return "there is no room for a new file";
    }
    return "";
}

int planReplacement(std::string_view name, Replacing how, ReplacementPlan& plan)
{
    plan = ReplacementPlan{};
    if (const int error = platform::findReplaceTarget(name, plan.target); error != 0) {
        return error;
    }
    const platform::ReplaceTarget& target = plan.target;
    if (!target.exists) {
        return 0;
    }
    // What the open for writing would meet, without meeting it.
    if (target.kind == platform::FileKind::directory) {
        return ErrorNumber::accessRefused;
    }
    if (target.kind != platform::FileKind::regular) {
        if (how == Replacing::always) {
            return ErrorNumber::accessRefused;
        }
        plan.inPlace = InPlaceReason::notRegular;
    } else if (how == Replacing::orRewriteInPlace) {
        if (target.severalLinks) {
            plan.inPlace = InPlaceReason::severalLinks;
        } else if (!target.ownerKept) {
            plan.inPlace = InPlaceReason::ownerNotKept;
        }
    }
    return 0;
}

InPlaceReason inPlaceReasonFor(platform::NewFileProblem problem)
{
    switch (problem) {
    case platform::NewFileProblem::noPermission: return InPlaceReason::folderRefusesNewFile;
    case platform::NewFileProblem::noRoom: return InPlaceReason::noRoomForNewFile;
    default: return InPlaceReason::none;
    }
}

Failure predictReplacement(std::string_view name, Replacing how, ErrorLocation location,
                           ReplacementPlan& plan)
{
    if (const int error = planReplacement(name, how, plan); error != 0) {
        // A file that exists was refused by the policy, not by the system.
        return failureAt(error, location, plan.target.exists ? 0 : platform::lastSystemCode());
    }
    if (plan.target.exists) {
        // begin opens it for writing; asking, rather than opening, tells
        // nobody who watches the file that it was written.
        if (const int refused = platform::writeRefusal(plan.target.path.view()); refused != 0) {
            plan.writeRefused = true;
            return failureAt(refused, location, platform::lastSystemCode());
        }
    }
    if (plan.inPlace != InPlaceReason::none) {
        return {};
    }
    plan.newFile = platform::predictNewFileProblem(plan.target);
    const InPlaceReason reason = inPlaceReasonFor(plan.newFile);
    if (reason != InPlaceReason::none && how == Replacing::orRewriteInPlace && plan.target.exists) {
        plan.inPlace = reason;
        return {};
    }
    // A folder that takes no new file stops begin; a full disk shows only
    // at the writes.
    if (plan.newFile == platform::NewFileProblem::noPermission) {
        return failureAt(ErrorNumber::accessRefused, location);
    }
    return {};
}

Replacement::~Replacement()
{
    abandon();
}

Failure Replacement::fail(int number, ErrorLocation location)
{
    // The clean-up makes calls of its own; the system's code is the one
    // that came with the failure.
    const int code = platform::lastSystemCode();
    abandon();
    return failureAt(number, location, code);
}

Failure Replacement::rewriteInPlace(InPlaceReason reason, ErrorLocation location)
{
    if (const int error = platform::openExistingForWriting(target_.path, file_); error != 0) {
        return fail(error, location);
    }
    inPlace_ = reason;
    return {};
}

Failure Replacement::begin(std::string_view name, Replacing how, ErrorLocation location)
{
    abandon();
    written_ = 0;
    how_ = how;
    ReplacementPlan plan;
    if (const int error = planReplacement(name, how, plan); error != 0) {
        // A file that exists was refused by the policy, not by the system.
        return failureAt(error, location, plan.target.exists ? 0 : platform::lastSystemCode());
    }
    target_ = plan.target;
    if (target_.exists) {
        // The old file must be writable, as a rewrite in place needs it to
        // be. Nothing is written through this handle unless in place.
        platform::FileHandle existing = platform::noFile;
        if (const int error = platform::openExistingForWriting(target_.path, existing); error != 0) {
            return fail(error, location);
        }
        if (plan.inPlace != InPlaceReason::none) {
            file_ = existing;
            inPlace_ = plan.inPlace;
            return {};
        }
        // Nothing went through it, so its close has nothing to lose.
        static_cast<void>(platform::closeFile(existing));
    }

    for (unsigned attempt = 0;; ++attempt) {
        if (attempt == attemptLimit ||
            !platform::temporaryNameFor(target_.path, attempt, temporary_)) {
            return failureAt(ErrorNumber::badFileMode, location);
        }
        // Marked before it exists, so that no moment passes in which a
        // signal could leave it behind.
        platform::markTemporary(&temporary_);
        platform::NewFileProblem problem = platform::NewFileProblem::none;
        const int error = platform::createNewFile(temporary_, target_, file_, problem);
        if (error == 0) {
            haveTemporary_ = true;
            break;
        }
        const int code = platform::lastSystemCode();
        platform::markTemporary(nullptr);
        if (problem == platform::NewFileProblem::nameTaken) {
            continue;
        }
        const InPlaceReason reason = inPlaceReasonFor(problem);
        if (reason != InPlaceReason::none && how == Replacing::orRewriteInPlace && target_.exists) {
            return rewriteInPlace(reason, location);
        }
        return failureAt(error, location, code);
    }

    if (target_.exists) {
        bool ownerRefused = false;
        if (const int error = platform::copyPermissions(file_, target_, ownerRefused); error != 0) {
            return fail(error, location);
        }
        if (ownerRefused && how == Replacing::orRewriteInPlace) {
            abandon();
            return rewriteInPlace(InPlaceReason::ownerNotKept, location);
        }
    }
    return {};
}

Failure Replacement::reserve(std::size_t size, std::string_view lastBytes, ErrorLocation location)
{
    if (file_ == platform::noFile) {
        return {};
    }
    bool full = false;
    if (inPlace_ == InPlaceReason::none) {
        // On a full disk a new file is made, but its bytes find no room:
        // the old file's room is all there is, so the rewrite goes there.
        const int error = platform::reserveRoom(file_, size, full);
        if (error == 0) {
            return {};
        }
        if (!full || how_ != Replacing::orRewriteInPlace || !target_.exists) {
            return fail(error, location);
        }
        abandon();
        if (const Failure failure = rewriteInPlace(InPlaceReason::noRoomForNewFile, location);
            failure.failed()) {
            return failure;
        }
    }
    // A pipe or a device takes the bytes in the order they come.
    if (target_.kind != platform::FileKind::regular) {
        return {};
    }
    if (size > target_.size) {
        if (const int error = platform::reserveRoom(file_, size, full); error != 0) {
            return fail(error, location);
        }
    }
    if (lastBytes.size() > size) {
        return {};
    }
    // The last bytes at their final place leave a line end behind the new
    // bytes at every moment of the rewrite.
    if (const int error = platform::setFilePosition(file_, size - lastBytes.size()); error != 0) {
        return fail(error, location);
    }
    if (const int error = platform::writeAll(file_, lastBytes.data(), lastBytes.size());
        error != 0) {
        return fail(error, location);
    }
    if (const int error = platform::setFilePosition(file_, 0); error != 0) {
        return fail(error, location);
    }
    return {};
}

Failure Replacement::write(std::string_view bytes, ErrorLocation location)
{
    if (const int error = platform::writeAll(file_, bytes.data(), bytes.size()); error != 0) {
        return fail(error, location);
    }
    written_ += bytes.size();
    return {};
}

Failure Replacement::commit(ErrorLocation location)
{
    const platform::FileHandle file = file_;
    file_ = platform::noFile;
    int error = 0;
    // Cut last: in place, the old bytes past the new ones stand until
    // here; a new file may have grown to the room reserved. A pipe or a
    // device has nothing to cut or flush.
    if (inPlace_ == InPlaceReason::none || target_.kind == platform::FileKind::regular) {
        error = platform::cutFile(file, written_);
        if (error == 0) {
            error = platform::flushFile(file);
        }
    }
    int code = platform::lastSystemCode();
    if (const int closing = platform::closeFile(file); closing != 0 && error == 0) {
        error = closing;
        code = platform::lastSystemCode();
    }
    if (error == 0 && haveTemporary_) {
        error = platform::putInPlace(temporary_, target_);
        code = platform::lastSystemCode();
    }
    if (haveTemporary_) {
        if (error != 0) {
            platform::removeFile(temporary_);
        }
        platform::markTemporary(nullptr);
        haveTemporary_ = false;
    }
    return failureAt(error, location, code);
}

void Replacement::abandon()
{
    if (file_ != platform::noFile) {
        static_cast<void>(platform::closeFile(file_));
        file_ = platform::noFile;
    }
    if (haveTemporary_) {
        platform::removeFile(temporary_);
        platform::markTemporary(nullptr);
        haveTemporary_ = false;
    }
    inPlace_ = InPlaceReason::none;
}

Failure replaceFileWith(std::string_view name, std::string_view content, std::string_view lastBytes,
                        Replacing how)
{
    Replacement replacement;
    if (const Failure failure = replacement.begin(name, how, ErrorLocation::commandOpen);
        failure.failed()) {
        return failure;
    }
    if (const Failure failure =
            replacement.reserve(content.size(), lastBytes, ErrorLocation::commandWriteLine);
        failure.failed()) {
        return failure;
    }
    if (const Failure failure = replacement.write(content, ErrorLocation::commandWriteLine);
        failure.failed()) {
        return failure;
    }
    return replacement.commit(ErrorLocation::commandClose);
}
