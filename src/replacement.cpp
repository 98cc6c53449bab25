#include "replacement.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Names left by runs that were killed, or in use by runs right now, are
// passed over; past this many something else is wrong.
constexpr unsigned attemptLimit = 100;

// In place, a command line, its line end and the padding after them fit in
// one write of this many bytes.
constexpr std::size_t paddedBlockSize = 4096;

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
    case InPlaceReason::folderOnlyGrows:
        return "its folder is append-only, so a new file could not take its name";
    case InPlaceReason::noRoomForNewFile: return "there is no room for a new file";
    case InPlaceReason::noNewNameFits:
        return "no new name beside it fits within the system's path limit";
    }
    return "";
}

ReplaceDecision decideReplacement(const platform::ReplaceTarget& target,
                                  platform::NewFileProblem newFile, Replacing how)
{
    using platform::NewFileProblem;
    ReplaceDecision decision;
    if (!target.exists) {
        // Nothing to rewrite: a folder that takes no new file stops it. One
        // that may only grow takes the file at its own name, written there
        // as a rewrite in place is, or nothing.
        if (target.folderLock == platform::WriteLock::appendOnly) {
            decision.inPlace = InPlaceReason::folderOnlyGrows;
            if (how != Replacing::orRewriteInPlace) {
                decision.refusal = failedWith(ErrorNumber::accessRefused);
            }
        } else if (newFile == NewFileProblem::noPermission) {
            decision.refusal = failedWith(ErrorNumber::accessRefused);
        } else if (newFile == NewFileProblem::noRoom) {
            decision.refusal = failedWith(ErrorNumber::diskFull);
        } else if (newFile == NewFileProblem::noFolder) {
            decision.refusal = failedWith(ErrorNumber::pathNotFound);
        } else if (newFile == NewFileProblem::nameTooLong) {
            decision.refusal = platform::nameTooLong();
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
    } else if (!target.ownerCanBeKept) {
        decision.inPlace = InPlaceReason::ownerNotKept;
    } else if (!target.guardsCanBeKept) {
        decision.inPlace = InPlaceReason::guardsNotKept;
    } else if (target.folderLock == platform::WriteLock::appendOnly) {
        decision.inPlace = InPlaceReason::folderOnlyGrows;
    } else if (newFile == NewFileProblem::noPermission) {
        decision.inPlace = InPlaceReason::folderRefusesNewFile;
    } else if (newFile == NewFileProblem::noRoom) {
        decision.inPlace = InPlaceReason::noRoomForNewFile;
    } else if (newFile == NewFileProblem::nameTooLong) {
        decision.inPlace = InPlaceReason::noNewNameFits;
    }
    if (decision.inPlace != InPlaceReason::none && how != Replacing::orRewriteInPlace) {
        decision.refusal = decision.inPlace == InPlaceReason::noRoomForNewFile
                               ? failedWith(ErrorNumber::diskFull)
                           : decision.inPlace == InPlaceReason::noNewNameFits
                               ? platform::nameTooLong()
                               : failedWith(ErrorNumber::accessRefused);
    }
    return decision;
}

Status predictReplacement(std::string_view name, Replacing how, ReplacementPlan& plan)
{
    plan = ReplacementPlan{};
    if (const Status status = findTarget(name, how, plan.target); status.failed()) {
        return status;
    }
    ReplaceDecision decision = decideReplacement(plan.target, plan.newFile, how);
    if (decision.inPlace == InPlaceReason::none && !decision.refusal.failed()) {
        // Only a file that could be replaced asks its folder.
        plan.newFile = platform::predictNewFileProblem(plan.target);
        decision = decideReplacement(plan.target, plan.newFile, how);
    }
    plan.inPlace = decision.inPlace;
    return decision.refusal;
}

Replacement::~Replacement()
{
    abandon();
}

Status Replacement::fail(Status status)
{
    abandon();
    return status;
}

Status Replacement::failOnNewFile(Status status)
{
    failedFile_ = haveTemporary_ ? FailedFile::newFile : FailedFile::target;
    return fail(status);
}

Status Replacement::refuseOutOfOrder()
{
    return fail(failedWith(ErrorNumber::otherFailure));
}

Replacement::FailedOn Replacement::failedOn() const
{
    switch (failedFile_) {
    case FailedFile::newFile: return {temporary_.text, {}};
    case FailedFile::rename: return {temporary_.text, target_.path.text};
    case FailedFile::target: break;
    }
    return {target_.path.text, {}};
}

Status Replacement::begin(std::string_view name, Replacing how, Replacement& replacement)
{
    const bool copying = std::exchange(replacement.copying_, false);
    const bool over = std::exchange(replacement.over_, false);
    replacement.abandon();
    replacement.copying_ = copying;
    replacement.over_ = over;
    replacement.narrowed_ = false;
    replacement.written_ = 0;
    replacement.how_ = how;
    replacement.failedFile_ = FailedFile::target;
    replacement.temporary_ = platform::SystemName{};
    if (const Status status = findTarget(name, how, replacement.target_); status.failed()) {
        return status;
    }
    const platform::ReplaceTarget& found = replacement.target_;
    const ReplaceDecision decision =
        decideReplacement(found, platform::NewFileProblem::none, how);
    if (decision.refusal.failed()) {
        return decision.refusal;
    }
    if (!found.exists && decision.inPlace != InPlaceReason::none) {
        return replacement.createInPlace(name);
    }
    if (found.exists) {
        // The old file must be writable, as a rewrite in place needs it to
        // be. Nothing is written through this handle unless in place.
        platform::File existing;
        if (const Status status = platform::openExistingForWriting(found.path, existing);
            status.failed()) {
            return status;
        }
        if (decision.inPlace != InPlaceReason::none) {
            replacement.file_ = std::move(existing);
            replacement.inPlace_ = decision.inPlace;
            replacement.state_ = State::begun;
            return {};
        }
        // Nothing went through it, so its close has nothing to lose.
        existing.closeQuietly();
    }
    return replacement.makeNewFile();
}

Status Replacement::makeNewFile()
{
    for (unsigned attempt = 0;; ++attempt) {
        if (attempt == attemptLimit) {
            return failedWith(ErrorNumber::otherFailure);
        }
        if (!platform::temporaryNameFor(target_.path, attempt, temporary_)) {
            // No name beside it fits: the same for every attempt.
            const ReplaceDecision decision =
                decideReplacement(target_, platform::NewFileProblem::nameTooLong, how_);
            if (decision.inPlace != InPlaceReason::none && !decision.refusal.failed()) {
                return rewriteInPlace(decision.inPlace);
            }
            return decision.refusal.failed() ? decision.refusal : platform::nameTooLong();
        }
        // Marked before it exists, so that no moment passes in which a
        // signal could leave it behind.
        platform::markTemporary(&temporary_);
        platform::NewFileProblem problem = platform::NewFileProblem::none;
        // A copy is made as a file that takes an old one's place is: readable
        // by nobody else until it is given its readers.
        platform::ReplaceTarget made = target_;
        made.exists = made.exists || copying_ || over_;
        const Status status = platform::createNewFile(temporary_, made, file_, problem);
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
            return rewriteInPlace(decision.inPlace);
        }
        failedFile_ = FailedFile::newFile;
        return status;
    }
    // A copy takes its source's readers instead, from beginCopy.
    if (!copying_ && target_.exists) {
        platform::Refused refused;
        if (const Status status = platform::copyPermissions(file_, target_, refused);
            status.failed()) {
            return failOnNewFile(status);
        }
        target_.ownerCanBeKept = target_.ownerCanBeKept && !refused.owner;
        target_.guardsCanBeKept = target_.guardsCanBeKept && !refused.guards;
        const ReplaceDecision decision =
            decideReplacement(target_, platform::NewFileProblem::none, how_);
        if (decision.refusal.failed()) {
            return fail(decision.refusal);
        }
        if (decision.inPlace != InPlaceReason::none) {
            abandon();
            return rewriteInPlace(decision.inPlace);
        }
    }
    state_ = State::begun;
    return {};
}

