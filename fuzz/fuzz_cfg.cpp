// SPDX-License-Identifier: MIT
// Fuzz target of the configuration file parser: the input is one file read with the sender's table.
// Inclusions stay inside a private directory: inputs naming paths ('/' or "..") are not run, and the
// parser runs with that directory as the working directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "conf.h"

namespace {

/* The private directory, removed when the process ends. */
struct sandbox_t {
    std::string dir;
    sandbox_t();
    sandbox_t(const sandbox_t &) = delete;
    sandbox_t &operator=(const sandbox_t &) = delete;
    ~sandbox_t() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

sandbox_t::sandbox_t() {
    char tmpl[] = "/tmp/fuzz_cfg.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    dir = tmpl;
    auto write = [&](const char *name, const char *content) {
        FILE *f = std::fopen((dir + "/" + name).c_str(), "w");
        if (f == nullptr)
            std::abort();
        std::fputs(content, f);
        std::fclose(f);
    };
    /* a file, a directory with a file and a subdirectory, and files that include the input again */
    write("inc.conf", "Server=included\nServerPort=2000\n");
    write("loop.conf", "Hostname=loop\nInclude=fuzz.conf\n");
    if (mkdir((dir + "/d").c_str(), 0755) != 0 || mkdir((dir + "/d/sub").c_str(), 0755) != 0)
        std::abort();
    write("d/a.conf", "SourceIP=127.0.0.1\n");
    write("d/.hidden", "Include=inc.conf\n");
    write("d/sub/b.conf", "Server=never read\n");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const sandbox_t sandbox_dir;
    const std::string &sandbox = sandbox_dir.dir;

    std::string_view input(reinterpret_cast<const char *>(data), size);
    if (input.find('/') != std::string_view::npos || input.find("..") != std::string_view::npos)
        return 0;

    progname = "fuzz_cfg";

    const std::string file = sandbox + "/fuzz.conf";
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    int cwd = open(".", O_RDONLY | O_DIRECTORY);
    if (cwd < 0 || chdir(sandbox.c_str()) != 0)
        std::abort();

    char *source_ip = nullptr, *server = nullptr, *hostname = nullptr;
    int port = 0;
    kvn_cfg_param_t cfg[] = {
        {"SourceIP", &source_ip, CFG_TYPE_STRING, 0, 0, 0},
        {"Server", &server, CFG_TYPE_STRING, 0, 0, 0},
        {"ServerPort", &port, CFG_TYPE_INT, 0, 1024, 65535},
        {"Hostname", &hostname, CFG_TYPE_STRING, 0, 0, 0},
        {nullptr, nullptr, 0, 0, 0, 0},
    };
    int ret = kvn_cfg_parse("fuzz.conf", cfg, 0, 0);

    if (fchdir(cwd) != 0)
        std::abort();
    close(cwd);

    if (ret != SUCCEED && ret != FAIL && ret != KVN_CFG_FATAL)
        std::abort();
    if (port != 0 && (port < 1024 || port > 65535))
        std::abort();

    std::free(source_ip);
    std::free(server);
    std::free(hostname);
    return 0;
}
