// What the Windows tests cannot do from the Linux side of Wine: hold a file
// open with Windows' sharing modes, as a player or a scanner does, and show
// a folder's names as the platform layer gives them, and play a file
// through PlaySound with no check of the programs' own before it (as the
// logon sound plays), waiting SECONDS after it returns, since Wine's
// PlaySound returns before its sound server has played the last of it.
//
//   platform_probe hold NAME read|readwrite|all SECONDS
//   platform_probe entries
//   platform_probe play NAME SECONDS

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <mmsystem.h>

#include "platform/companion_platform.h"

namespace {

int hold(const char* name, const char* sharing, const char* seconds)
{
    const DWORD share = std::strcmp(sharing, "read") == 0 ? FILE_SHARE_READ
                        : std::strcmp(sharing, "readwrite") == 0
                            ? FILE_SHARE_READ | FILE_SHARE_WRITE
                            : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE handle =
        CreateFileA(name, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        static_cast<void>(std::printf("cannot open %s: %lu\n", name, GetLastError()));
        return 1;
    }
    static_cast<void>(std::printf("held\n"));
    static_cast<void>(std::fflush(stdout));
    Sleep(static_cast<DWORD>(std::strtod(seconds, nullptr) * 1000));
    CloseHandle(handle);
    return 0;
}

int entries()
{
    std::vector<platform::FolderEntry> found;
    if (platform::listFolderEntries(found).failed()) {
        return 1;
    }
    for (const platform::FolderEntry& entry : found) {
        std::printf("%s\t%d\n", entry.name.c_str(), static_cast<int>(entry.trouble));
    }
    return 0;
}

int play(const char* name, const char* seconds)
{
    const BOOL played = PlaySoundA(name, nullptr, SND_FILENAME | SND_SYNC | SND_NODEFAULT);
    Sleep(static_cast<DWORD>(std::strtod(seconds, nullptr) * 1000));
    static_cast<void>(std::printf("%s\n", played != FALSE ? "played" : "refused"));
    return played != FALSE ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
        return hold(argv[2], argv[3], argv[4]);
    }
    if (argc == 2 && std::strcmp(argv[1], "entries") == 0) {
        return entries();
    }
    if (argc == 4 && std::strcmp(argv[1], "play") == 0) {
        return play(argv[2], argv[3]);
    }
    static_cast<void>(std::fprintf(stderr, "usage: platform_probe hold NAME read|readwrite|all SECONDS | entries | play NAME SECONDS\n"));
    return 2;
}