Status Replacement::createInPlace(std::string_view name)
{
    // Made at its own name, where a new file that may never be renamed or
    // removed can only be; one made there meanwhile (a run beside this one)
    // is rewritten in place.
    const platform::SystemName path = target_.path;
    if (const Status status = platform::createExclusively(path, over_ ? 0600 : 0666, file_); status.failed()) {
        platform::ReplaceTarget now;
        if (!findTarget(name, how_, now).failed() && now.exists) {
            target_ = now;
            const ReplaceDecision decision =
                decideReplacement(target_, platform::NewFileProblem::none, how_);
            if (decision.refusal.failed()) {
                return decision.refusal;
            }
            return rewriteInPlace(decision.inPlace == InPlaceReason::none
                                      ? InPlaceReason::folderOnlyGrows
                                      : decision.inPlace);
        }
        return fail(status);
    }
    target_.kind = platform::FileKind::regular;
    target_.size = 0;
    inPlace_ = InPlaceReason::folderOnlyGrows;
    state_ = State::begun;
    return {};
}

Status Replacement::rewriteInPlace(InPlaceReason reason)
{
    failedFile_ = FailedFile::target;
    if (const Status status = platform::openExistingForWriting(target_.path, file_);
        status.failed()) {
        return fail(status);
    }
    inPlace_ = reason;
    state_ = State::begun;
    return {};
}

