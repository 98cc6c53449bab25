#include "companions/tonlist_sounds.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii.h"
#include "companions/companion.h"
#include "sound/conversion.h"
#include "platform/companion_platform.h"
#include "replacement.h"
#include "sound/reshape.h"
#include "sound/sound_file.h"
#include "sound/sound_format.h"
#include "companions/sound_head.h"
#include "sound/worker_pool.h"

namespace tonlist {

namespace {

constexpr std::string_view program = "tonlist";

// The names tried for a copy, after its stem with .wav and -16bit.wav,
// as tonlist before 1.3.0 named them: -2 to this.
constexpr char lastNumberedName = '9';

// Plain lines of progress are printed when more than this many files are
// worked on; a terminal shows its one line whatever the number.
constexpr std::size_t quietlyDone = 3;

// Of a progress line on a terminal, the name's part: a longer one would
// wrap, and the line could no longer be rewritten.
constexpr std::size_t shownNameBytes = 48;

bool listable(const SoundFormat& format)
{
    return companion::listedAsItIs(format);
}

std::string unlistableWhy(const SoundFormat& format)
{
    return companion::whyNotListed(format);
}

// True when a copy of it could play: its samples read by libsndfile, its
// channels and rate such that no resampling is needed.
bool copyCouldPlay(const SoundFormat& format)
{
    if (readByFfmpegAlone(format)) {
        // Its channels and rate are known once ffmpeg has decoded it.
        return sound::canConvert() && sound::ffmpegInstalled();
    }
    if (!libsndfileReads(format)) {
        return false;
    }
    const bool layoutTold = format.channels != 0 && format.rate != 0;
    // The conversion mixes down and resamples what lies outside the set.
    const std::uint32_t channels = sound::reshapedChannels(format.channels);
    const std::uint32_t rate = sound::reshapedRate(format.rate);
    return !layoutTold || (channels <= sound::mostCopyChannels && rate >= lowestRate && rate <= highestRate);
}

// What a sound's head told that only some decisions read: kept for the
// few entries that may be a copy or have one, that are not listed as they
// are, and for every one when converting, so that a folder of many plain
// sounds holds little more than their names.
struct Whole {
    companion::SoundHead sound;  // its head cut to what a copy's mark is read from
    sound::SourceIdentity identity;  // told only where it may have a copy
    std::vector<std::uint32_t> copies;  // its copies of ours
    // Claimed: which entry's copy it is, what it is to it, and what its
    // mark says it was made with.
    std::uint32_t source = 0;
    sound::CopyOrigin origin = sound::CopyOrigin::foreign;
    sound::Settings madeWith;
};

// One file of the folder that holds sound. Its name is the listing's,
// never a second copy of it.
struct Entry {
    std::uint32_t at = 0;        // its place in the folder's listing
    bool claimed = false;        // a copy of another entry: its source decides for it (read whole)
    bool listed = false;         // listed under its own name
    // The length its header declares in seconds, NaN where it declares none.
    double seconds = std::numeric_limits<double>::quiet_NaN();
    std::unique_ptr<Whole> whole;

