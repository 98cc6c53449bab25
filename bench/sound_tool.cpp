// The sound modules from the command line, for the benchmark and for
// trying them by hand (it is no program of the package):
//   sound_tool convert [--seconds N] [--level] SOURCE COPY
//   sound_tool convert-each [--seconds N] [--level] [--workers N] SOURCE...
//        (each SOURCE to SOURCE.wav, on a pool of workers)
//   sound_tool play FILE
//   sound_tool format FILE...
// Exit status 0 when everything did, 1 otherwise.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sound/conversion.h"
#include "sound/conversion_mark.h"
#include "sound/player.h"
#include "platform/companion_platform.h"
#include "sound/sound_format.h"
#include "sound/worker_pool.h"

namespace {

// A failed system call takes precedence and is told with its direction and the system's own words;
// `why` serves only when no call failed.
std::string words(const sound::Problem& problem)
{
    if (problem.system.failed()) {
        return std::string{problem.writing ? "writing: " : "reading: "} +
               platform::systemErrorText(problem.system.systemCode);
    }
    return problem.why;
}

// Opens a new file for the copy: the benchmark's folders are its own.
bool create(const std::string& name, platform::File& file)
{
    // The mode "wb" makes the file or empties one already there. The handle is closed at once,
    // because the conversion writes through a platform::File, which the last line opens on the
    // name that now exists.
    if (std::FILE* made = std::fopen(name.c_str(), "wb")) {
        static_cast<void>(std::fclose(made));
    } else {
        return false;
    }
    return !platform::openExistingForWriting(platform::systemName(name), file).failed();
}

// Returns an empty string on success and otherwise one line that begins with the file concerned;
// both callers test for emptiness instead of a status.
std::string convertOne(const std::string& source, const std::string& copy, const sound::Settings& settings)
{
    // The source is opened before the copy is made, so a source that cannot be opened leaves no
    // empty copy behind and empties no old one.
    platform::File input;
    if (const Status status = platform::openForReading(source, input); status.failed()) {
        return source + ": " + platform::systemErrorText(status.systemCode);
    }
    platform::File output;
    if (!create(copy, output)) {
        return copy + ": cannot be made";
    }
    sound::ConversionMark mark;
    mark.program = "sound_tool 0";
    mark.source = source;
    mark.settings = settings;
    sound::ConversionResult result;
    if (const sound::Problem problem = sound::convert(input, output, settings, mark, result);
        problem.failed()) {
        // The source names the job even when writing failed; words() tells which side it was.
        return source + ": " + words(problem);
    }
    return {};
}

// One set of options serves every command, and `names` takes whatever is not read as an option, in
// the order given.
struct Options {
    sound::Settings settings;
    std::size_t workers = 0;
    std::vector<std::string> names;
};

// Reads from index `from` on, so the command itself is not taken for a name. An option that needs
// a value counts as one only when an argument follows: `convert a b --seconds` yields three names,
// which main answers with the usage text.
Options readOptions(int argc, char** argv, int from)
{
    Options options;
    options.workers = workers::countFor(1U << 20U);
    for (int i = from; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--seconds" && i + 1 < argc) {
            // The index moves on here so that the loop does not also take the value for a name.
            options.settings.seconds = std::strtod(argv[++i], nullptr);
        } else if (argument == "--level") {
            options.settings.level = true;
        } else if (argument == "--workers" && i + 1 < argc) {
            options.workers = std::strtoul(argv[++i], nullptr, 10);
        } else {
            options.names.push_back(argument);
        }
    }
    return options;
}

