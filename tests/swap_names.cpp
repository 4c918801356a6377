// SPDX-License-Identifier: MIT
// Usage: swap_names FIRST SECOND
// Exchanges the two names, each taking the other's file, over and over
// until it is killed, as another user racing a conversion would: one name
// is a plain file of that user's, the other a symbolic link of that user's
// to a file the user may not write. Exits 1 at once where the system cannot
// exchange names.
#include <fcntl.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)fprintf(stderr, "usage: swap_names FIRST SECOND\n");
        return 2;
    }
    for (;;) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
            perror("swap_names");
            return 1;
        }
    }
}