    [[nodiscard]] std::optional<double> length() const
    {
        return std::isnan(seconds) ? std::nullopt : std::optional<double>{seconds};
    }
};

// What is told of one name of the folder, made only for the few names that
// have something told.
struct Told {
    std::string converted;
    std::string leftOut;
    std::string notes;
    std::string listedAs;  // the copy made now that is listed for it
};

// A copy to be made (or a sound to be measured first, for --level).
struct Job {
    std::size_t entry = 0;       // the source
    std::string copyName;
    std::optional<std::size_t> copyEntry;  // the outdated copy it makes anew
    Replacing how = Replacing::asNewFile;
    bool remade = false;         // over an outdated copy of ours
    std::string remadeWhy;
    bool measureFirst = false;   // kept as it is if already within the target
    // What came of it.
    bool kept = false;
    std::optional<sound::Loudness> measured;
    std::string failure;         // "" when it succeeded
    std::unique_ptr<Replacement> copy;  // written, until its flush and rename
    sound::ConversionResult result;
    std::optional<double> loudness;
    std::optional<double> truePeak;
    bool narrowed = false;
};

std::string number(double value, int decimals)
{
    char text[32];
    static_cast<void>(std::snprintf(text, sizeof text, "%.*f", decimals, value));
    return text;
}

std::string signedNumber(double value)
{
    return (value >= 0 ? "+" : "") + number(value, 1);
}

// Seconds as an option gives them: "8", "2.5".
std::string secondsText(double seconds)
{
    std::string text = number(seconds, 3);
    while (text.back() == '0') {
        text.pop_back();
    }
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// The settings as options, "--seconds 8 --level", for messages.
std::string optionsOf(const sound::Settings& settings)
{
    std::string text;
    if (settings.seconds) {
        text += "--seconds " + secondsText(*settings.seconds);
    }
    if (settings.level) {
        text += std::string{text.empty() ? "" : " "} + "--level";
    }
    return text.empty() ? "no --seconds or --level" : text;
}

// The names a copy of `source` may have, in the order tried: its usable
// stem with .wav, with -16bit.wav, then -2.wav to -9.wav; never its own.
std::vector<std::string> copyNames(std::string_view source)
{
    std::vector<std::string> names;
    const auto add = [&](std::string_view suffix) {
        std::string name = companion::usableName(source, suffix);
        if (!platform::sameName(name, source) &&
            std::none_of(names.begin(), names.end(),
                         [&](const std::string& other) { return platform::sameName(other, name); })) {
            names.push_back(std::move(name));
        }
    };
    add("");
    add("-16bit");
    for (char digit = '2'; digit <= lastNumberedName; ++digit) {
        const char suffix[] = {'-', digit, '\0'};
        add(suffix);
    }
    return names;
}

// The longest suffix copyNames puts before the extension, and that
// extension's length.
constexpr std::size_t longestCopySuffix = 6;  // "-16bit"
constexpr std::size_t copyExtensionLength = 4;  // ".wav"

// The mark's program: "tonlist 1.3.0".
std::string markProgram()
{
    return std::string{program} + " " + std::string{companion::version()};
}

sound::SourceIdentity identityOf(const companion::SoundHead& sound)
{
    return sound::identifySource(sound.head, sound.size, sound.facts.modified);
}

// What a step of a conversion met, in the words of a reason: a failure of
// the source's or the copy's system calls names the call and the file.
std::string problemWords(const sound::Problem& problem, std::string_view source, std::string_view copy,
                         std::string_view copyFile)
{
    if (problem.system.failed()) {
        return problem.writing
                   ? "cannot write " + companion::quoted(copy) + ": " +
                         companion::failureOn(problem.system, copyFile)
                   : "cannot be read: " + companion::failureOn(problem.system, source);
    }
    return "cannot be converted: " + problem.why;
}

// Opens a source as the conversion reads it: a regular file alone,
// never waiting. Returns "" or the reason.
std::string openSource(std::string_view name, platform::File& file)
{
    platform::FileKind kind = platform::FileKind::absent;
    if (const Status status = platform::openRegularForReading(name, file, kind); status.failed()) {
        if (status.systemCode == 0 || kind == platform::FileKind::refusedLink) {
            return std::string{"it "} + std::string{companion::kindText(kind)} + " by now";
        }
        return "cannot be read: " + companion::failureOn(status, name);
    }
    return {};
}

// What the open source is now: its head, size and time, for the copy's
// mark.
std::string identify(const platform::File& file, std::string_view name, sound::SourceIdentity& identity)
{
    std::string head(soundHeadSize, '\0');
    std::size_t got = 0;
    platform::FileFacts facts;
    Status status = platform::readBlock(file, reinterpret_cast<unsigned char*>(head.data()), head.size(), got);
    if (!status.failed()) {
        status = platform::factsOf(file, facts);
    }
    if (status.failed()) {
        return "cannot be read: " + companion::failureOn(status, name);
    }
    head.resize(got);
    identity = sound::identifySource(head, facts.size, facts.modified);
    return {};
}

// Measures what a copy under `settings` would keep, and whether the sound
// may stay as it is. A worker's.
void measureOne(const std::string& source, const sound::Settings& settings, Job& job)
{
    platform::File file;
    if (job.failure = openSource(source, file); !job.failure.empty()) {
        return;
    }
    sound::Loudness loudness;
    std::optional<std::uint64_t> frames;
    std::uint32_t rate = 0;
    if (const sound::Problem problem = sound::measure(file, settings, loudness, frames, rate); problem.failed()) {
        job.failure = problemWords(problem, source, job.copyName, job.copyName);
        return;
    }
    job.kept = sound::keptAsItIs(loudness, frames, rate, settings);
    job.measured = loudness;
}

// The failure of the copy's replacement, told by the call that met it.
void failCopy(Job& job, const Status& status)
{
    const Replacement::FailedOn on = job.copy->failedOn();
    job.failure = "cannot write " + companion::quoted(job.copyName) + ": " +
                  companion::failureOn(status, on.file, on.renamedTo);
    job.copy.reset();
}

// Makes the copy: read from the source as it is opened now, written
// through a replacement that leaves it whole or absent, readable by no
// more than the source. A worker's.
void convertOne(const std::string& source, const sound::Settings& settings, Job& job)
{
    platform::File file;
    if (job.failure = openSource(source, file); !job.failure.empty()) {
        return;
    }
    sound::ConversionMark mark;
    mark.program = markProgram();
    mark.source = source;
    mark.settings = settings;
    if (job.failure = identify(file, source, mark.identity); !job.failure.empty()) {
        return;
    }
    sound::Converter converter;
    if (const sound::Problem problem = sound::Converter::open(file, settings, mark, converter);
        problem.failed()) {
        job.failure = problemWords(problem, source, job.copyName, job.copyName);
        return;
    }
    job.copy = std::make_unique<Replacement>();
    Replacement& copy = *job.copy;
    if (const Status status = Replacement::beginCopy(job.copyName, file, job.how, copy); status.failed()) {
        const Replacement::FailedOn on = copy.failedOn();
        job.failure = "cannot write " + companion::quoted(job.copyName) + ": " +
                      (status.number == ErrorNumber::otherFailure && status.systemCode == 0
                           ? std::string{"a file took its name meanwhile"}
                           : companion::failureOn(status, on.file, on.renamedTo));
        return;
    }
    job.narrowed = copy.readersNarrowed();
    // The room first: a full disk is met before a byte of it is written.
    if (const Status status = copy.reserve(converter.roomToReserve(mark.identity.size)); status.failed()) {
        const Replacement::FailedOn on = copy.failedOn();
        job.failure = "cannot write " + companion::quoted(job.copyName) + ": " +
                      companion::failureOn(status, on.file, on.renamedTo);
        return;
    }
    const std::string written{copy.fileName()};
    if (const sound::Problem problem = converter.write(copy.file(), job.result, job.measured); problem.failed()) {
        job.failure = problemWords(problem, source, job.copyName, written);
        copy.abandon();
        return;
    }
    // Flushed and renamed with the others' (commitCopies).
    if (const Status status = copy.prepareCommit(job.result.size); status.failed()) {
        failCopy(job, status);
        return;
    }
    if (job.result.before) {
        const double gain = job.result.gain;
        const sound::Loudness& before = *job.result.before;
        if (std::isfinite(before.integrated) && before.seconds >= sound::shortestReading) {
            job.loudness = before.integrated + gain;
        }
        if (std::isfinite(before.truePeak)) {
            job.truePeak = before.truePeak + gain;
        }
    }
}

// A worker's job, never throwing: what it cannot get memory for is its
// failure.
template <typename Work>
void guarded(Job& job, Work work)
{
    try {
        work();
    } catch (const std::bad_alloc&) {
        job.failure = "cannot be converted: not enough memory";
    }
}

// Shows how far the workers have come, on standard error: one line
// rewritten in place on a terminal, plain lines otherwise (only when there
// is much to do).
class Progress {
public:
    Progress(std::string_view doing, std::size_t count)
        : doing_(doing), count_(count), terminal_(platform::standardErrorIsTerminal())
    {
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress()
    {
        if (terminal_ && shown_) {
            companion::printError("\r\x1b[K");
        }
    }

    /// The file the run waits for now, the `at`-th of them (from 0).
    void at(std::size_t at, std::string_view name)
    {
        if (at >= count_ || (!terminal_ && count_ <= quietlyDone)) {
            return;
        }
        std::string line = std::string{program} + ": " + std::string{doing_} + " " + std::to_string(at + 1) +
                           " of " + std::to_string(count_) + ": ";
        if (terminal_) {
            std::string shown = companion::shown(name);
            if (shown.size() > shownNameBytes) {
                std::size_t cut = shownNameBytes;
                while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0U) == 0x80U) {
                    --cut;
                }
                shown.resize(cut);
                shown += "...";
            }
            companion::printError("\r\x1b[K" + line + shown);
            shown_ = true;
        } else {
            companion::printError(line + companion::shown(name) + "\n");
        }
    }

private:
    std::string_view doing_;
    std::size_t count_;
    bool terminal_;
    bool shown_ = false;
};

// Runs `work` for each job on a pool of workers, the progress told in the
// order of the jobs.
template <typename Named, typename Work>
void runJobs(std::vector<Job*>& jobs, const Named& named, std::string_view doing, Work work)
{
    runJobs(jobs, named, doing, work, jobs.size(), [](std::size_t, std::size_t) {});
}

// The same in batches of at most `batch` jobs, `after(begin, end)` called
// on this thread once each batch's jobs are done.
template <typename Named, typename Work, typename After>
void runJobs(std::vector<Job*>& jobs, const Named& named, std::string_view doing, Work work,
             std::size_t batch, After after)
{
    Progress progress{doing, jobs.size()};
    if (!jobs.empty()) {
        progress.at(0, named(*jobs[0]));
    }
    const std::size_t threads = workers::countFor(jobs.size());
    for (std::size_t begin = 0; begin < jobs.size(); begin += batch) {
        const std::size_t end = std::min(jobs.size(), begin + batch);
        workers::runInOrder(
            end - begin, std::min(threads, end - begin),
            [&](std::size_t at) { guarded(*jobs[begin + at], [&] { work(*jobs[begin + at]); }); },
            [&](std::size_t at) {
                if (begin + at + 1 < jobs.size()) {
                    progress.at(begin + at + 1, named(*jobs[begin + at + 1]));
                }
            });
        after(begin, end);
    }
}

// Copies written at most this many at a time before their flush: each
// holds a file open until its rename.
constexpr std::size_t copiesFlushedTogether = 128;
// Threads that wait on the flushes of a batch at once.
constexpr std::size_t flushersAtOnce = 16;

// Puts the written copies of jobs [begin, end) in place together: every
// copy's data flushed in one pass (their writeback started as each was
// written), then the renames, then one flush of the folder's names. A
// crash at any moment leaves each copy whole under its name, or absent.
void commitCopies(std::vector<Job*>& jobs, std::size_t begin, std::size_t end)
{
    std::vector<Job*> written;
    for (std::size_t at = begin; at < end; ++at) {
        Job& job = *jobs[at];
        if (!job.failure.empty()) {
            job.copy.reset();
        } else if (job.copy) {
            written.push_back(&job);
        }
    }
    // The flushes wait on the disk, not on a core: made side by side, the
    // file system puts them in one commit of its journal where one after
    // another each would wait for its own.
    workers::runInOrder(
        written.size(), std::min(written.size(), flushersAtOnce),
        [&](std::size_t at) {
            Job& job = *written[at];
            guarded(job, [&] {
                if (const Status status = job.copy->flushPrepared(); status.failed()) {
                    failCopy(job, status);
                }
            });
        },
        [](std::size_t) {});
    bool renamed = false;
    for (std::size_t at = begin; at < end; ++at) {
        Job& job = *jobs[at];
        if (job.copy && job.failure.empty()) {
            if (const Status status = job.copy->putPrepared(); status.failed()) {
                failCopy(job, status);
                continue;
            }
            renamed = true;
        }
    }
    // A folder whose names cannot be flushed still holds the copies: they
    // are whole, and listed; only a crash could take the new names away,
    // leaving no copy, which a later run makes again.
    if (renamed) {
        static_cast<void>(platform::flushFolderOf(platform::systemName(jobs[begin]->copyName)));
    }
    for (std::size_t at = begin; at < end; ++at) {
        jobs[at]->copy.reset();
    }
}

// What only cmd, which never runs the command file on Linux, or Windows, to
// which a list may be carried, would make of a name that is listed: the
// notes, each led by the name. Empty for none.
std::string notesOn(const std::string& name)
{
    std::string notes;
    const auto note = [&](std::string_view text) {
        notes += "note: " + companion::quoted(name) + " is listed; " + std::string{text} + "\n";
    };
    if (const companion::CmdProblem cmd = companion::cmdProblem(name);
        cmd != companion::CmdProblem::none) {
        const std::string reads =
            cmd == companion::CmdProblem::special
                ? std::string{"reads one of its special characters ("} +
                      std::string{companion::cmdSpecialCharactersText} + ") as its own syntax"
                : std::string{"reads a / as a switch"};
        note("cmd (Windows', or Wine's) " + reads +
             ", so carry the command file out with toncopy, never with cmd");
    }
    if (platform::isDeviceName(name)) {
        // Only on a system where the name reaches the file: Windows leaves
        // it out.
        note("Windows takes its name for a device (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to "
             "LPT9, CONIN$, CONOUT$), whatever its extension: carried to Windows, the list's "
             "copy of it hangs on a port or empties the target (cmd), or is refused (toncopy); "
             "rename it before the list goes there");
    }
    if (platform::cmdReadsOtherCharacters(name)) {
        const platform::CodePages pages = platform::codePages();
        note("cmd reads a command file in code page " + std::to_string(pages.cmd) +
             ", where its bytes outside ASCII spell another name than in code page " +
             std::to_string(pages.programs) +
             ", in which the programs read them, so cmd's copy finds no such file: carry the "
             "command file out with toncopy, never with cmd");
    }
    return notes;
}

// The whole of what a head told, for an entry that keeps it: only a WAV's
// header can be a copy's, marked or bare, and the rest of the head is not
// kept; the digest of the head only where a copy may be told by it.
std::unique_ptr<Whole> wholeOf(const companion::SoundHead& sound, bool related)
{
    auto whole = std::make_unique<Whole>();
    if (related) {
        whole->identity = identityOf(sound);
    }
    const SoundFormat& format = sound.format;
    whole->sound.head = sound.head.substr(
        0, format.kind == SoundKind::wav && format.dataChunk
               ? static_cast<std::size_t>(std::min<std::uint64_t>(format.dataOffset, sound.head.size()))
               : 0);
    whole->sound.size = sound.size;
    whole->sound.format = format;
    whole->sound.kind = sound.kind;
    whole->sound.facts = sound.facts;
    return whole;
}

// A head read ahead of its turn, and what is kept of it; tried false: not
// read.
struct ReadAhead {
    bool tried = false;
    Status status{};
    double seconds = std::numeric_limits<double>::quiet_NaN();
    std::unique_ptr<Whole> whole;  // none: a plain sound
};

// The folder's sounds, as tonlist weighs them.
class Folder {
public:
    Folder(const ListRequest& request, Sounds& sounds) : request_(request), sounds_(sounds) {}

