#include "replacement.h"

#include <utility>

namespace {

// Names left by runs that were killed, or in use by runs right now, are
// passed over; past this many something else is wrong.
constexpr unsigned attemptLimit = 100;

bool isRegular(const platform::ReplaceTarget& target)
{
    return target.kind == platform::FileKind::regular;
}

// What is to be replaced: the file a name leads to, or for a file that
// must be new the name itself, which nothing may have yet.
Status findTarget(std::string_view name, Replacing how, platform::ReplaceTarget& target)
{
    return how == Replacing::asNewFile ? platform::findNewFileTarget(name, target)
                                       : platform::findReplaceTarget(name, target);
}

}  // namespace

std::string_view inPlaceReasonText(InPlaceReason reason)
{
    switch (reason) {
    case InPlaceReason::none: return "a new file takes its place";
    case InPlaceReason::notRegular: return "it is not a regular file";
    case InPlaceReason::severalLinks: return "it has more than one hard link";
    case InPlaceReason::ownerNotKept:
        return "a new file could not be given its owner and group";
    case InPlaceReason::guardsNotKept:
        return "a new file could not be given its access list or attributes";
    case InPlaceReason::folderRefusesNewFile: return "its folder takes no new file";
    case InPlaceReason::noRoomForNewFile: return "there is no room for a new file";
    }
    return "";
}

ReplaceDecision decideReplacement(const platform::ReplaceTarget& target,
                                  platform::NewFileProblem newFile, Replacing how)
{
    using platform::NewFileProblem;
    ReplaceDecision decision;
    if (!target.exists) {
        // Nothing to rewrite: a folder that takes no new file stops it.
        if (newFile == NewFileProblem::noPermission) {
            decision.refusal = Status{ErrorNumber::accessRefused, 0};
        } else if (newFile == NewFileProblem::noRoom) {
            decision.refusal = Status{ErrorNumber::diskFull, 0};
        }
        return decision;
    }
    if (target.writeRefusal.failed()) {
        decision.refusal = target.writeRefusal;
        return decision;
    }
    // What the file itself shows comes first, then what its folder says.
    if (!isRegular(target)) {
        decision.inPlace = InPlaceReason::notRegular;
    } else if (target.severalLinks) {
        decision.inPlace = InPlaceReason::severalLinks;
    } else if (!target.ownerKept) {
        decision.inPlace = InPlaceReason::ownerNotKept;
    } else if (!target.guardsKept) {
        decision.inPlace = InPlaceReason::guardsNotKept;
    } else if (newFile == NewFileProblem::noPermission) {
        decision.inPlace = InPlaceReason::folderRefusesNewFile;
    } else if (newFile == NewFileProblem::noRoom) {
        decision.inPlace = InPlaceReason::noRoomForNewFile;
    }
    if (decision.inPlace != InPlaceReason::none && how != Replacing::orRewriteInPlace) {
        decision.refusal = Status{decision.inPlace == InPlaceReason::noRoomForNewFile
                                      ? ErrorNumber::diskFull
                                      : ErrorNumber::accessRefused,
                                  0};
    }
    return decision;
}

Failure predictReplacement(std::string_view name, Replacing how, ErrorLocation location,
                           ReplacementPlan& plan)
{
    plan = ReplacementPlan{};
    if (const Status status = findTarget(name, how, plan.target); status.failed()) {
        return failureAt(status, location);
    }
    ReplaceDecision decision = decideReplacement(plan.target, plan.newFile, how);
    if (decision.inPlace == InPlaceReason::none && !decision.refusal.failed()) {
        // Only a file that could be replaced asks its folder.
        plan.newFile = platform::predictNewFileProblem(plan.target);
        decision = decideReplacement(plan.target, plan.newFile, how);
    }
    plan.inPlace = decision.inPlace;
    return failureAt(decision.refusal, location);
}

Replacement::~Replacement()
{
    abandon();
}

Failure Replacement::fail(Status status, ErrorLocation location)
{
    abandon();
    return failureAt(status, location);
}

