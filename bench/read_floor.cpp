// The least any run must do: read the list file from start to end twice, in
// 128-byte blocks, as the count pass and a pick pass do. Nothing else.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* name = argc > 1 ? argv[1] : "tonvale.dat";
    unsigned char block[128];
    unsigned long sum = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const int fd = open(name, O_RDONLY);
        if (fd < 0) {
            return 1;
        }
        while (read(fd, block, sizeof block) > 0) {
            sum += block[0];
        }
        close(fd);
    }
    return sum == 1 ? 1 : 0;
}