    int find();

private:
    void gather();
    void gatherOne(std::uint32_t at, ReadAhead& ahead);
    void claimCopies();
    [[nodiscard]] bool mayHaveCopy(std::size_t at) const;
    void decide();
    void decideOne(std::size_t at);
    [[nodiscard]] ListingFacts factsFor(std::size_t at) const;
    [[nodiscard]] std::string listingText(Listing listing, std::size_t at) const;
    [[nodiscard]] static std::string renameHint(const SoundFormat& format, const std::string& name);
    void plan(std::size_t at, bool measureFirst);
    void tell();
    void tellJob(const Job& job);
    void noteLength(std::uint32_t at, std::string_view listed, std::optional<double> seconds);
    void leaveOutOutdated(std::size_t at);
    [[nodiscard]] bool taken(std::string_view name) const;
    [[nodiscard]] std::string listedCopy(std::size_t at, bool current) const;
    [[nodiscard]] std::string convertHint(const SoundFormat& format, std::string_view name) const;
    [[nodiscard]] std::string ffmpegHint(const SoundFormat& format, std::string_view name) const;

    [[nodiscard]] const std::string& nameOf(const Entry& entry) const { return listing_[entry.at].name; }
    [[nodiscard]] static const SoundFormat& formatOf(const Entry& entry) { return entry.whole->sound.format; }
    Told& tellOn(std::uint32_t at) { return told_[at]; }
    void markRelated();

