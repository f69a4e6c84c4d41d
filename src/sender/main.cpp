// SPDX-License-Identifier: MIT
// Entry of ostrel_sender.
#include "sender.h"

int main(int argc, char **argv) {
    return sender_main(argc, argv);
}