int convertEach(const Options& options)
{
    // One slot for each job, sized before the work starts: a job writes only its own slot, and no
    // element moves while others are being written.
    std::vector<std::string> outcomes(options.names.size());
    int status = 0;
    // No more workers than jobs are asked for: three names with `--workers 8` give three.
    workers::runInOrder(
        options.names.size(), std::min(options.workers, options.names.size()),
        [&](std::size_t job) {
            outcomes[job] = convertOne(options.names[job], options.names[job] + ".wav", options.settings);
        },
        [&](std::size_t job) {
            // An empty outcome is a success. The status is only ever raised to 1, so a later
            // success does not hide an earlier failure.
            if (!outcomes[job].empty()) {
                static_cast<void>(std::fprintf(stderr, "%s\n", outcomes[job].c_str()));
                status = 1;
            }
        });
    return status;
}

// The format and length of a file as its head (and, for Ogg, its tail)
// tell them.
SoundFormat formatOf(const std::string& name)
{
    platform::File file;
    // A file that cannot be opened gives a default format instead of an error, so that showFormats
    // goes on to the next name.
    if (platform::openForReading(name, file).failed()) {
        return {};
    }
    std::string head(soundHeadSize, '\0');
    std::size_t got = 0;
    std::uint64_t size = 0;
    static_cast<void>(platform::readBlock(file, reinterpret_cast<unsigned char*>(head.data()), head.size(), got));
    static_cast<void>(platform::sizeOf(file, size));
    // Cut to the bytes read, or the zero filling of a short file would be judged as its content.
    head.resize(got);
    SoundFormat format = readSoundFormat(head, size);
    // The end is looked at only when the head told no frame count. A file longer than the tail
    // size needs a second read at its end; for a shorter one the head already in memory is
    // searched instead.
    if (size > soundTailSize && !format.frames) {
        std::string tail(soundTailSize, '\0');
        if (!platform::setFilePosition(file, size - soundTailSize).failed() &&
            !platform::readBlock(file, reinterpret_cast<unsigned char*>(tail.data()), tail.size(), got).failed()) {
            tail.resize(got);
            readSoundEnd(tail, format);
        }
    } else if (!format.frames) {
        readSoundEnd(head, format);
    }
    return format;
}

// A length that cannot be told stays an empty optional, and sound::play is handed it like that.
std::optional<double> lengthOf(const std::string& name)
{
    return soundSeconds(formatOf(name));
}

int showFormats(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        const SoundFormat format = formatOf(name);
        const std::optional<double> seconds = soundSeconds(format);
        std::printf("%s: %s", name.c_str(), soundFormatText(format).c_str());
        if (seconds) {
            std::printf(", %.3f s", *seconds);
        }
        // The one format is put to both players in turn, so a line reads like `a.wav: FORMAT,
        // 1.500 s; event sounds: plays; PlaySound: plays`, with the reason in place of "plays"
        // where there is a problem.
        for (const Player player : {Player::eventSounds, Player::playSound}) {
            const PlayProblem problem = playProblem(format, player);
            std::printf("; %s: %s", player == Player::eventSounds ? "event sounds" : "PlaySound",
                        problem == PlayProblem::none ? "plays" : playProblemText(format, problem, player).c_str());
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Without a command the string is empty and matches none of the tests below, which leads to
    // the usage text, as a wrong number of names does for convert and play.
    const std::string command = argc > 1 ? argv[1] : "";
    const Options options = readOptions(argc, argv, 2);
    if (command == "convert" && options.names.size() == 2) {
        const std::string outcome = convertOne(options.names[0], options.names[1], options.settings);
        if (!outcome.empty()) {
            static_cast<void>(std::fprintf(stderr, "%s\n", outcome.c_str()));
            return 1;
        }
        return 0;
    }
    if (command == "convert-each") {
        return convertEach(options);
    }
    if (command == "play" && options.names.size() == 1) {
        const sound::Problem problem = sound::play(options.names[0], lengthOf(options.names[0]));
        if (problem.failed()) {
            static_cast<void>(std::fprintf(stderr, "%s\n", words(problem).c_str()));
            return 1;
        }
        return 0;
    }
    if (command == "format") {
        return showFormats(options.names);
    }
    static_cast<void>(std::fprintf(stderr, "usage: sound_tool convert|convert-each|play|format ...\n"));
    return 2;
}
