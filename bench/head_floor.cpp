// The least a program that tells sound files by their content must do: for
// every name in the folder, open it without waiting, ask what it is, and
// read its first bytes. tonlist's listing is held to this.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main()
{
    DIR* folder = opendir(".");
    if (folder == nullptr) {
        return 1;
    }
    unsigned char head[4096];
    unsigned long sum = 0;
    while (const dirent* entry = readdir(folder)) {
        const int fd = openat(dirfd(folder), entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        struct stat status {};
        if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && read(fd, head, sizeof head) > 0) {
            sum += head[0];
        }
        close(fd);
    }
    closedir(folder);
    return sum == 1 ? 1 : 0;
}
