// A replacement that makes a copy of another file's content: the
// companions' alone, so that the run links no call that gives a file the
// readers of another.

#include "replacement.h"

#include "errors.h"
#include "platform/companion_platform.h"

Status Replacement::beginCopy(std::string_view name, const platform::File& source, Replacing how,
                              Replacement& replacement)
{
    if (how == Replacing::orRewriteInPlace) {
        // A copy's readers are its source's: an old file rewritten in place
        // keeps its own.
        replacement.abandon();
        return failedWith(ErrorNumber::otherFailure);
    }
    replacement.copying_ = true;
    const Status status = begin(name, how, replacement);
    replacement.copying_ = false;
    if (status.failed() || !replacement.haveTemporary_) {
        return status;
    }
    if (const Status given = platform::copyReaders(replacement.file_, source, replacement.narrowed_);
        given.failed()) {
        return replacement.failOnNewFile(given);
    }
    return {};
}

Status Replacement::beginOver(std::string_view name, const platform::File& source, Replacing how,
                              Replacement& replacement)
{
    replacement.over_ = true;
    const Status status = begin(name, how, replacement);
    replacement.over_ = false;
    if (status.failed() || replacement.target_.exists || !replacement.file_.isOpen()) {
        return status;
    }
    if (const Status given = platform::narrowToSource(replacement.file_, source); given.failed()) {
        return replacement.failOnNewFile(given);
    }
    return {};
}