    const ListRequest& request_;
    Sounds& sounds_;
    // The folder's names in byte order, held until the list is made.
    std::vector<platform::FolderEntry> listing_;
    // Of each name: whether a copy of ours may stand beside it, or it may
    // be one, by the names alone (those read whole).
    std::vector<unsigned char> related_;
    std::vector<Entry> entries_;              // those that hold sound
    std::map<std::uint32_t, Told> told_;      // by place in the listing
    // The names a copy must not take: the listing's, by place, in the
    // order of their lower case; this run's copies', in lower case.
    std::vector<std::uint32_t> takenNames_;
    std::vector<std::string> madeNames_;
    std::vector<Job> jobs_;
    // The files that hold no sound at all (a cover, notes): one line names them.
    std::vector<std::string> noSound_;
};

bool Folder::taken(std::string_view name) const
{
    // Names that differ only in the case of a-z are one name to a run.
    const auto names = [&](std::uint32_t at) -> std::string_view { return listing_[at].name; };
    const auto listed = std::lower_bound(takenNames_.begin(), takenNames_.end(), name,
                                         [&](std::uint32_t at, std::string_view other) {
                                             return ascii::lessIgnoringCase(names(at), other);
                                         });
    return (listed != takenNames_.end() && ascii::equalIgnoringCase(names(*listed), name)) ||
           std::binary_search(madeNames_.begin(), madeNames_.end(), ascii::lower(name));
}

// A copy that tonlist made of the entry `at` and that is listed for it
// now: the first of its claimed copies that is current (any, when not
// converting), "" for none.
std::string Folder::listedCopy(std::size_t at, bool current) const
{
    if (!entries_[at].whole) {
        return {};
    }
    // Before 1.3.0 tonlist made its copies whole and plain.
    const bool plain = !request_.settings.seconds && !request_.settings.level;
    for (const std::uint32_t copy : entries_[at].whole->copies) {
        const Entry& entry = entries_[copy];
        const bool stands = !current || entry.whole->origin == sound::CopyOrigin::current ||
                            (plain && entry.whole->origin == sound::CopyOrigin::earlierRelease);
        if (stands && listable(formatOf(entry))) {
            return nameOf(entry);
        }
    }
    return {};
}

// What makes a copy of a sound that only the ffmpeg program decodes, when
// this run cannot: the program to install, or its command.
std::string Folder::ffmpegHint(const SoundFormat& format, std::string_view name) const
{
    if (!readByFfmpegAlone(format) || (sound::canConvert() && sound::ffmpegInstalled())) {
        return {};
    }
    const std::string command =
        companion::ffmpegCommand(request_.folder, name, companion::firstCopyName(name));
    const std::string force =
        "tonlist --force" + (request_.folder.empty() ? std::string{} : " " + companion::shellWord(request_.folder));
    if (!sound::canConvert()) {
        return "; make a 16-bit PCM WAV of it with the ffmpeg program (`" + command + "`) and run `" + force + "`";
    }
    return "; tonlist --convert decodes it through the ffmpeg program, which is not installed: install "
           "ffmpeg (Debian: apt install ffmpeg) and run tonlist --convert again, or make a 16-bit PCM WAV "
           "of it yourself (`" + command + "`) and run `" + force + "`";
}

std::string Folder::convertHint(const SoundFormat& format, std::string_view name) const
{
    if (readByFfmpegAlone(format) && !copyCouldPlay(format)) {
        return ffmpegHint(format, name);
    }
    if (!copyCouldPlay(format)) {
        const std::string lacks = libsndfileLacksText(format);
        return lacks.empty() ? lacks : "; " + lacks;
    }
    if (!sound::canConvert()) {
        // This build converts nothing: the tool that would.
        return "; make a 16-bit PCM WAV of it (for one, `sox " +
               companion::shellWord(companion::inFolder(request_.folder, name)) + " -b 16 " +
               companion::shellWord(companion::inFolder(request_.folder, companion::firstCopyName(name))) +
               "`, or " + std::string{companion::convertingTonlist()} + ") and run `tonlist --force" +
               (request_.folder.empty() ? std::string{} : " " + companion::shellWord(request_.folder)) + "`";
    }
    return "; tonlist --convert adds a 16-bit PCM WAV of it beside it and lists that";
}

// Reads the head of what lies at `name`, looked at before it is opened, so
// that nothing but a regular file is; false, with the reason left out,
// when there is no head to read.
template <typename LeaveOut>
bool readLookingFirst(const std::string& name, bool looksLikeSound, companion::SoundHead& sound,
                      const LeaveOut& leaveOut)
{
    platform::FileKind kind = platform::FileKind::absent;
    if (const Status status = platform::lookUpExactly(name, kind); status.failed()) {
        if (!companion::isProgramFile(name)) {
            leaveOut("cannot be looked up: " + companion::failureOn(status, name));
        }
        return false;
    }
    if (kind != platform::FileKind::regular) {
        if (looksLikeSound) {
            leaveOut(kind == platform::FileKind::refusedLink
                         ? "it " + std::string{companion::refusedLinkText()}
                         : "not a regular file");
        }
        return false;
    }
    if (const Status status = companion::readSoundHead(name, sound); status.failed()) {
        if (!companion::isProgramFile(name)) {
            const bool swapped = sound.kind != platform::FileKind::regular && status.systemCode == 0;
            leaveOut(swapped ? std::string{"it "} + std::string{companion::kindText(sound.kind)} + " by now"
                             : "cannot be read: " + companion::failureOn(status, name));
        }
        return false;
    }
    return true;
}

// The folder's entries in byte order of their names: an order of indices
// is sorted, each led by its name's first eight bytes as one number, so
// that most comparisons are of numbers (no name holds a zero byte, so a
// shorter name's key is padded with what sorts first); then each entry is
// moved once along the cycles of that order, in place, so that no second
// listing is held beside the first.
void sortByName(std::vector<platform::FolderEntry>& entries)
{
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order(entries.size());
    for (std::uint32_t at = 0; at < order.size(); ++at) {
        const std::string& name = entries[at].name;
        std::uint64_t key = 0;
        for (std::size_t byte = 0; byte < sizeof key; ++byte) {
            key = (key << 8U) | (byte < name.size() ? static_cast<unsigned char>(name[byte]) : 0U);
        }
        order[at] = {key, at};
    }
    std::sort(order.begin(), order.end(), [&](const auto& one, const auto& other) {
        return one.first != other.first ? one.first < other.first
                                        : entries[one.second].name < entries[other.second].name;
    });
    // order[place].second: the entry that goes to `place`; itself once it is there.
    for (std::uint32_t start = 0; start < order.size(); ++start) {
        if (order[start].second == start) {
            continue;
        }
        platform::FolderEntry held = std::move(entries[start]);
        std::uint32_t place = start;
        while (order[place].second != start) {
            const std::uint32_t from = order[place].second;
            entries[place] = std::move(entries[from]);
            order[place].second = place;
            place = from;
        }
        entries[place] = std::move(held);
        order[place].second = place;
    }
}

// Whether a sound's head is kept whole: where a copy of ours may be told by
// it (`related`), where it is not listed as it is, and when converting.
bool keptWhole(bool converting, bool related, const SoundFormat& format, const std::string& name)
{
    return converting || related || !listable(format) ||
           companion::nameProblem(name) != companion::NameProblem::none;
}

// Reads the head of a plain file as listed, from one open, on a worker:
// what gatherOne would read first. Its time and owner, and the digest of
// its head, only where a copy may be told by them (`related`). Anything
// else, or a lack of memory, is left to gatherOne.
void readAhead(const platform::FolderEntry& found, bool related, bool converting, companion::SoundHead& sound,
               ReadAhead& ahead)
{
    if (!found.plainFile || found.trouble != platform::NameTrouble::none ||
        platform::isLeftover(found.name)) {
        return;
    }
    try {
        platform::File opened;
        std::uint64_t size = 0;
        platform::FileIdentity identity;
        ahead.status = platform::openListedPlainFile(found.name, opened, size, identity);
        if (!opened.isOpen() && !ahead.status.failed()) {
            return;
        }
        sound.facts = platform::FileFacts{};
        if (!ahead.status.failed() && related) {
            ahead.status = platform::factsOf(opened, sound.facts);
        }
        if (!ahead.status.failed()) {
            ahead.status = companion::readSoundHead(opened, size, sound);
        }
        if (!ahead.status.failed()) {
            ahead.seconds = soundSeconds(sound.format).value_or(std::numeric_limits<double>::quiet_NaN());
            if (keptWhole(converting, related, sound.format, found.name)) {
                ahead.whole = wholeOf(sound, related);
            }
        }
        ahead.tried = true;
    } catch (const std::bad_alloc&) {
        ahead = ReadAhead{};
    }
}

// Reads what every file holds; the reasons for those that hold no sound,
// or whose name says sound and that cannot be read.
void Folder::gather()
{
    // Heads are read on the workers a batch at a time, and weighed here in
    // the folder's order: what is said is the same for any number of them.
    // A batch's heads are held from its read to its weighing alone, and
    // the workers read no more than a few batches ahead of the weighing,
    // so that memory follows the workers, not the folder.
    constexpr std::size_t perJob = 64;
    constexpr std::size_t aheadPerWorker = 16;
    const std::size_t count = listing_.size();
    const std::size_t jobs = (count + perJob - 1) / perJob;
    const std::size_t threads = workers::countFor(jobs);
    const std::size_t window = std::max<std::size_t>(threads, 1) * aheadPerWorker;
    entries_.reserve(count);
    std::vector<std::vector<ReadAhead>> ahead(jobs);
    // A worker waits before a batch more than `window` ahead of the last
    // one weighed. Those before it were taken first and wait on none
    // after them, so the weighing always comes to it.
    std::mutex lock;
    std::condition_variable weighedOne;
    std::size_t weighed = 0;
    const auto batch = [&](std::size_t job) {
        return std::pair{job * perJob, std::min(count, (job + 1) * perJob)};
    };
    workers::runInOrder(
        jobs, threads,
        [&](std::size_t job) {
            {
                std::unique_lock<std::mutex> hold{lock};
                weighedOne.wait(hold, [&] { return job < weighed + window; });
            }
            auto [at, end] = batch(job);
            try {
                ahead[job].resize(end - at);
            } catch (const std::bad_alloc&) {
                return;  // read by gatherOne in its turn
            }
            companion::SoundHead sound;  // one buffer for the batch's heads
            for (std::size_t read = 0; at < end; ++at, ++read) {
                readAhead(listing_[at], related_[at] != 0, request_.convert, sound, ahead[job][read]);
            }
        },
        [&](std::size_t job) {
            auto [at, end] = batch(job);
            for (std::size_t read = 0; at < end; ++at, ++read) {
                ReadAhead none;
                gatherOne(static_cast<std::uint32_t>(at), read < ahead[job].size() ? ahead[job][read] : none);
            }
            std::vector<ReadAhead>{}.swap(ahead[job]);
            {
                const std::lock_guard<std::mutex> hold{lock};
                weighed = job + 1;
            }
            weighedOne.notify_all();
        });
}

// Weighs one file of the folder: what is told of it, and its entry when it
// is sound.
void Folder::gatherOne(std::uint32_t at, ReadAhead& ahead)
{
    const std::string& name = listing_[at].name;
    const auto leaveOut = [&](std::string_view reason) {
        tellOn(at).leftOut += "left out " + companion::quoted(name) + ": " + std::string{reason} + "\n";
    };
    // Whatever these hold, no list may name them, and what they are is
    // told from the name alone: nothing is opened.
    if (listing_[at].trouble != platform::NameTrouble::none) {
        if (!companion::isProgramFile(name)) {
            leaveOut(companion::nameTroubleText(listing_[at].trouble));
        }
        return;
    }
    if (platform::isLeftover(name)) {
        leaveOut("a new file that tonvale, tonvix, toncopy or tonlist makes beside the file "
                 "it replaces (or Windows' ReplaceFile made), left by a program that was "
                 "killed, or one being written now; remove it when no program runs here");
        return;
    }
    // A name that looks like a sound is told about whatever it holds;
    // any other file only when it is sound, or when what it holds
    // cannot be told.
    const bool looksLikeSound = companion::isSoundName(name) && !companion::isProgramFile(name);
    // A plain file as listed was read ahead from one open; whatever else is
    // there is looked at before it is opened. A plain sound is listed as it
    // is unless a copy of it is: its length is all that is kept of its head.
    ReadAhead read;
    if (ahead.tried) {
        if (ahead.status.failed()) {
            if (!companion::isProgramFile(name)) {
                leaveOut("cannot be read: " + companion::failureOn(ahead.status, name));
            }
            return;
        }
        read = std::move(ahead);
    } else {
        companion::SoundHead sound;
        if (!readLookingFirst(name, looksLikeSound, sound, leaveOut)) {
            return;
        }
        read.seconds = soundSeconds(sound.format).value_or(std::numeric_limits<double>::quiet_NaN());
        if (keptWhole(request_.convert, related_[at] != 0, sound.format, name)) {
            read.whole = wholeOf(sound, related_[at] != 0);
        }
    }
    // Kept in part only when listed as it is, so sound.
    if (read.whole && read.whole->sound.format.kind == SoundKind::notSound) {
        if (looksLikeSound) {
            leaveOut("not sound data (the name says sound, the content does not)");
        } else if (!companion::isProgramFile(name)) {
            noSound_.push_back(name);
        }
        return;
    }
    if (companion::isProgramFile(name)) {
        leaveOut("a list file or command file of tonvale's or tonvix's, whatever it holds: the "
                 "programs read and write it, and a copy over the target would take it away");
        return;
    }
    if (platform::sameName(name, request_.profile->targetSoundName)) {
        leaveOut("the target itself, which the copy replaces");
        return;
    }
    Entry entry;
    entry.at = at;
    entry.seconds = read.seconds;
    entry.whole = std::move(read.whole);
    entries_.push_back(std::move(entry));
}

// Most sounds have no copy, and a dozen names made for each is most of the
// time of a large folder: a copy's name begins with the source's usable
// stem unless that had to be cut, and the names are in byte order.
bool Folder::mayHaveCopy(std::size_t at) const
{
    const std::string& source = listing_[at].name;
    const std::string stem = companion::usableName(source, {}, {});
    if (stem.size() + longestCopySuffix + copyExtensionLength > companion::longestUsableName) {
        return true;
    }
    if (source.starts_with(stem)) {
        // The names that start with it are together, this one among them.
        return (at > 0 && listing_[at - 1].name.starts_with(stem)) ||
               (at + 1 < listing_.size() && listing_[at + 1].name.starts_with(stem));
    }
    for (auto other = std::lower_bound(listing_.begin(), listing_.end(), stem,
                                       [](const platform::FolderEntry& entry, const std::string& name) {
                                           return entry.name < name;
                                       });
         other != listing_.end() && other->name.starts_with(stem); ++other) {
        if (other->name != source) {
            return true;
        }
    }
    return false;
}

// Which names may have a copy of ours beside them, and which may be one,
// told by the names alone before anything is read: only these are read
// and kept whole.
constexpr unsigned char mayHaveCopies = 1;
constexpr unsigned char mayBeCopy = 2;

void Folder::markRelated()
{
    related_.assign(listing_.size(), 0);
    for (std::size_t at = 0; at < listing_.size(); ++at) {
        if (listing_[at].trouble != platform::NameTrouble::none || !mayHaveCopy(at)) {
            continue;
        }
        related_[at] |= mayHaveCopies;
        for (const std::string& copyName : copyNames(listing_[at].name)) {
            const auto found = std::lower_bound(listing_.begin(), listing_.end(), copyName,
                                                [](const platform::FolderEntry& entry, const std::string& name) {
                                                    return entry.name < name;
                                                });
            if (found != listing_.end() && found->name == copyName) {
                related_[static_cast<std::size_t>(found - listing_.begin())] |= mayBeCopy;
            }
        }
    }
}

// Anybody can write a mark: a file is taken for a copy that tonlist made
// only when it belongs to the user who runs it, or to its source's owner
// (a copy made by root is given its source's owner and group). Another
// user's file in a folder others may write is theirs whatever it says,
// and is never written over: the copy takes the next name.
bool mayBeOurs(const Whole& copy, const Whole& source)
{
    const platform::FileFacts& made = copy.sound.facts;
    if (!made.ownerKnown) {
        return true;  // files have no owner of that kind here
    }
    const platform::FileFacts self = platform::processOwner();
    return (self.ownerKnown && made.owner == self.owner) ||
           (source.sound.facts.ownerKnown && made.owner == source.sound.facts.owner);
}

// Finds tonlist's own copies of each sound: at the names a copy of it may
// have, marked as made of it (or, from tonlist before 1.3.0, named and laid
// out as it made them). Their source decides for them.
void Folder::claimCopies()
{
    for (std::size_t at = 0; at < entries_.size(); ++at) {
        Entry& source = entries_[at];
        if (source.claimed || (related_[source.at] & mayHaveCopies) == 0) {
            continue;
        }
        const std::string& sourceName = nameOf(source);
        for (const std::string& copyName : copyNames(sourceName)) {
            // Entries are in byte order: the one of this name, if any.
            const auto found = std::lower_bound(entries_.begin(), entries_.end(), copyName,
                                                [&](const Entry& entry, const std::string& name) {
                                                    return nameOf(entry) < name;
                                                });
            if (found == entries_.end() || nameOf(*found) != copyName) {
                continue;
            }
            const auto other = static_cast<std::uint32_t>(found - entries_.begin());
            Entry& copy = *found;
            if (other == at || copy.claimed) {
                continue;
            }
            // Read whole: its name is one of a copy's.
            Whole& made = *copy.whole;
            const sound::CopyOrigin origin =
                sound::copyOrigin(copyName, made.sound.head, made.sound.format, program, sourceName,
                                  source.whole->identity, request_.settings);
            if (origin != sound::CopyOrigin::foreign && !mayBeOurs(made, *source.whole)) {
                tellOn(copy.at).notes +=
                    "note: " + companion::quoted(copyName) + " carries the mark of a copy that tonlist made of " +
                    companion::quoted(sourceName) + ", but belongs to another user: it is theirs, and never "
                    "written over\n";
            } else if (origin != sound::CopyOrigin::foreign) {
                copy.claimed = true;
                made.source = static_cast<std::uint32_t>(at);
                made.origin = origin;
                if (const std::optional<sound::ConversionMark> mark =
                        sound::readConversionMark(made.sound.head, made.sound.format, program)) {
                    made.madeWith = mark->settings;
                }
                source.whole->copies.push_back(other);
            }
        }
    }
}

// Plans a copy of the entry `at`: over its outdated copy, or under the
// first free name. Tells why when there is none.
void Folder::plan(std::size_t at, bool measureFirst)
{
    const Entry& source = entries_[at];
    const std::string& sourceName = nameOf(source);
    Job job;
    job.entry = at;
    job.measureFirst = measureFirst;
    // Its own copy from before, made of another version or with other
    // settings, is made anew in its place; one made before 1.3.0 is kept.
    for (const std::uint32_t other : source.whole->copies) {
        const Entry& copy = entries_[other];
        if (copy.whole->origin == sound::CopyOrigin::outdated) {
            job.copyName = nameOf(copy);
            job.copyEntry = other;
            job.how = Replacing::neverInPlace;
            job.remade = true;
            const std::optional<sound::ConversionMark> mark =
                sound::readConversionMark(copy.whole->sound.head, formatOf(copy), program);
            job.remadeWhy = mark && mark->identity == source.whole->identity
                                ? "the copy there was made with " + optionsOf(mark->settings)
                                : "the copy there was made of another version of it";
            break;
        }
    }
    const std::vector<std::string> tried = copyNames(sourceName);
    if (job.copyName.empty()) {
        const auto free = std::find_if(tried.begin(), tried.end(), [&](const std::string& name) { return !taken(name); });
        if (free != tried.end()) {
            job.copyName = *free;
        }
    }
    if (job.copyName.empty()) {
        tellOn(source.at).leftOut += "left out " + companion::quoted(sourceName) +
                           ": no free name beside it for its copy (" + companion::quoted(tried.front()) +
                           " to " + companion::quoted(tried.back()) + " are other files)\n";
        return;
    }
    std::string lowered = ascii::lower(job.copyName);
    madeNames_.insert(std::lower_bound(madeNames_.begin(), madeNames_.end(), lowered), std::move(lowered));
    jobs_.push_back(std::move(job));
}

// What the rule reads of the entry `at`, each fact found only where the
// rule can come to it.
ListingFacts Folder::factsFor(std::size_t at) const
{
    const Entry& entry = entries_[at];
    ListingFacts facts;
    facts.converting = request_.convert;
    facts.plainSettings = !request_.settings.seconds && !request_.settings.level;
    facts.level = request_.settings.level;
    if (entry.claimed) {
        facts.claimed = true;
        facts.origin = entry.whole->origin;
        facts.listable = listable(formatOf(entry));
        // Without --convert every copy of ours stands, whatever it was made
        // with; with it, those made with these settings.
        facts.firstCopy = listedCopy(entry.whole->source, request_.convert) == nameOf(entry);
        return facts;
    }
    facts.copyListed = !listedCopy(at, request_.convert).empty();
    if (!entry.whole) {
        return facts;  // read in part: a plain sound under a usable name
    }
    const SoundFormat& format = formatOf(entry);
    facts.listable = listable(format);
    facts.nameUsable = companion::nameProblem(nameOf(entry)) == companion::NameProblem::none;
    if (!request_.convert || facts.copyListed) {
        return facts;
    }
    facts.copyCouldPlay = !facts.listable && copyCouldPlay(format);
    facts.longerThanAsked =
        request_.settings.seconds &&
        (!entry.length() || *entry.length() > *request_.settings.seconds + 0.5 / std::max<std::uint32_t>(format.rate, 1));
    // A copy of ours that carries these settings needs no other.
    const std::optional<sound::ConversionMark> mark = sound::readConversionMark(entry.whole->sound.head, format, program);
    facts.madeSo = mark && sound::settingsText(mark->settings) == sound::settingsText(request_.settings);
    return facts;
}

// Why the entry `at` is left out, in words; "" where it is not.
std::string Folder::listingText(Listing listing, std::size_t at) const
{
    const Entry& entry = entries_[at];
    const std::string& name = nameOf(entry);
    const auto of = [&] { return companion::quoted(nameOf(entries_[entry.whole->source])); };
    switch (listing) {
    case Listing::listed:
    case Listing::bySource:
    case Listing::copied:
    case Listing::measuredFirst:
        return {};
    case Listing::anotherCopy:
        return "another copy that tonlist made of " + of();
    case Listing::copyNoLongerPlays:
        return "a copy that tonlist made of " + of() + ", which no longer plays: " + unlistableWhy(formatOf(entry));
    case Listing::earlierCopyKept:
        return "a copy that an earlier tonlist made of " + of() + ", with " + optionsOf(sound::Settings{}) +
               "; it is kept as it is, and " + of() + " gets a copy with " + optionsOf(request_.settings);
    case Listing::copyListedInstead:
        return "its 16-bit PCM WAV " + companion::quoted(listedCopy(at, request_.convert)) + " is listed instead";
    case Listing::notListedAsItIs:
        return unlistableWhy(formatOf(entry)) + convertHint(formatOf(entry), name);
    case Listing::noCopyWouldPlay:
        return unlistableWhy(formatOf(entry)) +
               (libsndfileReads(formatOf(entry)) ? "; no copy of it would play either: this tonlist neither mixes "
                                                   "channels down nor resamples"
                                                 : convertHint(formatOf(entry), name));
    case Listing::nameUnusable:
        return std::string{companion::nameProblemText(companion::nameProblem(name))} +
               renameHint(formatOf(entry), name);
    }
    return {};
}

// What makes a sound whose name cannot stand in the list listed.
std::string Folder::renameHint(const SoundFormat& format, const std::string& name)
{
    if (copyCouldPlay(format) && sound::canConvert()) {
        return "; tonlist --convert lists a copy of it named " + companion::quoted(companion::usableName(name));
    }
    // Renamed, it keeps what it holds: the extension stays.
    const std::size_t dot = name.find_last_of('.');
    const std::string_view extension =
        dot == std::string::npos || dot == 0 ? std::string_view{} : std::string_view{name}.substr(dot);
    return "; rename it (to " + companion::quoted(companion::usableName(name, {}, extension)) +
           ", for one) and run tonlist --force";
}

void Folder::decideOne(std::size_t at)
{
    const Listing listing = decideListing(factsFor(at));
    switch (listing) {
    case Listing::listed:
        entries_[at].listed = true;
        return;
    case Listing::bySource:
        return;  // made anew by its source, or told with it (decide)
    case Listing::copied:
    case Listing::measuredFirst:
        plan(at, listing == Listing::measuredFirst);
        return;
    default:
        tellOn(entries_[at].at).leftOut +=
            "left out " + companion::quoted(nameOf(entries_[at])) + ": " + listingText(listing, at) + "\n";
        return;
    }
}

// The reason an outdated copy of ours that is not made anew is not listed.
void Folder::leaveOutOutdated(std::size_t at)
{
    const Entry& copy = entries_[at];
    const std::string of = companion::quoted(nameOf(entries_[copy.whole->source]));
    tellOn(copy.at).leftOut += "left out " + companion::quoted(nameOf(copy)) +
                                         ": a copy that tonlist made of " + of + " before, with " +
                                         optionsOf(copy.whole->madeWith) + " or of another version of it; it is kept "
                                         "as it is, and not made anew\n";
}

void Folder::decide()
{
    for (std::size_t at = 0; at < entries_.size(); ++at) {
        decideOne(at);
    }
    for (std::size_t at = 0; at < entries_.size(); ++at) {
        const Entry& entry = entries_[at];
        if (entry.claimed && entry.whole->origin == sound::CopyOrigin::outdated && request_.convert &&
            std::none_of(jobs_.begin(), jobs_.end(), [&](const Job& job) { return job.copyEntry == at; })) {
            leaveOutOutdated(at);
        }
    }
}

void Folder::noteLength(std::uint32_t at, std::string_view listed, std::optional<double> seconds)
{
    if (!seconds || *seconds <= companion::longestLoginSound || request_.settings.seconds) {
        return;
    }
    SoundFormat format;
    format.rate = 1000;
    format.frames = static_cast<std::uint64_t>(std::llround(*seconds * 1000));
    tellOn(at).notes += "note: " + companion::quoted(listed) + " is listed, and plays for " +
                           companion::lengthText(format) +
                           " at every login: tonlist --convert --seconds N lists a copy of its first N "
                           "seconds, faded out\n";
}

void Folder::tellJob(const Job& job)
{
    Entry& source = entries_[job.entry];
    Told& told = tellOn(source.at);
    const std::string name = companion::quoted(nameOf(source));
    if (job.kept) {
        source.listed = true;
        noteLength(source.at, nameOf(source), source.length());
        if (job.copyEntry) {
            leaveOutOutdated(*job.copyEntry);
        }
        return;
    }
    if (!job.failure.empty()) {
        told.leftOut += "left out " + name + ": " + job.failure + "\n";
        if (job.copyEntry) {
            leaveOutOutdated(*job.copyEntry);
        }
        return;
    }
    const sound::ConversionResult& result = job.result;
    std::string made = "converted " + name + " to " + companion::quoted(job.copyName) + " (16-bit PCM WAV, " +
                       std::to_string(result.channels) + (result.channels == 1 ? " channel, " : " channels, ") +
                       std::to_string(result.rate) + " Hz";
    if (result.shortened && request_.settings.seconds) {
        made += "; its first " + secondsText(*request_.settings.seconds) + " s, faded out";
    }
    if (result.before) {
        made += "; " + signedNumber(result.gain) + " dB: ";
        switch (sound::unread(*result.before)) {
        case sound::Unread::none:
            made += number(job.loudness.value_or(sound::targetLoudness), 1) + " LUFS";
            break;
        case sound::Unread::silent: made += "silent, nothing to bring up"; break;
        case sound::Unread::tooShort: made += "too short to measure its loudness"; break;
        case sound::Unread::tooQuiet:
            made += "too quiet to measure its loudness (every part under " +
                    number(sound::quietestReading, 0) + " LUFS), so under " +
                    number(sound::targetLoudness, 0) + " LUFS still";
            break;
        }
        if (job.truePeak) {
            made += ", true peak " + number(*job.truePeak, 1) + " dBTP";
        }
    }
    made += ")";
    if (job.remade) {
        made += ", made anew: " + job.remadeWhy;
    }
    if (const std::string why = unlistableWhy(formatOf(source)); !why.empty()) {
        made += "; the original is not taken as it is: " + why;
    } else if (const companion::NameProblem problem = companion::nameProblem(nameOf(source));
               problem != companion::NameProblem::none) {
        made += "; the original's name is not taken as it is: " + companion::nameProblemText(problem);
    }
    told.converted += made + "\n";
    if (job.narrowed) {
        told.notes += "note: only the user who ran tonlist may read " + companion::quoted(job.copyName) +
                         ": it could not be given the owner, group or access list of " + name +
                         ", and nobody who may not read " + name + " may read its copy\n";
    }
    told.listedAs = job.copyName;
    noteLength(source.at, job.copyName,
               result.rate > 0 ? std::optional<double>{static_cast<double>(result.frames) / result.rate}
                               : std::nullopt);
}

void Folder::tell()
{
    for (const Entry& entry : entries_) {
        if (entry.listed) {
            noteLength(entry.at, nameOf(entry), entry.length());
        }
    }
    for (const Job& job : jobs_) {
        tellJob(job);
    }
    std::vector<Job>{}.swap(jobs_);
    // Which names are listed under their own name, and then the entries
    // let go, before the list is gathered: its names are taken from the
    // listing, not copied.
    std::vector<bool> listedItself(listing_.size());
    std::size_t listed = 0;
    for (const Entry& entry : entries_) {
        listedItself[entry.at] = entry.listed;
        listed += entry.listed ? 1 : 0;
    }
    std::vector<Entry>{}.swap(entries_);
    sounds_.usable.reserve(listed + told_.size());
    auto told = told_.begin();
    for (std::uint32_t at = 0; at < listing_.size(); ++at) {
        std::string name;
        if (told != told_.end() && told->first == at) {
            sounds_.converted += told->second.converted;
            sounds_.leftOut += told->second.leftOut;
            sounds_.notes += told->second.notes;
            name = std::move(told->second.listedAs);
            told = told_.erase(told);
        }
        if (listedItself[at]) {
            name = std::move(listing_[at].name);
        }
        if (!name.empty()) {
            sounds_.notes += notesOn(name);
            sounds_.usable.push_back(std::move(name));
        }
    }
    if (!noSound_.empty()) {
        // Nothing of the folder goes unnamed, though none of them is sound.
        std::string names;
        for (const std::string& name : noSound_) {
            names += (names.empty() ? "" : ", ") + companion::quoted(name);
        }
        sounds_.leftOut += "left out " + names + ": " + (noSound_.size() == 1 ? "it holds" : "they hold") +
                           " no sound that tonlist or ffmpeg knows\n";
    }
    std::vector<platform::FolderEntry>{}.swap(listing_);
    // Gathered in the order of the folder's sorted names: as a rule already
    // in order.
    if (!std::is_sorted(sounds_.usable.begin(), sounds_.usable.end())) {
        std::sort(sounds_.usable.begin(), sounds_.usable.end());
    }
}

int Folder::find()
{
    if (const Status status = platform::listFolderEntries(listing_); status.failed()) {
        const std::string folderName = request_.folder.empty() ? "." : std::string{request_.folder};
        companion::printError(std::string{program} + ": " + folderName + ": cannot list the folder: " +
                              companion::failureOn(status, folderName) + ". Nothing is written.\n");
        return companion::failed;
    }
    sortByName(listing_);
    // The names a copy must not take: every name a program can spell.
    for (std::uint32_t at = 0; at < listing_.size(); ++at) {
        const platform::NameTrouble trouble = listing_[at].trouble;
        if (trouble == platform::NameTrouble::none || trouble == platform::NameTrouble::device) {
            takenNames_.push_back(at);
        }
    }
    const auto lower = [&](std::uint32_t one, std::uint32_t other) {
        return ascii::lessIgnoringCase(listing_[one].name, listing_[other].name);
    };
    // Names in lower case already are in order as they are.
    if (!std::is_sorted(takenNames_.begin(), takenNames_.end(), lower)) {
        std::sort(takenNames_.begin(), takenNames_.end(), lower);
    }
    takenNames_.erase(std::unique(takenNames_.begin(), takenNames_.end(),
                                  [&](std::uint32_t one, std::uint32_t other) {
                                      return ascii::equalIgnoringCase(listing_[one].name, listing_[other].name);
                                  }),
                      takenNames_.end());
    markRelated();
    gather();
    claimCopies();
    decide();
    // First what --level may keep as it is, then every copy: each on the
    // pool, each result in the order of the folder.
    std::vector<Job*> measured;
    for (Job& job : jobs_) {
        if (job.measureFirst) {
            measured.push_back(&job);
        }
    }
    const auto named = [&](const Job& job) -> const std::string& { return nameOf(entries_[job.entry]); };
    runJobs(measured, named, "measuring", [&](Job& job) { measureOne(named(job), request_.settings, job); });
    std::vector<Job*> copies;
    for (Job& job : jobs_) {
        if (!job.kept && job.failure.empty()) {
            copies.push_back(&job);
        }
    }
    runJobs(
        copies, named, "converting", [&](Job& job) { convertOne(named(job), request_.settings, job); },
        copiesFlushedTogether, [&](std::size_t begin, std::size_t end) { commitCopies(copies, begin, end); });
    tell();
    return companion::succeeded;
}

}  // namespace

Listing decideListing(const ListingFacts& facts)
{
    if (facts.claimed) {
        if (!facts.converting) {
            return facts.firstCopy ? Listing::listed : Listing::anotherCopy;
        }
        switch (facts.origin) {
        case sound::CopyOrigin::current:
            if (!facts.listable) {
                return Listing::copyNoLongerPlays;
            }
            return facts.firstCopy ? Listing::listed : Listing::anotherCopy;
        case sound::CopyOrigin::earlierRelease:
            // Before 1.3.0 tonlist made its copies whole and plain.
            if (!facts.plainSettings) {
                return Listing::earlierCopyKept;
            }
            return facts.firstCopy ? Listing::listed : Listing::anotherCopy;
        case sound::CopyOrigin::outdated:
        case sound::CopyOrigin::foreign:
            break;
        }
        return Listing::bySource;
    }
    if (facts.copyListed) {
        return Listing::copyListedInstead;
    }
    if (!facts.listable) {
        if (!facts.converting) {
            return Listing::notListedAsItIs;
        }
        return facts.copyCouldPlay ? Listing::copied : Listing::noCopyWouldPlay;
    }
    if (!facts.nameUsable) {
        return facts.converting ? Listing::copied : Listing::nameUnusable;
    }
    if (facts.converting && !facts.madeSo) {
        if (facts.longerThanAsked) {
            return Listing::copied;
        }
        if (facts.level) {
            return Listing::measuredFirst;
        }
    }
    return Listing::listed;
}

int findSounds(const ListRequest& request, Sounds& sounds)
{
#if defined(__GLIBC__)
    // glibc raises the size from which it maps a block of its own each
    // time such a block is freed, and the listing's growth frees several:
    // the folder's later blocks would then come from the heap, and what
    // they leave when freed is kept, not given back. A fixed size keeps
    // the peak to what is held at any one time.
    static_cast<void>(mallopt(M_MMAP_THRESHOLD, 128 * 1024));
#endif
    Folder folder{request, sounds};
    return folder.find();
}

}  // namespace tonlist
