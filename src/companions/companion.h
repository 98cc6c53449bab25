#pragma once
// The companions' own: nothing below them uses it.
#if defined(ROTATION_LAYER_CORE) || defined(ROTATION_LAYER_PLATFORM) || defined(ROTATION_LAYER_SOUND)
#error "only the companions use the companions' code"
#endif
// What the companion programs share beyond the run's own code: results on
// standard output and messages on standard error, plain words for the run's
// error numbers, and the rules a name must meet to stand in a list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "platform/companion_platform.h"
#include "variants/variant_profile.h"

namespace companion {

/// Exit statuses of the companions.
inline constexpr int succeeded = 0;
inline constexpr int failed = 1;
inline constexpr int badUsage = 2;

/// A block for a companion's walks over a whole list, lent to EntryWalk:
/// in blocks of the run's size a list of a million entries costs hundreds
/// of thousands of reads, in this one a few hundred. The fields are the
/// same. One at a time: a walk holds the one file slot.
std::span<unsigned char> listBlock();

/// The release these programs belong to.
std::string_view version();

/// Writes to standard output or standard error, as they stand, straight to
/// the system. A failure of standard output is remembered for finish().
void printOut(std::string_view text);
void printError(std::string_view text);

/// The exit status to end with: `status`, unless standard output could not
/// take everything written to it, which is then told on standard error
/// (with `done`, what was done all the same, after it), and is a failure
/// where `lossFails`.
int finish(std::string_view program, int status, std::string_view done = {}, bool lossFails = true);

/// What the work has done, in words, for finish() to tell when standard
/// output fails: in place of the form's doneWhenSucceeded.
void tellDone(std::string done);

/// What tellDone was given, or `otherwise`.
std::string_view doneText(std::string_view otherwise);

/// `bytes` between double quotes, as a terminal shows them: text in UTF-8
/// as it stands ("Café"), with every byte a reader could miss or a terminal
/// would misread made visible: a quote or backslash escaped, and as \xNN
/// a control character (C0, DEL and C1), a byte that is no part of UTF-8
/// text, and a character that is invisible or turns the text's direction;
/// blanks at the ends show against the quotes.
std::string quoted(std::string_view bytes);

/// The same without the quotes, a quote or a backslash as it stands: a
/// name in a list of names, one a line.
std::string shown(std::string_view bytes);

/// A number as words show it: 16777216 as "16,777,216".
std::string grouped(std::uint64_t number);

/// Sets `bytes` to at most `limit` bytes from the start of the file (its
/// name matched as the programs match it), opened only as a regular file
/// and never waited on: a named pipe or a device put at the name is
/// refused (75) before a byte is read. `kind`, when given, says what lies there.
Status readStart(std::string_view name, std::size_t limit, std::string& bytes,
                 platform::FileKind* kind = nullptr);

/// True when `name` starts with a drive such as "C:", which a system whose
/// paths are separated by '/' does not have.
bool startsWithDrive(std::string_view name);

/// The name as a copy on this system uses it: where '/' separates paths,
/// every '\' of a name written for Windows becomes '/'.
std::string localName(std::string_view name);

/// The same into `local`, whose room is kept.
void localName(std::string_view name, std::string& local);

/// Why a name cannot stand as an entry that tonlist writes, on this system:
/// for the list's reader, for the read-back of the previous choice, for
/// toncopy, and on Windows for cmd, which runs a command file there.
enum class NameProblem {
    none,
    empty,
    blank,
    comma,
    leadingQuote,
    lineEnd,
    endOfData,
    zeroByte,
    backslash,
    drive,
    shellSpecial,
    slash,
    tooLong,
    endMarker,
};
NameProblem nameProblem(std::string_view name);

/// The longest name of a copy that usableName gives: the previous choice
/// read back holds it whole, and one of a few bytes more fits a field too.
inline constexpr std::size_t longestUsableName = 240;

/// A name that the run, the copy and (on Windows) cmd can use, made from
/// `name` by this system's table of what a name cannot hold (see
/// nameProblem), the same at every run: its extension replaced by
/// `extension`, then every byte the table refuses (a blank, a comma, a
/// control byte, a backslash or a drive's colon where toncopy copies, cmd's
/// special characters and a / on Windows) made a '_', as is a quotation
/// mark at the start; cut, at a whole character, so that `suffix` (such as
/// "-2") fits before the extension within longestUsableName bytes.
std::string usableName(std::string_view name, std::string_view suffix = {},
                       std::string_view extension = ".wav");

/// The name tonlist --convert gives a copy of `source` first, and that a
/// command to make one by hand names: its usable name, or with -16bit where
/// that is the source's own, which a converter would write over as it reads.
std::string firstCopyName(std::string_view source);

/// Where a tonlist built without libsndfile, which converts nothing,
/// sends the user for a converted copy: on Linux a tonlist built with it,
/// named with the package that builds one; on Windows, whose programs link
/// no library, tonlist --convert on Linux. It follows "or with".
std::string_view convertingTonlist();

/// The same for a directory line tonlist writes: a Unix path is fine where
/// toncopy runs the copy, and a '\' is what toncopy turns into '/'.
NameProblem directoryProblem(std::string_view directory);

/// The problem in words, true on this system: "a blank: ...".
std::string nameProblemText(NameProblem problem);

/// What cmd (Windows', and Wine's) makes of a name in a command line: its
/// special characters and a '/', which it reads as a switch wherever it
/// stands. None when cmd reads the name as a name.
enum class CmdProblem { none, special, slash };
CmdProblem cmdProblem(std::string_view name);

/// cmd's own syntax, which a name or a directory line must not hold: the
/// characters it reads in any command, and those a copy reads as parting
/// names (; =) or joining files (+). And the same, for a message.
inline constexpr std::string_view cmdSpecialCharacters = "%&^|<>()!+;=";
inline constexpr std::string_view cmdSpecialCharactersText = "% & ^ | < > ( ) ! + ; =";

/// True for the files the programs themselves read and write, in any case:
/// the list files and command files of both profiles, never sounds.
bool isProgramFile(std::string_view name);

/// True for a name that ends in .wav, .ogg, .oga, .mp3, .flac or .opus,
/// without regard to case, with something before it.
bool isSoundName(std::string_view name);

/// A list file, byte for byte: each entry, then `end`, the directory line
/// and the option line (`quiet`, or empty), each ended by CR LF.
std::string listFileContent(const VariantProfile& profile, const std::vector<std::string>& entries,
                            std::string_view directory, bool quiet);

/// `text` as this system's shell takes it as one word: in single quotes on
/// Linux, in double quotes on Windows; as it stands when nothing in it needs
/// quoting.
std::string shellWord(std::string_view text);

/// `name` as a shell started where the companion was reaches it: inside
/// `folder` when one was named.
std::string inFolder(std::string_view folder, std::string_view name);

/// The command that makes a 16-bit PCM WAV `copy` of the sound `source`
/// of `folder` with the ffmpeg program, as a shell reads it: `ffmpeg -i
/// ./song.m4a song.wav`. A name of the current folder is written from
/// ./, so that ffmpeg takes none for an option or a protocol.
std::string ffmpegCommand(std::string_view folder, std::string_view source, std::string_view copy);

/// What lies at a name, in words that follow it: "does not exist", "is a
/// directory", "is not a regular file (a named pipe)".
std::string_view kindText(platform::FileKind kind);

/// What lies at `name`, in words that follow it, as kindText gives them;
/// a name that Windows takes for a device is told there as one, whatever
/// lies on the disk under it: "is not a regular file: Windows takes its name
/// for a device (...)".
std::string kindOfName(std::string_view name, platform::FileKind kind);

/// Why no program can open a file by the name its folder shows, in words
/// for "left out NAME: ...": "its name holds a character that code page 1252
/// cannot spell, so no program here can open it by its name". Empty for
/// none.
std::string nameTroubleText(platform::NameTrouble trouble);

/// The run's error number in words, for example "the file does not exist".
std::string_view errorText(int number);

/// The error number in words, then the system's own words for its code
/// where there is one: "access is refused (Permission denied)".
std::string failureText(const Status& status);

/// What a failed step met, told the same way in every message: the system
/// call that failed, the file it was made on (for a rename also the name it
/// was to take) and the system's own words, `rename ".x.new" to
/// "tonvale.wav": No space left on device`; where no system call failed,
/// the failure in words, `the file does not exist`.
std::string failureOn(const Status& status, std::string_view file,
                      std::string_view renamedTo = {});

/// True when a system call failed with the system's own code: failureOn
/// then names the call and its file; else it has only the words.
bool callFailed(const Status& status);

/// Whether a look-up failed only because its folder could not be listed
/// (entered, not read) to find the name in another case: the name itself
/// is not there. failureOn then names the folder, not the name.
bool folderNotListed(const Status& status);

/// What an attribute that keeps a file from being written makes of it,
/// after its name: "is append-only (chattr +a): ...".
std::string_view writeLockText(platform::WriteLock lock);

/// The command that takes the attribute away again (root's alone), for
/// the file `path` as a shell names it.
std::string writeUnlockCommand(platform::WriteLock lock, std::string_view path);

/// Why a name that is or leads through a symbolic link is not followed,
/// after the name: the links in a shared folder that the programs refuse.
std::string_view refusedLinkText();


}  // namespace companion
