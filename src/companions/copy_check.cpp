#include "companions/copy_check.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "ascii.h"
#include "companions/companion.h"
#include "platform/companion_platform.h"
#include "replacement.h"
#include "variants/variant_profile.h"

namespace {

// Refuses the copy for `problem`, naming `name` as the `subject`'s: the
// words come later, from the facts.
void refuse(CopyCheck& check, CopyProblem problem, CopySubject subject, std::string_view name,
            Status failure = {}, std::string_view found = {})
{
    check.problem = problem;
    CopyFacts& facts = check.facts;
    facts.subject = subject;
    facts.name.assign(name);
    facts.found.assign(found);
    facts.failure = failure;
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

// How `folder` is spelled where it is there in another case, which a path
// does not find; else "".
std::string inAnotherCase(const std::string& folder)
{
    platform::FileKind kind = platform::FileKind::absent;
    std::string spelled;
    if (platform::lookUp(folder, kind, &spelled).failed() ||
        kind != platform::FileKind::directory || spelled == folder) {
        return {};
    }
    return spelled;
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
    for (const VariantProfile* profile : bothProfiles) {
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
    refuse(check, CopyProblem::targetIsProgramFile, CopySubject::target, check.target, {}, found);
    check.facts.commandFileItself = !commandFile.empty() && platform::sameFile(found, commandFile);
    return true;
}

void refuseSameFile(CopyCheck& check)
{
    refuse(check, CopyProblem::sameFile, CopySubject::source, check.source, {}, check.target);
}

// The profile whose first command file this line is: its placeholder
// copied over its sound, which no run has drawn yet; else null.
const VariantProfile* placeholderOf(const CopyCheck& check)
{
    if (check.source != placeholderEntry) {
        return nullptr;
    }
    const auto* const found = std::find_if(bothProfiles.begin(), bothProfiles.end(), [&](const VariantProfile* profile) {
        return platform::sameName(baseName(check.target), profile->targetSoundName);
    });
    return found == bothProfiles.end() ? nullptr : *found;
}

std::string_view subjectText(CopySubject subject)
{
    switch (subject) {
    case CopySubject::line: return "the line";
    case CopySubject::source: return "the source";
    case CopySubject::target: return "the target";
    case CopySubject::targetFolder: return "the target's folder";
    }
    return "";
}

// The words after a missing source's name.
std::string missingText(const CopyFacts& facts)
{
    std::string text = companion::kindOfName(facts.name, facts.kind);
    if (facts.codePage != 0) {
        const std::string page = std::to_string(facts.codePage);
        text += " as the programs read its bytes, in code page " + page +
                "; they are UTF-8, which names a file that is here: write the list in code page " +
                page + " (tonlist does), not in UTF-8";
    }
    if (facts.placeholderOf != nullptr) {
        const std::string program{facts.placeholderOf->programName};
        text += ": the command file names no sound until " + program + " has drawn one; run " +
                program + " first";
    }
    return text;
}

// The words after a target that cannot be written, or its folder.
std::string_view unwritableText(const CopyFacts& facts)
{
    if (facts.subject == CopySubject::targetFolder) {
        return companion::refusedLinkText();
    }
    return facts.writeLock != platform::WriteLock::none ? companion::writeLockText(facts.writeLock)
                                                        : std::string_view{};
}

}  // namespace

std::string copyProblemText(const CopyCheck& check)
{
    const CopyFacts& facts = check.facts;
    const std::string_view who = subjectText(facts.subject);
    const std::string line = companion::quoted(facts.name);
    switch (check.problem) {
    case CopyProblem::none: return {};
    case CopyProblem::notOneLine:
        return "the command file is not one line ended by CR LF, as tonvale and tonvix write it";
    case CopyProblem::zeroByte: return "the line holds a zero byte";
    case CopyProblem::notACopyCommand:
        return "the line does not start with \"" + std::string{commandformat::copyPrefix} +
               "\": " + line;
    case CopyProblem::emptySource:
        return "the command names no source (the list has an empty entry): " + line;
    case CopyProblem::missingTarget: return "the command names no target: " + line;
    case CopyProblem::ambiguousNames:
        return "the command has more than two names (a name with a blank?), so source and "
               "target are not clear: " + line;
    case CopyProblem::drive:
        return "the name " + line + " starts with a drive (" + facts.name.substr(0, 2) +
               "), which this system does not have: write the list's directory line as a "
               "path of this system, for example /srv/sounds/";
    case CopyProblem::lookUpFailed:
        return withName(who, facts.name, "cannot be looked up: ") +
               companion::failureOn(facts.failure, facts.found);
    case CopyProblem::sourceMissing: return withName(who, facts.name, missingText(facts));
    case CopyProblem::sourceUnreadable:
        if (facts.kind == platform::FileKind::refusedLink) {
            return withName(who, facts.name, companion::kindOfName(facts.name, facts.kind));
        }
        return withName(who, facts.name, "cannot be read: ") +
               companion::failureOn(facts.failure, facts.found);
    case CopyProblem::sourceDirectory:
    case CopyProblem::sourceNotRegular:
    case CopyProblem::sourceUnreachable:
    case CopyProblem::targetDirectory:
    case CopyProblem::targetNotRegular:
        return withName(who, facts.name, companion::kindOfName(facts.name, facts.kind));
    case CopyProblem::targetUnwritable:
        if (facts.kind == platform::FileKind::refusedLink ||
            facts.kind == platform::FileKind::refusedPipe) {
            return withName(who, facts.name, companion::kindOfName(facts.name, facts.kind));
        }
        if (const std::string_view words = unwritableText(facts); !words.empty()) {
            return withName(who, facts.name, words);
        }
        return withName(who, facts.name, "cannot be written: ") +
               companion::failureOn(facts.failure, facts.found);
    case CopyProblem::targetFolderMissing:
        if (facts.subject == CopySubject::targetFolder) {
            return withName(who, facts.name, "does not exist") +
                   (facts.spelled.empty()
                        ? std::string{}
                        : " (there is " + companion::quoted(facts.spelled) +
                              ", but a folder on a path is found only in its own case)");
        }
        return withName(who, facts.name, "leads to ") + companion::quoted(facts.found) +
               ", in a folder that does not exist";
    case CopyProblem::targetTheirs:
        return withName(who, facts.name,
                        "is another user's file in a sticky folder that others may write: a copy "
                        "over it would be theirs to read");
    case CopyProblem::targetFolderRefuses:
        return withName(who, facts.name,
                        "takes no new file from this user, and there is no target yet to write "
                        "over");
    case CopyProblem::targetIsProgramFile:
        return withName(who, facts.name, "is, or leads to, ") +
               std::string{facts.commandFileItself ? "the command file it was read from"
                                                   : programFileWords(baseName(facts.found))} +
               " " + companion::quoted(facts.found) +
               ": a copy must never overwrite the list or the command file";
    case CopyProblem::sameFile:
        return "source " + companion::quoted(facts.name) + " and target " +
               companion::quoted(facts.found) + " are the same file";
    }
    return {};
}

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
        refuse(check, CopyProblem::notOneLine, CopySubject::line, {});
        return check;
    }
    line.remove_suffix(lineEnd.size());
    return readCopyLine(line);
}

