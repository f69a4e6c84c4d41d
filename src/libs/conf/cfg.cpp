// The parameter=value configuration file parser: a recursive reader per file, Include of files and of
// directories, and the conversion of values into the caller's table. Fatal errors travel up as a result
// so that every level closes what it holds before the process ends.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "conf.h"
#include "log.h"

namespace {

constexpr int CFG_MAX_INCLUDE_LEVEL = 10;
constexpr int CFG_LINE_SIZE = 2048;
constexpr const char *CFG_LTRIM_CHARS = " \t";
constexpr const char *CFG_RTRIM_CHARS = " \t\r\n";

struct cfg_reader_t {
    const kvn_cfg_param_t *cfg;
    int strict;
};

/* Closes the file on every way out of its reader. */
struct file_closer {
    FILE *file;
    explicit file_closer(FILE *f) : file(f) {}
    file_closer(const file_closer &) = delete;
    file_closer &operator=(const file_closer &) = delete;
    ~file_closer() {
        if (NULL != file)
            std::fclose(file);
    }
};

int cfg_read_file(const char *file_name, const cfg_reader_t &reader, int depth, int optional);

/* Bounds are int; values are compared as unsigned 64-bit numbers with the bound widened by its sign. */
uint64_t widen(int bound) {
    return static_cast<uint64_t>(static_cast<int64_t>(bound));
}

/* Stores the value into every entry named `name`; SUCCEED, or KVN_CFG_FATAL after the message. */
int cfg_set_value(const char *name, const char *value, const char *file_name, int line_num,
                  const cfg_reader_t &reader) {
    int matched = 0;

    for (const kvn_cfg_param_t *p = reader.cfg; NULL != p->parameter; p++) {
        if (0 != std::strcmp(p->parameter, name))
            continue;

        matched = 1;
        ostrel_log(LOG_LVL_DEBUG, "accepted configuration parameter: '%s' = '%s'", name, value);

        switch (p->type) {
        case CFG_TYPE_INT: {
            uint64_t num;

            /* A value beyond the range of int is refused rather than cut to its low 32 bits. */
            if (SUCCEED != str2uint64(value, "KMGT", &num) || (0 != p->min && num < widen(p->min)) ||
                (0 != p->max && num > widen(p->max)) || num > static_cast<uint64_t>(INT_MAX)) {
                kvn_error("wrong value of [%s] in config file [%s], line %d", p->parameter, file_name,
                          line_num);
                return KVN_CFG_FATAL;
            }
            *static_cast<int *>(p->variable) = static_cast<int>(num);
            break;
        }
        case CFG_TYPE_STRING: {
            char **text = static_cast<char **>(p->variable);
            *text = kvn_strdup(*text, value);
            break;
        }
        case CFG_TYPE_MULTISTRING:
            kvn_strarr_add(static_cast<char ***>(p->variable), value);
            break;
        case CFG_TYPE_STRING_AT: {
            auto *text = static_cast<kvn_cfg_string_at_t *>(p->variable);
            text->value = kvn_strdup(text->value, value);
            text->file = kvn_strdup(text->file, file_name);
            text->line = line_num;
            break;
        }
        default:
            kvn_assert(CFG_TYPE_INT == p->type || CFG_TYPE_STRING == p->type ||
                       CFG_TYPE_MULTISTRING == p->type || CFG_TYPE_STRING_AT == p->type);
        }
    }

    if (0 == matched && 1 == reader.strict) {
        kvn_error("unknown parameter [%s] in config file [%s], line %d", name, file_name, line_num);
        return KVN_CFG_FATAL;
    }
    return SUCCEED;
}

/* Reads the regular files of a directory, in listing order, one level deeper. */
int cfg_include_dir(const char *dir_name, const cfg_reader_t &reader, int depth) {
    DIR *dir = opendir(dir_name);
    if (NULL == dir) {
        kvn_error("%s: %s\n", dir_name, kvn_strerror(errno));
        return FAIL;
    }

    int ret = SUCCEED;
    char *path = NULL;
    const struct dirent *entry;

    while (NULL != (entry = readdir(dir))) {
        if (0 == std::strcmp(entry->d_name, ".") || 0 == std::strcmp(entry->d_name, ".."))
            continue;

        path = kvn_dsprintf(path, "%s/%s", dir_name, entry->d_name);

        struct stat sb;
        if (0 != stat(path, &sb) || !S_ISREG(sb.st_mode))
            continue;

        if (SUCCEED != (ret = cfg_read_file(path, reader, depth, 0)))
            break;
    }

    kvn_free(path);

    if (0 != closedir(dir)) {
        kvn_error("%s: %s\n", dir_name, kvn_strerror(errno));
        if (SUCCEED == ret)
            ret = FAIL;
    }
    return ret;
}

/* The value of an Include line: a file, or a directory whose regular files are read. */
int cfg_include(const char *target, const cfg_reader_t &reader, int depth) {
    struct stat sb;

    if (0 != stat(target, &sb)) {
        kvn_error("%s: %s\n", target, kvn_strerror(errno));
        return FAIL;
    }
    if (S_ISDIR(sb.st_mode))
        return cfg_include_dir(target, reader, depth);
    return cfg_read_file(target, reader, depth, 0);
}

/* Every mandatory integer must be nonzero and every mandatory text set once the whole tree is read. */
int cfg_check_mandatory(const kvn_cfg_param_t *cfg, const char *file_name) {
    for (const kvn_cfg_param_t *p = cfg; NULL != p->parameter; p++) {
        if (1 != p->mandatory)
            continue;

        int missing = 0;

        switch (p->type) {
        case CFG_TYPE_INT:
            missing = (0 == *static_cast<const int *>(p->variable));
            break;
        case CFG_TYPE_STRING:
            missing = (NULL == *static_cast<char *const *>(p->variable));
            break;
        case CFG_TYPE_STRING_AT:
            missing = (NULL == static_cast<const kvn_cfg_string_at_t *>(p->variable)->value);
            break;
        default:
            kvn_assert(CFG_TYPE_INT == p->type || CFG_TYPE_STRING == p->type);
        }

        if (0 != missing) {
            kvn_error("missing mandatory parameter [%s] in config file [%s]", p->parameter,
                      NULL != file_name ? file_name : "(none)");
            return KVN_CFG_FATAL;
        }
    }
    return SUCCEED;
}

/* One file of the tree at nesting level depth + 1: SUCCEED, FAIL (an inclusion failed; this file stopped
 * at its Include line) or KVN_CFG_FATAL (the message is printed). */
int cfg_read_file(const char *file_name, const cfg_reader_t &reader, int depth, int optional) {
    if (++depth > CFG_MAX_INCLUDE_LEVEL) {
        kvn_error("Recursion detected! Skipped processing of '%s'.", file_name);
        return FAIL;
    }

    int ret = SUCCEED;

    if (NULL != file_name) {
        file_closer file{std::fopen(file_name, "r")};

        if (NULL == file.file) {
            if (0 != optional)
                return SUCCEED;
            kvn_error("cannot open config file [%s]: %s", file_name, kvn_strerror(errno));
            return KVN_CFG_FATAL;
        }

        char line[CFG_LINE_SIZE];
        int line_num = 0;
        bool in_comment = false;

        /* Each read stops after a line feed or after sizeof(line) - 1 characters, so a longer line is
         * read as several logical lines, each with its own number. */
        for (;;) {
            line[sizeof(line) - 1] = 'x'; /* becomes the terminator only when the read fills the buffer */
            if (NULL == std::fgets(line, sizeof(line), file.file))
                break;
            line_num++;

            /* The pieces of a long comment line are all comment: its tail must not become a setting. A NUL
             * byte in the line does not hide where the read stopped. */
            const bool cut = '\0' == line[sizeof(line) - 1] && '\n' != line[sizeof(line) - 2];
            const bool comment = in_comment || '#' == line[std::strspn(line, CFG_LTRIM_CHARS)];
            in_comment = comment && cut;
            if (comment)
                continue;

            kvn_ltrim(line, CFG_LTRIM_CHARS);
            kvn_rtrim(line, CFG_RTRIM_CHARS);

            if ('\0' == *line)
                continue;

            char *value = std::strchr(line, '=');
            if (NULL == value) {
                kvn_error("invalid entry [%s] (not following \"parameter=value\" notation) in config file "
                          "[%s], line %d",
                          line, file_name, line_num);
                return KVN_CFG_FATAL;
            }
            *value++ = '\0';

            kvn_rtrim(line, CFG_RTRIM_CHARS);
            kvn_ltrim(value, CFG_LTRIM_CHARS);

            ostrel_log(LOG_LVL_DEBUG, "cfg: para: [%s] val [%s]", line, value);

            if (0 == std::strcmp(line, "Include")) {
                if (SUCCEED != (ret = cfg_include(value, reader, depth)))
                    break;
                continue;
            }

            if (SUCCEED != cfg_set_value(line, value, file_name, line_num, reader))
                return KVN_CFG_FATAL;
        }

        /* A read error (a directory named as the file, an I/O error) must not pass for the end of it. */
        if (SUCCEED == ret && 0 != std::ferror(file.file)) {
            kvn_error("cannot read config file [%s]: %s", file_name, kvn_strerror(errno));
            return KVN_CFG_FATAL;
        }
    }

    if (KVN_CFG_FATAL != ret && 1 == depth && SUCCEED != cfg_check_mandatory(reader.cfg, file_name))
        return KVN_CFG_FATAL;

    return ret;
}

} // namespace

int kvn_cfg_parse(const char *cfg_file, const kvn_cfg_param_t *cfg, int optional, int strict) {
    kvn_assert(cfg);

    const cfg_reader_t reader{cfg, strict};
    return cfg_read_file(cfg_file, reader, 0, optional);
}

int parse_cfg_file(const char *cfg_file, const kvn_cfg_param_t *cfg, int optional, int strict) {
    int ret = kvn_cfg_parse(cfg_file, cfg, optional, strict);

    if (KVN_CFG_FATAL == ret)
        std::exit(EXIT_FAILURE);
    return ret;
}

void kvn_cfg_fatal(const char *fmt, ...) {
    va_list args;

    va_start(args, fmt);
    char *text = kvn_dvsprintf(NULL, fmt, args);
    va_end(args);
    kvn_error("%s", text);
    kvn_free(text);
    std::exit(EXIT_FAILURE);
}