Failure Replacement::refuseOutOfOrder(ErrorLocation location)
{
    return fail(Status{ErrorNumber::badFileMode, 0}, location);
}

Failure Replacement::begin(std::string_view name, Replacing how, ErrorLocation location,
                           Replacement& replacement)
{
    replacement.abandon();
    replacement.written_ = 0;
    replacement.how_ = how;
    if (const Status status = findTarget(name, how, replacement.target_); status.failed()) {
        return failureAt(status, location);
    }
    const platform::ReplaceTarget& target = replacement.target_;
    const ReplaceDecision decision =
        decideReplacement(target, platform::NewFileProblem::none, how);
    if (decision.refusal.failed()) {
        return failureAt(decision.refusal, location);
    }
    if (target.exists) {
        // The old file must be writable, as a rewrite in place needs it to
        // be. Nothing is written through this handle unless in place.
        platform::File existing;
        if (const Status status = platform::openExistingForWriting(target.path, existing);
            status.failed()) {
            return failureAt(status, location);
        }
        if (decision.inPlace != InPlaceReason::none) {
            replacement.file_ = std::move(existing);
            replacement.inPlace_ = decision.inPlace;
            replacement.state_ = State::begun;
            return {};
        }
        // Nothing went through it, so its close has nothing to lose.
        existing.discard();
    }
    return replacement.makeNewFile(location);
}

Failure Replacement::makeNewFile(ErrorLocation location)
{
    for (unsigned attempt = 0;; ++attempt) {
        if (attempt == attemptLimit ||
            !platform::temporaryNameFor(target_.path, attempt, temporary_)) {
            return failureAt(ErrorNumber::badFileMode, location);
        }
        // Marked before it exists, so that no moment passes in which a
        // signal could leave it behind.
        platform::markTemporary(&temporary_);
        platform::NewFileProblem problem = platform::NewFileProblem::none;
        const Status status = platform::createNewFile(temporary_, target_, file_, problem);
        if (!status.failed()) {
            haveTemporary_ = true;
            break;
        }
        platform::markTemporary(nullptr);
        if (problem == platform::NewFileProblem::nameTaken) {
            continue;
        }
        const ReplaceDecision decision = decideReplacement(target_, problem, how_);
        if (decision.inPlace != InPlaceReason::none && !decision.refusal.failed()) {
            return rewriteInPlace(decision.inPlace, location);
        }
        return failureAt(status, location);
    }
    if (target_.exists) {
        platform::Refused refused;
        if (const Status status = platform::copyPermissions(file_, target_, refused);
            status.failed()) {
            return fail(status, location);
        }
        target_.ownerKept = target_.ownerKept && !refused.owner;
        target_.guardsKept = target_.guardsKept && !refused.guards;
        const ReplaceDecision decision =
            decideReplacement(target_, platform::NewFileProblem::none, how_);
        if (decision.refusal.failed()) {
            return fail(decision.refusal, location);
        }
        if (decision.inPlace != InPlaceReason::none) {
            abandon();
            return rewriteInPlace(decision.inPlace, location);
        }
    }
    state_ = State::begun;
    return {};
}

Failure Replacement::rewriteInPlace(InPlaceReason reason, ErrorLocation location)
{
    if (const Status status = platform::openExistingForWriting(target_.path, file_);
        status.failed()) {
        return fail(status, location);
    }
    inPlace_ = reason;
    state_ = State::begun;
    return {};
}

Failure Replacement::reserve(std::uint64_t size, ErrorLocation location)
{
    if (state_ != State::begun && state_ != State::reserved) {
        return refuseOutOfOrder(location);
    }
    if (inPlace_ != InPlaceReason::none) {
        return reserveInPlace(size, location);
    }
    bool full = false;
    const Status status = platform::reserveRoom(file_, size, full);
    if (!status.failed()) {
        state_ = State::reserved;
        return {};
    }
    if (!full) {
        return fail(status, location);
    }
    // On a full disk a new file is made, but its bytes find no room: the
    // old file's room is all there is, so the rewrite goes there.
    const ReplaceDecision decision =
        decideReplacement(target_, platform::NewFileProblem::noRoom, how_);
    if (decision.inPlace == InPlaceReason::none || decision.refusal.failed()) {
        return fail(status, location);
    }
    abandon();
    if (const Failure failure = rewriteInPlace(decision.inPlace, location); failure.failed()) {
        return failure;
    }
    return reserveInPlace(size, location);
}

