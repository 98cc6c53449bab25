// The folder's own sounds beside its list: those no entry names, those no
// list can name, and the folder with no list at all.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii.h"
#include "companions/companion.h"
#include "errors.h"
#include "platform/companion_platform.h"
#include "sound/sound_format.h"
#include "companions/sound_head.h"
#include "companions/toncheck.h"
#include "variants/variant_profile.h"

namespace toncheck {

// Splits the folder's entries into two lists that never share a file: names with a trouble go to
// unreachable_, the others to sounds_ with `listed` false. When the folder cannot be read, both
// stay empty, so mark and the queries below find nothing and no warning comes of it.
FolderSounds::FolderSounds(const VariantProfile& profile)
{
    std::vector<platform::FolderEntry> entries;
    if (platform::listFolderEntries(entries).failed()) {
        return;
    }
    for (platform::FolderEntry& entry : entries) {
        std::string& name = entry.name;
        // The sound that a run replaces is left out here, or it would be reported as missing from
        // the list. It is compared with sameName rather than ==, so the platform's own idea of
        // equal names decides.
        if (companion::isProgramFile(name) ||
            platform::sameName(name, profile.targetSoundName)) {
            continue;
        }
        if (entry.trouble != platform::NameTrouble::none) {
            // No list can name it, whatever it holds (a device's name
            // need not end as a sound's): told once, as tonlist tells
            // it, never opened.
            unreachable_.push_back({std::move(name), entry.trouble});
            // The name has just been moved out of `entry`, so nothing further down may read it for
            // this entry.
            continue;
        }
        // Music that only ffmpeg decodes has names of every kind: the
        // rest are kept too, for it.
        const bool soundName = companion::isSoundName(name);
        // Both the lower-case form and soundName must be worked out before the next statement
        // moves `name` away. For "Song.WAV" the form is "song.wav", while the name is kept as
        // spelled for opening and display.
        std::string form = ascii::lower(name);
        sounds_.push_back({std::move(form), std::move(name), false, soundName});
    }
    std::sort(unreachable_.begin(), unreachable_.end(),
              [](const Unreachable& a, const Unreachable& b) { return a.name < b.name; });
    // mark searches by halves on `form`, so sounds_ must stay in this order. Sorting also puts
    // names that differ only in ASCII case next to each other, which mark's loop relies on.
    std::sort(sounds_.begin(), sounds_.end(),
              [](const Sound& a, const Sound& b) { return a.form < b.form; });
}

// Called once for each entry of the list, and again for the source named by a copy's mark, so that
// a sound drawn through its copy counts as listed. Marking twice changes nothing. The search takes
// logarithmic time, which matters for very long lists.
void FolderSounds::mark(std::string_view entry)
{
    // An entry with a slash or backslash is taken as a path, not as a plain name in this folder,
    // so it marks nothing, on every platform.
    if (sounds_.empty() || entry.find_first_of("/\\") != std::string_view::npos) {
        return;
    }
    const std::string form = ascii::lower(entry);
    auto at = std::lower_bound(sounds_.begin(), sounds_.end(), form,
                               [](const Sound& sound, const std::string& wanted) {
                                   return sound.form < wanted;
                               });
    // Every sound with an equal form is marked: where a folder holds both "Song.wav" and
    // "song.wav", an entry for either one marks both, and neither is told as unlisted.
    for (; at != sounds_.end() && at->form == form; ++at) {
        at->listed = true;
    }
}

// The answer means something only after each entry has gone through mark; before that, every sound
// still looks unlisted.
std::vector<std::string> FolderSounds::unlisted() const
{
    std::vector<std::string> names;
    for (const Sound& sound : sounds_) {
        companion::SoundHead head;
        // The cheap tests come first, so a file is opened only when it is unlisted, named as a
        // sound and usable by name. One that cannot be read, or that would not be listed as it is,
        // is left out silently.
        if (!sound.listed && sound.soundName &&
            companion::nameProblem(sound.name) == companion::NameProblem::none &&
            !companion::readSoundHead(sound.name, head).failed() &&
            companion::listedAsItIs(head.format)) {
            names.push_back(sound.name);
        }
    }
    // sounds_ is ordered by lower-case form, the result by the names as spelled: "a.wav" and
    // "B.wav" come out as "B.wav", "a.wav".
    std::sort(names.begin(), names.end());
    return names;
}

// Judges by the name alone and opens no file. It takes the sounds whose nameProblem is not none,
// where unlisted takes those with none, so no sound is in both answers.
std::vector<std::pair<std::string, companion::NameProblem>> FolderSounds::unusable() const
{
    std::vector<std::pair<std::string, companion::NameProblem>> names;
    for (const Sound& sound : sounds_) {
        if (const companion::NameProblem problem = companion::nameProblem(sound.name);
            !sound.listed && sound.soundName && problem != companion::NameProblem::none) {
            names.emplace_back(sound.name, problem);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Unlike unlisted, this does not ask for soundName, so it opens every unlisted file with a usable
// name, whatever its ending. On a folder full of other files, this is the costly query.
std::vector<std::pair<std::string, SoundFormat>> FolderSounds::decodedByFfmpegAlone() const
{
    std::vector<std::pair<std::string, SoundFormat>> found;
    const auto look = [&](const std::string& name) {
        companion::SoundHead head;
        if (companion::nameProblem(name) == companion::NameProblem::none &&
            !companion::readSoundHead(name, head).failed() && readByFfmpegAlone(head.format)) {
            found.emplace_back(name, head.format);
        }
    };
    for (const Sound& sound : sounds_) {
        if (!sound.listed) {
            look(sound.name);
        }
    }
    std::sort(found.begin(), found.end(),
              [](const auto& one, const auto& other) { return one.first < other.first; });
    return found;
}

namespace {

// The first few of `names`, as written, then how many more.
std::string fewNames(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t at = 0; at < names.size() && at < namesPerWarning; ++at) {
        text += (at == 0 ? "" : ", ") + names[at];
    }
    // The subtraction is unsigned and would wrap to a huge number without this test. With two
    // names over the limit, the text ends in "and 2 more" and the hint.
    if (names.size() > namesPerWarning) {
        text += " and " + number(names.size() - namesPerWarning) + " more" +
                std::string{seeTheRest};
    }
    return text;
}

// Files no list can name, by their trouble: the names of each, the first
// few, then the trouble once.
void warnAboutUnreachable(const FolderSounds& folderSounds, const Output& out)
{
    const auto& unreachable = folderSounds.unreachable();
    if (unreachable.empty()) {
        return;
    }
    std::string names;
    // This list sets the order of the groups in the message. A trouble missing from it would still
    // be counted in the total below, but its files would not be named, so a new NameTrouble value
    // must be added here too.
    for (const platform::NameTrouble trouble :
         {platform::NameTrouble::notSpelled, platform::NameTrouble::refusedCharacter,
          platform::NameTrouble::trailingDotOrBlank, platform::NameTrouble::device}) {
        std::vector<std::string> these;
        for (const auto& sound : unreachable) {
            if (sound.trouble == trouble) {
                these.push_back(companion::quoted(sound.name));
            }
        }
        if (!these.empty()) {
            names += (names.empty() ? "" : "; ") + fewNames(these) + ": " +
                     companion::nameTroubleText(trouble);
        }
    }
    out.warning(number(unreachable.size()) + (unreachable.size() == 1 ? " file" : " files") +
                " in the folder cannot be listed, so no run draws " +
                (unreachable.size() == 1 ? "it: " : "them: ") + names +
                ". Rename them on the system that made them.");
}

// Sounds whose names a run or the copy cannot use: the names of each
// problem, the first few, then the problem once, in the order the table
// tells them. Told as tonlist tells it, a note: no run meets them.
void noteUnusable(const FolderSounds& folderSounds, const Output& out)
{
    const auto unusable = folderSounds.unusable();
    if (unusable.empty()) {
        return;
    }
    std::vector<companion::NameProblem> problems;
    for (const auto& [name, problem] : unusable) {
        if (std::find(problems.begin(), problems.end(), problem) == problems.end()) {
            problems.push_back(problem);
        }
    }
    // The order is that of the enumerators' values, so reordering NameProblem reorders this
    // message. Collecting the problems from the files found means that none can be left out.
    std::sort(problems.begin(), problems.end());
    std::string names;
    for (const companion::NameProblem problem : problems) {
        std::vector<std::string> these;
        for (const auto& [name, its] : unusable) {
            if (its == problem) {
                these.push_back(companion::quoted(name));
            }
        }
        names += (names.empty() ? "" : "; ") + fewNames(these) + ": " +
                 companion::nameProblemText(problem);
    }
    const bool one = unusable.size() == 1;
    out.info("note: " + number(unusable.size()) + (one ? " sound file" : " sound files") +
             " in the folder " + (one ? "has a name" : "have names") +
             " that a run or the copy cannot use here, so tonlist leaves " + (one ? "it" : "them") +
             " out: " + names +
             ". Rename them, or let tonlist --convert list copies under usable names.");
}

// Music that only the ffmpeg program decodes, and how to list it.
void noteFfmpegMusic(const FolderSounds& folderSounds, const CheckedFolder& place, const Output& out)
{
    const auto music = folderSounds.decodedByFfmpegAlone();
    if (music.empty()) {
        return;
    }
    // Sized beforehand because transform writes over existing elements and does not add any.
    std::vector<std::string> these(music.size());
    std::transform(music.begin(), music.end(), these.begin(), [](const auto& found) {
        return companion::quoted(found.first) + " (" + soundFormatText(found.second) + ")";
    });
    const bool one = music.size() == 1;
    const std::string what = number(music.size()) + (one ? " file" : " files") + " in the folder " +
                             (one ? "holds" : "hold") +
                             " music that only the ffmpeg program decodes, which no login player "
                             "plays and no run draws: " + fewNames(these);
    if (ffmpegHere()) {
        out.info("note: " + what + ". tonlist lists 16-bit PCM WAV copies of " +
                 (one ? "it" : "them") + " with: " + tonlistCommand("--convert --force", place));
        return;
    }
    // The check for empty above guarantees a first element; it is the lowest name, as
    // decodedByFfmpegAlone sorts by name.
    const std::string& first = music.front().first;
    out.info("note: " + what + ". " +
             (platform::isWindows ? std::string{}
                                  : "ffmpeg is not installed here: install it (Debian: apt install "
                                    "ffmpeg) and run " + tonlistCommand("--convert --force", place) +
                                    ", or ") +
             "make a 16-bit PCM WAV of each (the first: `" +
             companion::ffmpegCommand(place.folder, first, companion::firstCopyName(first)) +
             "`) and list those.");
}

}  // namespace

// Sounds added to the folder after its list was written are never drawn
// until the list names them.
void warnAboutUnlisted(const FolderSounds& folderSounds, const CheckedFolder& place, const Output& out)
{
    // These three reports come before the early return below, so they are made even when no sound
    // is unlisted. All of them depend on the marks, except the one on unreachable files.
    warnAboutUnreachable(folderSounds, out);
    noteUnusable(folderSounds, out);
    noteFfmpegMusic(folderSounds, place, out);
    const std::vector<std::string> unlisted = folderSounds.unlisted();
    if (unlisted.empty()) {
        return;
    }
    std::vector<std::string> these(unlisted.size());
    std::transform(unlisted.begin(), unlisted.end(), these.begin(),
                   [](const std::string& name) { return companion::quoted(name); });
    const bool one = unlisted.size() == 1;
    out.warning(number(unlisted.size()) + (one ? " sound file" : " sound files") +
                    " in the folder " + (one ? "is" : "are") + " not in the list, so no run draws " +
                    (one ? "it: " : "them: ") + fewNames(these) +
                    ". To list every sound of the folder (after adding sounds, for one):",
                tonlistCommand("--force", place));
}


// A folder with neither list: tonlist writes one from its sounds.
void noListHere(const CheckedFolder& place, Output& out)
{
    out.begin("this folder", "toncheck");
    std::vector<std::string> names;
    const bool haveSounds =
        !platform::listFolder(names).failed() &&
        std::any_of(names.begin(), names.end(),
                    [](const std::string& name) { return companion::isSoundName(name); });
    // Songs as people have them (M4A, FLAC, MP3) play only as copies: a
    // list of the folder needs --convert unless two play as they are.
    std::size_t playing = 0;
    for (const std::string& name : names) {
        companion::SoundHead head;
        // Two playable sounds settle the question, so the count is tested first and no further
        // file is opened after the second, however large the folder.
        if (playing < 2 && companion::isSoundName(name) && !companion::readSoundHead(name, head).failed() &&
            companion::listedAsItIs(head.format)) {
            ++playing;
        }
    }
    std::string tonlist = "tonlist";
    // With one playable WAV among ten sounds the command becomes "tonlist --convert"; with two it
    // stays "tonlist". Without any sound file the option is left off, and no command is offered at
    // all.
    if (playing < 2 && haveSounds) {
        tonlist += " --convert";
    }
    // An empty folder adds no argument, so the command then ends after its options.
    if (!place.folder.empty()) {
        tonlist += ' ';
        tonlist += companion::shellWord(place.folder);
    }
    out.stop(resultAt(ErrorLocation::listOpen, failedWith(ErrorNumber::fileNotFound)),
             "neither tonvale.dat nor tonvix.dat is here, and a run reads its list file "
             "from the current directory.",
             haveSounds ? "let tonlist write the list of the sound files here, and the first "
                          "command file:"
                        : "write the list file: the sound files one per line, then `end`, the "
                          "directory line and the option line (tonlist does it for a folder of "
                          "sound files). Or run toncheck in (or on) the folder that holds it.",
             haveSounds ? tonlist : std::string{});
}

}  // namespace toncheck