Status Replacement::reserve(std::uint64_t size)
{
    if (state_ != State::begun && state_ != State::reserved) {
        return refuseOutOfOrder();
    }
    if (inPlace_ != InPlaceReason::none) {
        return reserveInPlace(size);
    }
    bool full = false;
    const Status status = platform::reserveRoom(file_, size, full);
    if (!status.failed()) {
        state_ = State::reserved;
        return {};
    }
    if (!full) {
        return failOnNewFile(status);
    }
    // On a full disk a new file is made, but its bytes find no room: the
    // old file's room is all there is, so the rewrite goes there.
    const ReplaceDecision decision =
        decideReplacement(target_, platform::NewFileProblem::noRoom, how_);
    if (decision.inPlace == InPlaceReason::none || decision.refusal.failed()) {
        return failOnNewFile(status);
    }
    abandon();
    if (const Status failure = rewriteInPlace(decision.inPlace); failure.failed()) {
        return failure;
    }
    return reserveInPlace(size);
}

Status Replacement::reserveInPlace(std::uint64_t size)
{
    // A pipe or a device takes the bytes in the order they come; a file
    // already as long as the content needs no new room.
    if (isRegular(target_) && size > target_.size) {
        bool full = false;
        if (const Status status = platform::reserveRoom(file_, size, full); status.failed()) {
            return fail(status);
        }
    }
    state_ = State::reserved;
    return {};
}

Status Replacement::write(std::string_view bytes)
{
    if (state_ != State::reserved && state_ != State::writing) {
        return refuseOutOfOrder();
    }
    state_ = State::writing;
    if (const Status status = platform::writeAll(file_, bytes.data(), bytes.size());
        status.failed()) {
        return failOnNewFile(status);
    }
    written_ += bytes.size();
    return {};
}

Status Replacement::commit()
{
    if (state_ != State::reserved && state_ != State::writing) {
        return refuseOutOfOrder();
    }
    state_ = State::none;
    failedFile_ = haveTemporary_ ? FailedFile::newFile : FailedFile::target;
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
    if (haveTemporary_) {
        // The close and the rename, in the order the system needs; the
        // failed call tells which of the two stopped it.
        if (!status.failed()) {
            platform::PutStep step = platform::PutStep::close;
            status = platform::putInPlace(file_, temporary_, target_, step);
            if (status.failed() && step == platform::PutStep::rename) {
                failedFile_ = FailedFile::rename;
            }
        }
        file_.closeQuietly();
        if (status.failed()) {
            platform::removeFile(temporary_);
        }
        platform::markTemporary(nullptr);
        haveTemporary_ = false;
    } else if (const Status closing = file_.close(); closing.failed() && !status.failed()) {
        status = closing;
    }
    return status;
}

Status Replacement::commitWritten(std::uint64_t size)
{
    if (state_ != State::reserved && state_ != State::writing) {
        return refuseOutOfOrder();
    }
    written_ = size;
    return commit();
}

Status Replacement::prepareCommit(std::uint64_t size)
{
    if (state_ != State::reserved && state_ != State::writing) {
        return refuseOutOfOrder();
    }
    std::size_t held = 0;
    committedAtOnce_ = false;
    if (!haveTemporary_ || !platform::holdTemporaryMark(held)) {
        const Status status = commitWritten(size);
        committedAtOnce_ = !status.failed();
        return status;
    }
    heldMark_ = held;
    written_ = size;
    failedFile_ = FailedFile::newFile;
    if (const Status status = platform::cutFile(file_, written_); status.failed()) {
        abandon();
        return status;
    }
    platform::startWriteback(file_);
    state_ = State::prepared;
    return {};
}

Status Replacement::flushPrepared()
{
    if (committedAtOnce_) {
        return {};
    }
    if (state_ != State::prepared) {
        return refuseOutOfOrder();
    }
    failedFile_ = FailedFile::newFile;
    if (const Status status = platform::flushFileData(file_); status.failed()) {
        abandon();
        return status;
    }
    state_ = State::flushed;
    return {};
}

