#include "copy_check.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "ascii.h"
#include "companion.h"
#include "platform/companion_platform.h"
#include "replacement.h"
#include "variants/variant_profile.h"

namespace {

// Refuses the copy for `problem`; the words are made only when the check
// tells why (toncheck asks for them once per kind of refusal).
template <typename Words>
void refuse(CopyCheck& check, CopyProblem problem, Words words, Status failure = {})
{
    check.problem = problem;
    if (check.tellWhy) {
        check.message = words();
    }
    check.failure = failure;
}

std::string withName(std::string_view what, std::string_view name, std::string_view problem)
{
    return std::string{what} + " " + companion::quoted(name) + " " + std::string{problem};
}

// The folder a target name lies in, or "" for the current one.
std::string folderOf(const std::string& target)
{
    const std::size_t slash =
        target.find_last_of(platform::isWindows ? std::string_view("\\/") : std::string_view("/"));
    return slash == std::string::npos ? std::string{} : target.substr(0, slash == 0 ? 1 : slash);
}

// What lies at `name`, found as an open finds it: the exact name, else the
// first in byte order of the folder's names that matches it without regard
// to case, which is then `other` ("" when the name itself is taken).
Status findKind(const std::string& name, FolderListing& listing, platform::FileKind& kind,
                std::string& other)
{
    other.clear();
    // Once the folder's names are read, a name that is not among them needs
    // no look-up of its own: a check of many entries stats only those there.
    if (listing.knows(name) && !listing.holds(name)) {
        kind = platform::FileKind::absent;
        if (const Status status = listing.match(name, other); status.failed() || other.empty()) {
            return status;
        }
        return platform::lookUpExactly(other, kind);
    }
    if (const Status status = platform::lookUpExactly(name, kind); status.failed()) {
        return status;
    }
    if (kind != platform::FileKind::absent) {
        return {};
    }
    if (const Status status = listing.match(name, other); status.failed() || other.empty()) {
        return status;
    }
    return platform::lookUpExactly(other, kind);
}

// The file a replacement's calls are made on: the target, links followed.
std::string_view pathOf(const platform::ReplaceTarget& target, std::string_view name)
{
    return target.path.view().empty() ? name : target.path.view();
}

// ", where the folder is spelled "out"" when `folder` is there in another
// case, which a path does not find.
std::string inAnotherCase(const std::string& folder)
{
    platform::FileKind kind = platform::FileKind::absent;
    std::string spelled;
    if (platform::lookUp(folder, kind, &spelled).failed() ||
        kind != platform::FileKind::directory || spelled == folder) {
        return {};
    }
    return " (there is " + companion::quoted(spelled) +
           ", but a folder on a path is found only in its own case)";
}

// The programs' own files, in words: "the list file", "the command file".
std::string_view programFileWords(std::string_view name)
{
    const bool list = platform::sameName(name, tonvaleProfile.listFileName) ||
                      platform::sameName(name, tonvixProfile.listFileName);
    return list ? "the list file" : "the command file";
}

// The last part of a path.
std::string_view baseName(std::string_view path)
{
    const std::size_t slash =
        path.find_last_of(platform::isWindows ? std::string_view("\\/") : std::string_view("/"));
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Refuses, and returns true, when the file the copy would write, `reached`
// (links followed), is the command file the line was read from, or a list
// or command file of the programs (by its name, or as another name of one
// that lies beside the command file or in the current folder): a sound
// copied over one of them ends the rotation.
bool refuseAProgramFile(CopyCheck& check, std::string_view reached, std::string_view commandFile)
{
    std::vector<std::string> files;
    if (!commandFile.empty()) {
        files.emplace_back(commandFile);
    }
    const std::string besideCommand = folderOf(std::string{commandFile});
    for (const VariantProfile* profile : {&tonvaleProfile, &tonvixProfile}) {
        for (const std::string_view name : {profile->listFileName, profile->commandFileName}) {
            files.emplace_back(name);
            if (!besideCommand.empty()) {
                files.push_back(companion::inFolder(besideCommand, name));
            }
        }
    }
    std::string found;
    if (companion::isProgramFile(baseName(reached))) {
        found = reached;
    } else {
        const auto same = [reached](const std::string& file) {
            return platform::sameFile(reached, file);
        };
        if (const auto match = std::find_if(files.begin(), files.end(), same);
            match != files.end()) {
            found = *match;
        }
    }
    if (found.empty()) {
        return false;
    }
    const std::string what = !commandFile.empty() && platform::sameFile(found, commandFile)
                                 ? "the command file it was read from"
                                 : std::string{programFileWords(baseName(found))};
    refuse(check, CopyProblem::targetIsProgramFile, [&] {
        return std::string{withName("the target", check.target, "is, or leads to, ") + what + " " +
                           companion::quoted(found) +
                           ": a copy must never overwrite the list or the command file"};
    });
    return true;
}

void refuseSameFile(CopyCheck& check)
{
    refuse(check, CopyProblem::sameFile, [&] {
        return std::string{"source " + companion::quoted(check.source) + " and target " +
                           companion::quoted(check.target) + " are the same file"};
    });
}

std::string notOneLineText()
{
    return "the command file is not one line ended by CR LF, as tonvale and tonvix write it";
}

}  // namespace

namespace {

// Only a name in the current folder is matched without regard to case, as
// an open does.
bool inThisFolder(std::string_view name)
{
    return name.find(platform::pathSeparator) == std::string_view::npos &&
           name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

// A check of many entries asks this of each, often twice for one name:
// the last answer is kept, and the form made into a kept buffer.
FolderListing::Names::const_iterator FolderListing::firstOfForm(std::string_view name) const
{
    if (asked_ && name == lastAsked_) {
        return lastFirst_;
    }
    lastAsked_.assign(name);
    form_.resize(name.size());
    std::transform(name.begin(), name.end(), form_.begin(), [](char byte) { return ascii::lower(byte); });
    lastFirst_ = std::lower_bound(names_.begin(), names_.end(), form_,
                                  [](const Name& entry, const std::string& wanted) { return entry.form < wanted; });
    asked_ = true;
    return lastFirst_;
}

// The exact name among those of its form, or the end.
FolderListing::Names::const_iterator FolderListing::exactly(std::string_view name) const
{
    for (auto at = firstOfForm(name); at != names_.end() && at->form == form_; ++at) {
        if (at->name == name) {
            return at;
        }
    }
    return names_.end();
}

bool FolderListing::knows(std::string_view name) const
{
    return loaded_ && inThisFolder(name);
}

bool FolderListing::holds(std::string_view name) const
{
    return exactly(name) != names_.end();
}

bool FolderListing::showsPlainFile(std::string_view name)
{
    if (!inThisFolder(name) || (!loaded_ && load().failed())) {
        return false;
    }
    const auto at = exactly(name);
    return at != names_.end() && at->plainFile;
}

Status FolderListing::load()
{
    std::vector<platform::FolderEntry> entries;
    if (const Status status = platform::listFolder(entries); status.failed()) {
        return status;
    }
    names_.clear();
    names_.reserve(entries.size());
    std::transform(entries.begin(), entries.end(), std::back_inserter(names_),
                   [](platform::FolderEntry& each) {
                       std::string form = ascii::lower(each.name);
                       return Name{std::move(form), std::move(each.name), each.plainFile};
                   });
    std::sort(names_.begin(), names_.end(), [](const Name& one, const Name& other) {
        return one.form != other.form ? one.form < other.form : one.name < other.name;
    });
    loaded_ = true;
    asked_ = false;
    return {};
}

Status FolderListing::match(std::string_view name, std::string& found)
{
    found.clear();
    if (!inThisFolder(name)) {
        return {};
    }
    if (!loaded_) {
        if (const Status status = load(); status.failed()) {
            return status;
        }
    }
    const auto at = firstOfForm(name);
    if (at != names_.end() && at->form == form_) {
        found = at->name;
    }
    return {};
}

CopyCheck readCommandBytes(std::string_view bytes)
{
    const std::string_view lineEnd = commandformat::lineEnd;
    // A rewrite in place that was stopped before its cut leaves its line
    // followed by the blanks it was padded with: the line is whole, and
    // the blanks are no command.
    std::string_view line = bytes;
    if (const std::size_t end = line.find(lineEnd);
        end != std::string_view::npos &&
        line.find_first_not_of(' ', end + lineEnd.size()) == std::string_view::npos) {
        line = line.substr(0, end + lineEnd.size());
    }
    if (bytes.size() > commandFileReadLimit || line.size() < lineEnd.size() ||
        line.substr(line.size() - lineEnd.size()) != lineEnd) {
        CopyCheck check;
        refuse(check, CopyProblem::notOneLine, notOneLineText);
        return check;
    }
    line.remove_suffix(lineEnd.size());
    return readCommandLine(line);
}

CopyCheck readCommandLine(std::string_view line, bool tellWhy)
{
    CopyCheck check;
    check.tellWhy = tellWhy;
    readCommandLine(line, check);
    return check;
}

void readCommandLine(std::string_view line, CopyCheck& check)
{
    // The names' room is kept from the line before: a check of a long list
    // reads every entry's line into one CopyCheck.
    check.problem = CopyProblem::none;
    check.message.clear();
    check.failure = Status{};
    check.source.clear();
    check.target.clear();
    check.quiet = false;
    check.inPlace = InPlaceReason::none;
    if (line.size() + commandformat::lineEnd.size() > commandFileLimit ||
        line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
        refuse(check, CopyProblem::notOneLine, notOneLineText);
        return;
    }
    if (line.find('\0') != std::string_view::npos) {
        refuse(check, CopyProblem::zeroByte,
               [&] { return std::string{"the line holds a zero byte"}; });
        return;
    }
    CopyCommand command;
    switch (parseCommandLine(line, command)) {
    case CommandProblem::none: break;
    case CommandProblem::notACopyCommand:
        refuse(check, CopyProblem::notACopyCommand, [&] {
            return std::string{"the line does not start with \"" +
                               std::string{commandformat::copyPrefix} +
                               "\": " + companion::quoted(line)};
        });
        return;
    case CommandProblem::emptySource:
        refuse(check, CopyProblem::emptySource, [&] {
            return std::string{"the command names no source (the list has an empty entry): " +
                               companion::quoted(line)};
        });
        return;
    case CommandProblem::missingTarget:
        refuse(check, CopyProblem::missingTarget, [&] {
            return std::string{"the command names no target: " + companion::quoted(line)};
        });
        return;
    case CommandProblem::ambiguousNames:
        refuse(check, CopyProblem::ambiguousNames, [&] {
            return std::string{
                "the command has more than two names (a name with a blank?), so source and "
                "target are not clear: " +
                companion::quoted(line)};
        });
        return;
    }
    const std::string_view withDrive =
        companion::startsWithDrive(command.source) ? command.source : command.target;
    if (!platform::isWindows && companion::startsWithDrive(withDrive)) {
        refuse(check, CopyProblem::drive, [&] {
            return std::string{
                "the name " + companion::quoted(withDrive) + " starts with a drive (" +
                std::string{withDrive.substr(0, 2)} +
                "), which this system does not have: write the list's directory line as a "
                "path of this system, for example /srv/sounds/"};
        });
        return;
    }
    companion::localName(command.source, check.source);
    companion::localName(command.target, check.target);
    check.quiet = command.quiet;
}

void checkSource(CopyCheck& check, FolderListing& listing, OpenedSource& opened)
{
    opened.file.closeQuietly();
    opened.identity = platform::FileIdentity{};
    opened.failure = Status{};
    // Opened, it is there, a regular file and readable: all the long way
    // asks. Anything else it met, the long way tells in its own words.
    Status failed{};
    if (listing.showsPlainFile(check.source)) {
        failed = platform::openListedPlainFile(check.source, opened.file, opened.size, opened.identity);
        if (opened.file.isOpen()) {
            return;
        }
    }
    checkSource(check, listing);
    if (!check.refused()) {
        opened.failure = failed;
    }
}

void checkSource(CopyCheck& check, FolderListing& listing)
{
    platform::FileKind kind = platform::FileKind::absent;
    std::string other;
    const Status looked = findKind(check.source, listing, kind, other);
    const std::string& found = other.empty() ? check.source : other;
    if (const Status status = looked; status.failed()) {
        refuse(
            check, CopyProblem::lookUpFailed,
            [&] {
                return std::string{withName("the source", check.source, "cannot be looked up: ") +
                                   companion::failureOn(status, found)};
            },
            status);
        return;
    }
    if (kind != platform::FileKind::regular) {
        const CopyProblem problem = kind == platform::FileKind::absent ? CopyProblem::sourceMissing
                                    : kind == platform::FileKind::directory
                                        ? CopyProblem::sourceDirectory
                                    : kind == platform::FileKind::unreachable
                                        ? CopyProblem::sourceUnreachable
                                    : kind == platform::FileKind::refusedLink
                                        ? CopyProblem::sourceUnreadable
                                        : CopyProblem::sourceNotRegular;
        refuse(
            check, problem,
            [&] {
                std::string text = withName("the source", check.source,
                                            companion::kindOfName(check.source, kind));
                if (kind == platform::FileKind::absent && platform::namesFileAsUtf8(check.source)) {
                    const platform::CodePages pages = platform::codePages();
                    text += " as the programs read its bytes, in code page " +
                            std::to_string(pages.programs) +
                            "; they are UTF-8, which names a file that is here: write the list "
                            "in code page " + std::to_string(pages.programs) +
                            " (tonlist does), not in UTF-8";
                }
                return text;
            },
            kind == platform::FileKind::refusedLink
                ? platform::statusFor(EACCES, platform::FileStep::openForReading)
                : Status{});
        return;
    }
    if (const Status refused = platform::mayRead(found); refused.failed()) {
        refuse(
            check, CopyProblem::sourceUnreadable,
            [&] {
                return std::string{withName("the source", check.source, "cannot be read: ") +
                                   companion::failureOn(refused, found)};
            },
            refused);
    }
}

void checkTarget(CopyCheck& check, std::string_view commandFile)
{
    platform::FileKind kind = platform::FileKind::absent;
    if (const Status status = platform::lookUp(check.target, kind); status.failed()) {
        refuse(
            check, CopyProblem::lookUpFailed,
            [&] {
                return std::string{withName("the target", check.target, "cannot be looked up: ") +
                                   companion::failureOn(status, check.target)};
            },
            status);
        return;
    }
    switch (kind) {
    case platform::FileKind::directory:
    case platform::FileKind::pipe:
    case platform::FileKind::device:
    case platform::FileKind::nullDevice:
    case platform::FileKind::fullDevice:
    case platform::FileKind::other:
        // Writing to a pipe would wait for a reader, and a device is no
        // sound to replace.
        refuse(check,
               kind == platform::FileKind::directory ? CopyProblem::targetDirectory
                                                     : CopyProblem::targetNotRegular,
               [&] {
                   return std::string{withName("the target", check.target,
                                               companion::kindOfName(check.target, kind))};
               });
        return;
    case platform::FileKind::refusedLink:
    case platform::FileKind::refusedPipe:
        // Another user's pipe would hand what is copied to whoever reads
        // it: refused as the link is, never rewritten "in place".
        refuse(
            check, CopyProblem::targetUnwritable,
            [&] {
                return std::string{
                    withName("the target", check.target, companion::kindOfName(check.target, kind))};
            },
            platform::statusFor(EACCES));
        return;
    default: break;
    }
    const std::string folder = folderOf(check.target);
    if (!folder.empty()) {
        // The copy makes its new file in the folder as the path spells it:
        // only a name without a folder part is found in another case.
        platform::FileKind folderKind = platform::FileKind::absent;
        if (const Status status = platform::lookUpExactly(folder, folderKind); status.failed()) {
            refuse(
                check, CopyProblem::lookUpFailed,
                [&] {
                    return std::string{
                        withName("the target's folder", folder, "cannot be looked up: ") +
                        companion::failureOn(status, folder)};
                },
                status);
            return;
        }
        if (folderKind == platform::FileKind::refusedLink) {
            refuse(
                check, CopyProblem::targetUnwritable,
                [&] {
                    return std::string{
                        withName("the target's folder", folder, companion::refusedLinkText())};
                },
                platform::statusFor(EACCES));
            return;
        }
        if (folderKind != platform::FileKind::directory) {
            refuse(check, CopyProblem::targetFolderMissing, [&] {
                return std::string{withName("the target's folder", folder, "does not exist") +
                                   inAnotherCase(folder)};
            });
            return;
        }
    }
    // The copy replaces the target as a run replaces its command file.
    ReplacementPlan plan;
    const Status status = predictReplacement(check.target, Replacing::orRewriteInPlace, plan);
    if (const std::string_view reached = pathOf(plan.target, check.target);
        refuseAProgramFile(check, reached, commandFile)) {
        return;
    }
    if (status.failed()) {
        if (plan.target.writeLock != platform::WriteLock::none) {
            refuse(
                check, CopyProblem::targetUnwritable,
                [&] {
                    return std::string{withName("the target", check.target,
                                                companion::writeLockText(plan.target.writeLock))};
                },
                status);
        } else if (!plan.target.exists && plan.newFile == platform::NewFileProblem::noFolder) {
            refuse(check, CopyProblem::targetFolderMissing, [&] {
                return std::string{withName("the target", check.target, "leads to ") +
                                   companion::quoted(pathOf(plan.target, check.target)) +
                                   ", in a folder that does not exist"};
            });
        } else if (!plan.target.exists && plan.newFile == platform::NewFileProblem::noPermission) {
            refuse(
                check, CopyProblem::targetFolderRefuses,
                [&] {
                    return std::string{
                        withName("the target's folder", folder.empty() ? "." : folder,
                                 "takes no new file from this user, and there is no target yet to "
                                 "write over")};
                },
                status);
        } else {
            refuse(
                check, CopyProblem::targetUnwritable,
                [&] {
                    return std::string{
                        withName("the target", check.target, "cannot be written: ") +
                        companion::failureOn(status, pathOf(plan.target, check.target))};
                },
                status);
        }
    }
    check.inPlace = plan.inPlace;
}

void checkNotSameFile(CopyCheck& check, const platform::FileIdentity& source,
                      const platform::FileIdentity& target)
{
    if (!source.known || !target.known) {
        checkNotSameFile(check);
    } else if (source.sameAs(target)) {
        refuseSameFile(check);
    }
}

void checkNotSameFile(CopyCheck& check)
{
    if (platform::sameFile(check.source, check.target)) {
        refuseSameFile(check);
    }
}

CopyCheck checkCopy(std::string_view bytes, std::string_view commandFile)
{
    CopyCheck check = readCommandBytes(bytes);
    if (check.refused()) {
        return check;
    }
    FolderListing listing;
    checkSource(check, listing);
    if (!check.refused()) {
        checkTarget(check, commandFile);
    }
    if (!check.refused()) {
        checkNotSameFile(check);
    }
    return check;
}
