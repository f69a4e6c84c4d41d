// SPDX-License-Identifier: MIT
// Replays a fuzz target's corpus without libFuzzer: every file named, and every file inside every
// directory named, is handed to LLVMFuzzerTestOneInput once, in a heap block of exactly its size (as the
// fuzzing engine does), so that a read past the input is caught and an empty input has a valid pointer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool run_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::unique_ptr<uint8_t[]> input(new uint8_t[data.size()]);
    std::copy(data.begin(), data.end(), input.get());
    LLVMFuzzerTestOneInput(input.get(), data.size());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int files = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "cannot stat %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!run_file(argv[i]))
                return 1;
            files++;
            continue;
        }
        DIR *dir = opendir(argv[i]);
        if (dir == nullptr)
            return 1;
        std::vector<std::string> names;
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                names.emplace_back(std::string(argv[i]) + "/" + e->d_name);
        closedir(dir);
        for (const auto &name : names) {
            if (!run_file(name))
                return 1;
            files++;
        }
    }
    std::printf("replayed %d inputs\n", files);
    return files > 0 ? 0 : 1;
}