Status Replacement::putPrepared()
{
    if (committedAtOnce_) {
        return {};
    }
    if (state_ != State::flushed) {
        return refuseOutOfOrder();
    }
    failedFile_ = FailedFile::newFile;
    platform::PutStep step = platform::PutStep::close;
    const Status status = platform::putInPlace(file_, temporary_, target_, step);
    if (status.failed() && step == platform::PutStep::rename) {
        failedFile_ = FailedFile::rename;
    }
    file_.closeQuietly();
    if (status.failed()) {
        platform::removeFile(temporary_);
    }
    platform::releaseTemporaryMark(*heldMark_);
    heldMark_.reset();
    haveTemporary_ = false;
    state_ = State::none;
    return status;
}

void Replacement::abandon()
{
    file_.closeQuietly();
    if (haveTemporary_) {
        platform::removeFile(temporary_);
        if (heldMark_) {
            platform::releaseTemporaryMark(*heldMark_);
            heldMark_.reset();
        } else {
            platform::markTemporary(nullptr);
        }
        haveTemporary_ = false;
    }
    inPlace_ = InPlaceReason::none;
    state_ = State::none;
}

Status Replacement::writePadded(std::string_view bytes, char padding)
{
    bool whole = false;
    if (state_ != State::reserved && state_ != State::writing) {
        return refuseOutOfOrder();
    }
    const std::uint64_t end = written_ + bytes.size();
    if (inPlace_ == InPlaceReason::none || !isRegular(target_) || end >= target_.size) {
        return write(bytes);
    }
    // The bytes and as much padding as fits go in one write: a reader sees
    // the old file, or the new content whole and padded.
    std::array<char, paddedBlockSize> block{};
    std::uint64_t left = target_.size - end;
    std::size_t filled = 0;
    if (bytes.size() < block.size()) {
        bytes.copy(block.data(), bytes.size());
        filled = bytes.size();
    } else if (const Status status = write(bytes); status.failed()) {
        return status;
    } else {
        whole = true;
        bytes = {};
    }
    state_ = State::writing;
    while (filled > 0 || left > 0) {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() - filled));
        std::fill_n(block.data() + filled, take, padding);
        filled += take;
        left -= take;
        if (const Status status = platform::writeAll(file_, block.data(), filled);
            status.failed()) {
            if (whole) {
                // The new content is whole in the file and the cut removes
                // every byte after it: the cut, not this write, decides what
                // is left, and tells it when it fails.
                break;
            }
            return failOnNewFile(status);
        }
        // From here on the file begins with the new content whole.
        whole = true;
        filled = 0;
    }
    written_ += bytes.size();
    return {};
}

PiecesResult replaceWithPieces(Replacement& replacement, std::string_view name,
                               std::span<const std::string_view> pieces, Replacing how,
                               char padding)
{
    if (const Status status = Replacement::begin(name, how, replacement); status.failed()) {
        return {status, ReplaceStep::begin, 0};
    }
    std::uint64_t size = 0;
    for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
        size += pieces[piece].size();
        if (const Status status = replacement.reserve(size); status.failed()) {
            return {status, ReplaceStep::piece, piece};
        }
    }
    // Known only now: a full disk may have turned it into a rewrite in place.
    if (replacement.inPlace() != InPlaceReason::none) {
        // The pieces go together, so that the first write holds them all;
        // longer ones go as they stand, the last one carrying the padding.
        std::array<char, paddedBlockSize> content{};
        std::string_view last;
        if (size <= content.size()) {
            std::size_t filled = 0;
            for (const std::string_view piece : pieces) {
                piece.copy(content.data() + filled, piece.size());
                filled += piece.size();
            }
            last = {content.data(), filled};
        } else {
            for (std::size_t piece = 0; piece + 1 < pieces.size(); ++piece) {
                if (const Status status = replacement.write(pieces[piece]); status.failed()) {
                    return {status, ReplaceStep::piece, 0};
                }
            }
            last = pieces.back();
        }
        if (const Status status = replacement.writePadded(last, padding); status.failed()) {
            return {status, ReplaceStep::piece, 0};
        }
    } else {
        for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
            if (const Status status = replacement.write(pieces[piece]); status.failed()) {
                return {status, ReplaceStep::piece, piece};
            }
        }
    }
    return {replacement.commit(), ReplaceStep::commit, 0};
}