Failure Replacement::reserveInPlace(std::uint64_t size, ErrorLocation location)
{
    // A pipe or a device takes the bytes in the order they come; a file
    // already as long as the content needs no new room.
    if (isRegular(target_) && size > target_.size) {
        bool full = false;
        if (const Status status = platform::reserveRoom(file_, size, full); status.failed()) {
            return fail(status, location);
        }
    }
    state_ = State::reserved;
    return {};
}

Failure Replacement::placeEnding(std::string_view lastBytes, std::uint64_t size,
                                 ErrorLocation location)
{
    if (state_ != State::reserved) {
        return refuseOutOfOrder(location);
    }
    if (inPlace_ == InPlaceReason::none || !isRegular(target_) || lastBytes.size() > size) {
        return {};
    }
    if (const Status status = platform::setFilePosition(file_, size - lastBytes.size());
        status.failed()) {
        return fail(status, location);
    }
    if (const Status status = platform::writeAll(file_, lastBytes.data(), lastBytes.size());
        status.failed()) {
        return fail(status, location);
    }
    if (const Status status = platform::setFilePosition(file_, 0); status.failed()) {
        return fail(status, location);
    }
    return {};
}

Failure Replacement::write(std::string_view bytes, ErrorLocation location)
{
    if (state_ != State::reserved && state_ != State::writing) {
        return refuseOutOfOrder(location);
    }
    state_ = State::writing;
    if (const Status status = platform::writeAll(file_, bytes.data(), bytes.size());
        status.failed()) {
        return fail(status, location);
    }
    written_ += bytes.size();
    return {};
}

Failure Replacement::commit(ErrorLocation location)
{
    if (state_ != State::reserved && state_ != State::writing) {
        return refuseOutOfOrder(location);
    }
    state_ = State::none;
    // Cut last: in place, the old bytes past the new ones stand until
    // here; a new file may have grown to the room reserved. A pipe or a
    // device has nothing to cut or flush.
    Status status;
    if (inPlace_ == InPlaceReason::none || isRegular(target_)) {
        status = platform::cutFile(file_, written_);
        if (!status.failed()) {
            status = platform::flushFile(file_);
        }
    }
    if (const Status closing = file_.close(); closing.failed() && !status.failed()) {
        status = closing;
    }
    if (!status.failed() && haveTemporary_) {
        status = platform::putInPlace(temporary_, target_);
    }
    if (haveTemporary_) {
        if (status.failed()) {
            platform::removeFile(temporary_);
        }
        platform::markTemporary(nullptr);
        haveTemporary_ = false;
    }
    return failureAt(status, location);
}

void Replacement::abandon()
{
    file_.discard();
    if (haveTemporary_) {
        platform::removeFile(temporary_);
        platform::markTemporary(nullptr);
        haveTemporary_ = false;
    }
    inPlace_ = InPlaceReason::none;
    state_ = State::none;
}

Failure replaceFileWith(std::string_view name, std::string_view content, std::string_view lastBytes,
                        Replacing how)
{
    Replacement replacement;
    if (const Failure failure =
            Replacement::begin(name, how, ErrorLocation::commandOpen, replacement);
        failure.failed()) {
        return failure;
    }
    if (const Failure failure = replacement.reserve(content.size(), ErrorLocation::commandWriteLine);
        failure.failed()) {
        return failure;
    }
    if (const Failure failure =
            replacement.placeEnding(lastBytes, content.size(), ErrorLocation::commandWriteLine);
        failure.failed()) {
        return failure;
    }
    if (const Failure failure = replacement.write(content, ErrorLocation::commandWriteLine);
        failure.failed()) {
        return failure;
    }
    return replacement.commit(ErrorLocation::commandClose);
}
