// SPDX-License-Identifier: MIT
// Entry of ostrel_trapper.
#include "trapper.h"

int main(int argc, char **argv) {
    return trapper_main(argc, argv);
}