CopyCheck readCopyLine(std::string_view line)
{
    CopyCheck check;
    readCopyLine(line, check);
    return check;
}

namespace {

CopyProblem commandProblem(CommandProblem problem)
{
    switch (problem) {
    case CommandProblem::none: return CopyProblem::none;
    case CommandProblem::notACopyCommand: return CopyProblem::notACopyCommand;
    case CommandProblem::emptySource: return CopyProblem::emptySource;
    case CommandProblem::missingTarget: return CopyProblem::missingTarget;
    case CommandProblem::ambiguousNames: return CopyProblem::ambiguousNames;
    }
    return CopyProblem::notACopyCommand;
}

}  // namespace

void readCopyLine(std::string_view line, CopyCheck& check)
{
    // The names' room is kept from the line before: a check of a long list
    // reads every entry's line into one CopyCheck.
    check.problem = CopyProblem::none;
    CopyFacts& facts = check.facts;
    facts.name.clear();
    facts.found.clear();
    facts.spelled.clear();
    facts.kind = platform::FileKind::absent;
    facts.writeLock = platform::WriteLock::none;
    facts.failure = Status{};
    facts.codePage = 0;
    facts.commandFileItself = false;
    facts.placeholderOf = nullptr;
    check.source.clear();
    check.target.clear();
    check.quiet = false;
    check.inPlace = InPlaceReason::none;
    if (line.size() + commandformat::lineEnd.size() > commandFileLimit ||
        line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
        refuse(check, CopyProblem::notOneLine, CopySubject::line, {});
        return;
    }
    if (line.find('\0') != std::string_view::npos) {
        refuse(check, CopyProblem::zeroByte, CopySubject::line, {});
        return;
    }
    CopyCommand command;
    if (const CopyProblem problem = commandProblem(parseCommandLine(line, command));
        problem != CopyProblem::none) {
        refuse(check, problem, CopySubject::line, line);
        return;
    }
    const std::string_view withDrive =
        companion::startsWithDrive(command.source) ? command.source : command.target;
    if (!platform::isWindows && companion::startsWithDrive(withDrive)) {
        refuse(check, CopyProblem::drive, CopySubject::line, withDrive);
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

CopyProblem sourceKindProblem(platform::FileKind kind)
{
    switch (kind) {
    case platform::FileKind::regular: return CopyProblem::none;
    case platform::FileKind::absent: return CopyProblem::sourceMissing;
    case platform::FileKind::directory: return CopyProblem::sourceDirectory;
    case platform::FileKind::unreachable: return CopyProblem::sourceUnreachable;
    case platform::FileKind::refusedLink: return CopyProblem::sourceUnreadable;
    default: return CopyProblem::sourceNotRegular;
    }
}

void checkSource(CopyCheck& check, FolderListing& listing)
{
    platform::FileKind kind = platform::FileKind::absent;
    std::string other;
    const Status looked = findKind(check.source, listing, kind, other);
    const std::string& found = other.empty() ? check.source : other;
    if (looked.failed()) {
        refuse(check, CopyProblem::lookUpFailed, CopySubject::source, check.source, looked, found);
        return;
    }
    if (const CopyProblem problem = sourceKindProblem(kind); problem != CopyProblem::none) {
        refuse(check, problem, CopySubject::source, check.source,
               kind == platform::FileKind::refusedLink
                   ? platform::statusFor(EACCES, platform::FileStep::openForReading)
                   : Status{});
        check.facts.kind = kind;
        if (kind == platform::FileKind::absent && platform::namesFileAsUtf8(check.source)) {
            check.facts.codePage = platform::codePages().programs;
        }
        return;
    }
    if (const Status refused = platform::mayRead(found); refused.failed()) {
        refuse(check, CopyProblem::sourceUnreadable, CopySubject::source, check.source, refused,
               found);
        check.facts.kind = kind;
    }
}

CopyProblem targetKindProblem(platform::FileKind kind)
{
    switch (kind) {
    // Writing to a pipe would wait for a reader, and a device is no sound
    // to replace.
    case platform::FileKind::directory: return CopyProblem::targetDirectory;
    case platform::FileKind::pipe:
    case platform::FileKind::device:
    case platform::FileKind::nullDevice:
    case platform::FileKind::fullDevice:
    case platform::FileKind::other: return CopyProblem::targetNotRegular;
    // Another user's pipe would hand what is copied to whoever reads it:
    // refused as the link is, never rewritten "in place".
    case platform::FileKind::refusedLink:
    case platform::FileKind::refusedPipe: return CopyProblem::targetUnwritable;
    default: return CopyProblem::none;
    }
}

std::pair<CopyProblem, CopySubject> replacementProblem(const ReplacementPlan& plan)
{
    if (plan.target.writeLock != platform::WriteLock::none) {
        return {CopyProblem::targetUnwritable, CopySubject::target};
    }
    if (!plan.target.exists && plan.newFile == platform::NewFileProblem::noFolder) {
        return {CopyProblem::targetFolderMissing, CopySubject::target};
    }
    if (!plan.target.exists && plan.newFile == platform::NewFileProblem::noPermission) {
        return {CopyProblem::targetFolderRefuses, CopySubject::targetFolder};
    }
    return {CopyProblem::targetUnwritable, CopySubject::target};
}

namespace {

// Refuses, and returns true, unless the target's folder, as the path
// spells it, is a folder: the copy makes its new file there, so only a
// name without a folder part is found in another case.
bool refuseTheFolder(CopyCheck& check, const std::string& folder)
{
    platform::FileKind kind = platform::FileKind::absent;
    if (const Status status = platform::lookUpExactly(folder, kind); status.failed()) {
        refuse(check, CopyProblem::lookUpFailed, CopySubject::targetFolder, folder, status, folder);
        return true;
    }
    if (kind == platform::FileKind::refusedLink) {
        refuse(check, CopyProblem::targetUnwritable, CopySubject::targetFolder, folder,
               platform::statusFor(EACCES));
    } else if (kind != platform::FileKind::directory) {
        refuse(check, CopyProblem::targetFolderMissing, CopySubject::targetFolder, folder);
        check.facts.spelled = inAnotherCase(folder);
    } else {
        return false;
    }
    check.facts.kind = kind;
    return true;
}

}  // namespace

void checkTarget(CopyCheck& check, std::string_view commandFile)
{
    platform::FileKind kind = platform::FileKind::absent;
    if (const Status status = platform::lookUp(check.target, kind); status.failed()) {
        refuse(check, CopyProblem::lookUpFailed, CopySubject::target, check.target, status,
               check.target);
        return;
    }
    if (const CopyProblem problem = targetKindProblem(kind); problem != CopyProblem::none) {
        refuse(check, problem, CopySubject::target, check.target,
               problem == CopyProblem::targetUnwritable ? platform::statusFor(EACCES) : Status{});
        check.facts.kind = kind;
        return;
    }
    const std::string folder = folderOf(check.target);
    if (!folder.empty() && refuseTheFolder(check, folder)) {
        return;
    }
    // The copy replaces the target as a run replaces its command file.
    ReplacementPlan plan;
    const Status status = predictReplacement(check.target, Replacing::orRewriteInPlace, plan);
    const std::string_view reached = pathOf(plan.target, check.target);
    if (refuseAProgramFile(check, reached, commandFile)) {
        return;
    }
    if (status.failed()) {
        const auto [problem, subject] = replacementProblem(plan);
        refuse(check, problem, subject,
               subject == CopySubject::targetFolder ? (folder.empty() ? "." : folder) : check.target,
               problem == CopyProblem::targetFolderMissing ? Status{} : status, reached);
        check.facts.kind = kind;
        check.facts.writeLock = plan.target.writeLock;
    } else if (platform::theirsInSharedFolder(plan.target)) {
        refuse(check, CopyProblem::targetTheirs, CopySubject::target, check.target, platform::statusFor(EACCES),
               reached);
        check.facts.kind = kind;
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
    if (check.problem == CopyProblem::sourceMissing) {
        check.facts.placeholderOf = placeholderOf(check);
    }
    if (!check.refused()) {
        checkTarget(check, commandFile);
    }
    if (!check.refused()) {
        checkNotSameFile(check);
    }
    return check;
}
