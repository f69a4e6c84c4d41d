// SPDX-License-Identifier: MIT
/* Item keys, host names and parameter lists: the character classes, the scanners that find where a host,
 * a key or a function call ends inside an expression, and the parameter-list machine. */
#include <climits>
#include <cstring>
#include <string_view>

#include "common.h"

namespace {

// The n bytes need not end in a terminator, so a slice from the middle of an expression can be
// copied. The copy is new heap memory that the scanners below hand to their callers.
char *dup_n(const char *s, size_t n) {
    char *copy = static_cast<char *>(kvn_malloc(NULL, n + 1));
    std::memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

bool is_lower(unsigned char c) {
    return c >= 'a' && c <= 'z';
}

bool is_upper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// A space is accepted here but not in key_char. The terminator and ':' are in neither class, so
// loops that skip these characters stop at the end of the text or at the colon after a host. Bytes
// from 0x80 up match no range.
bool host_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return is_lower(u) || is_upper(u) || is_digit(u) || u == '.' || u == ' ' || u == '_' || u == '-';
}

bool key_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return is_lower(u) || is_upper(u) || is_digit(u) || u == '.' || u == '_' || u == '-';
}

// What the scanners are inside of: between is outside any value, where spaces, commas and brackets
// have meaning; quoted runs to the closing quote; unquoted runs to a comma or to a bracket that
// closes something.
enum class pstate { between, quoted, unquoted };

/* The parameter-list machine shared by num_param, get_param and get_param_dyn. put(c) receives the
 * characters of parameter num as get_param delivers them and returns false to give up (buffer full).
 * The scan stops once the parameter number exceeds num. Returns false on a syntax error or when put gave
 * up; otherwise *reached is the number of the parameter the scan ended in (num + 1 when it stopped just
 * after the wanted one). */
template <class Put>
bool scan_list(std::string_view s, int num, Put &&put, int *reached) {
    pstate st = pstate::between;
    int level = 0;
    int idx = 1;
    size_t i = 0;
    const size_t n = s.size();

    /* After a closing quote or bracket: spaces, then a comma, the end, or (inside an array) a bracket. */
    auto after_close = [&]() {
        // The comma or bracket found here is not consumed. The main loop reads it again in state
        // between, which counts the comma or lowers the level.
        while (i < n && s[i] == ' ')
            i++;
        return i == n || s[i] == ',' || (level > 0 && s[i] == ']');
    };

    // A num below 1 ends the scan before any character is read, so nothing reaches put.
    if (idx > num) {
        *reached = idx;
        return true;
    }
    while (i < n) {
        const char c = s[i];
        const bool want = idx == num;
        switch (st) {
        case pstate::between:
            // Spaces before a value are dropped, also between array elements: [a, b] is delivered
            // as [a,b].
            if (c == ' ') {
                i++;
            } else if (c == ',') {
                i++;
                // Only a comma at the list's own level starts a new parameter; one inside an array
                // is part of the value. Stopping here means that syntax errors after the wanted
                // parameter go unnoticed.
                if (level == 0) {
                    if (++idx > num) {
                        *reached = idx;
                        return true;
                    }
                } else if (want && !put(c)) {
                    return false;
                }
            } else if (c == '"') {
                // Quotes and the outermost brackets of an array are left out of the delivered
                // value. Inside an array they are kept, so that the result can itself be scanned
                // as a list.
                if (level > 0 && want && !put(c))
                    return false;
                st = pstate::quoted;
                i++;
            } else if (c == '[') {
                if (level > 0 && want && !put(c))
                    return false;
                level++;
                i++;
            } else if (c == ']' && level > 0) {
                // Lowering the level before the test drops the outermost closing bracket and keeps
                // the inner ones: parameter 1 of [a,[b]] is delivered as a,[b].
                level--;
                if (level > 0 && want && !put(c))
                    return false;
                i++;
                if (!after_close())
                    return false;
            } else {
                // The character is not consumed, so the unquoted state delivers it as the first
                // one of the value. A ']' at level 0 also comes this way and is an ordinary
                // character.
                st = pstate::unquoted;
            }
            break;
        case pstate::quoted:
            if (c == '\\' && i + 1 < n && s[i + 1] == '"') {
                /* an escaped quote: a lone quote at the list's own level, both characters in an array */
                if (want && level > 0 && !put('\\'))
                    return false;
                if (want && !put('"'))
                    return false;
                i += 2;
            } else if (c == '"') {
                if (level > 0 && want && !put(c))
                    return false;
                i++;
                st = pstate::between;
                if (!after_close())
                    return false;
            } else {
                if (want && !put(c))
                    return false;
                i++;
            }
            break;
        case pstate::unquoted:
            // The delimiter stays unread for state between to handle. Quotes, opening brackets and
            // spaces within an unquoted value are plain characters, trailing spaces included.
            if (c == ',' || (c == ']' && level > 0)) {
                st = pstate::between;
            } else {
                if (want && !put(c))
                    return false;
                i++;
            }
            break;
        }
    }
    // Reached at the end of the text: an open quote or an unclosed array is a syntax error.
    if (st == pstate::quoted || level > 0)
        return false;
    *reached = idx;
    return true;
}

// Returns 0 when the parameter was found and fits, otherwise 1. The terminator is written only
// after a successful scan, so buf has no usable text when the list is malformed or the value is
// too long.
int get_param_sv(std::string_view list, int num, char *buf, size_t size) {
    if (size == 0)
        return 1;
    size_t len = 0;
    auto put = [&](char c) {
        // Keeps one byte for the terminator: with size 4 the fourth character is refused.
        if (len + 1 >= size)
            return false;
        buf[len++] = c;
        return true;
    };
    int reached;
    if (!scan_list(list, num, put, &reached))
        return 1;
    buf[len] = '\0';
    // The scan ends in num itself when that is the last parameter, or in num + 1 when a comma
    // follows it. A smaller number means that the list is too short.
    return reached >= num ? 0 : 1;
}

int num_param_sv(std::string_view list) {
    int reached;
    // With INT_MAX as the wanted number the scan runs through the whole list, so the syntax of
    // every parameter is checked. An empty list still counts as one empty parameter; 0 means a
    // syntax error.
    if (!scan_list(
            list, INT_MAX, [](char) { return true; }, &reached))
        return 0;
    return reached;
}

/* The text between the first '[' and the last ']' of key; false when there is none. */
bool key_params(const char *key, std::string_view *list) {
    if (key == NULL)
        return false;
    // Taking the last ']' keeps arrays whole: key[a,[b]] gives a,[b].
    const char *open = std::strchr(key, '[');
    const char *close = std::strrchr(key, ']');
    if (open == NULL || close == NULL || close < open)
        return false;
    *list = std::string_view(open + 1, static_cast<size_t>(close - open - 1));
    return true;
}

} // namespace

int is_hostname_char(char c) {
    return host_char(c) ? SUCCEED : FAIL;
}

int is_key_char(char c) {
    return key_char(c) ? SUCCEED : FAIL;
}

int is_function_char(char c) {
    return is_lower(static_cast<unsigned char>(c)) ? SUCCEED : FAIL;
}

int is_macro_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return is_upper(u) || is_digit(u) || u == '.' || u == '_' ? SUCCEED : FAIL;
}

// The name must equal a whole element of the list, with the same case.
int is_time_function(const char *name) {
    return str_in_list("nodata,date,dayofmonth,dayofweek,time,now", name, ',');
}

// Accepts 1 to 64 bytes of host characters. The length is tested only while another character
// follows, so a name of exactly 64 passes and one of 65 fails.
int kvn_check_hostname(const char *name) {
    if (name == NULL)
        return FAIL;
    size_t len = 0;
    for (; name[len] != '\0'; len++) {
        if (len == 64 || !host_char(name[len]))
            return FAIL;
    }
    return len == 0 ? FAIL : SUCCEED;
}

// Works in place and byte by byte, so the length stays the same and a two-byte UTF-8 character
// becomes two underscores.
void make_hostname(char *host) {
    kvn_assert(host);
    for (; *host != '\0'; host++)
        if (!host_char(*host))
            *host = '_';
}

// On success *host is a new text and *exp stands at the first character that cannot be in a host
// name. On failure neither is changed.
int parse_host(char **exp, char **host) {
    const char *s = *exp, *p = s;
    while (host_char(*p))
        p++;
    if (p == s)
        return FAIL;
    *host = dup_n(s, static_cast<size_t>(p - s));
    *exp += p - s;
    return SUCCEED;
}

// On success *key is a new text and *exp stands just after the key. On failure *exp points to the
// character that could not be accepted and *key is not set.
int parse_key(char **exp, char **key) {
    char *const s = *exp;
    char *p = s;

    while (key_char(*p))
        p++;
    // A key without parameters may take up the whole text; an empty text gives an empty key.
    if (*p == '\0') {
        *key = dup_n(s, static_cast<size_t>(p - s));
        *exp = p;
        return SUCCEED;
    }
    if (*p == '(') {
        /* key.function(...): the key ends at the last '.' before the parenthesis */
        char *dot = NULL;
        // Searches backwards because the key itself may contain dots: for system.cpu.last(0) the
        // key is system.cpu and *exp is left at .last(0). A missing dot, or one at the very start,
        // leaves no key and fails.
        for (char *q = p; q > s; q--) {
            if (q[-1] == '.') {
                dot = q - 1;
                break;
            }
        }
        if (dot == NULL || dot == s) {
            *exp = p;
            return FAIL;
        }
        *key = dup_n(s, static_cast<size_t>(dot - s));
        *exp = dot;
        return SUCCEED;
    }
    if (*p != '[') {
        *exp = p;
        return FAIL;
    }

    // From here level counts only the arrays inside the parameter list, so a ']' at level 0 closes
    // the list itself.
    p++;
    pstate st = pstate::between;
    int level = 0;
    char *end = NULL;
    auto fail_at = [&](char *where) {
        *exp = where;
        return FAIL;
    };
    while (end == NULL) {
        const char c = *p;
        if (c == '\0')
            return fail_at(p);
        switch (st) {
        case pstate::between:
            if (c == ' ' || c == ',') {
                p++;
            } else if (c == '"') {
                st = pstate::quoted;
                p++;
            } else if (c == '[') {
                level++;
                p++;
            } else if (c == ']' && level == 0) {
                // For key[a][b] the scan steps over "][" and goes on, so both lists belong to the
                // copied key.
                if (p[1] == '[') {
                    p += 2; /* a second parameter list joined to the first */
                } else {
                    end = p + 1;
                }
            } else if (c == ']') {
                level--;
                p++;
                while (*p == ' ')
                    p++;
                // After an array closes, spaces may follow, then the bracket that ends the list, a
                // comma, or the bracket of an enclosing array. The last two are left for the next
                // round.
                if (level == 0 && *p == ']')
                    end = p + 1;
                else if (*p != ',' && !(level > 0 && *p == ']'))
                    return fail_at(p);
            } else {
                st = pstate::unquoted;
                p++;
            }
            break;
        case pstate::quoted:
            // Both characters are skipped together, otherwise the escaped quote would end the
            // value.
            if (c == '\\' && p[1] == '"') {
                p += 2;
            } else if (c == '"') {
                p++;
                while (*p == ' ')
                    p++;
                if (*p != ',' && *p != ']')
                    return fail_at(p);
                st = pstate::between;
            } else {
                p++;
            }
            break;
        case pstate::unquoted:
            // Here a ']' ends an unquoted value even at level 0, unlike in scan_list, which gets
            // the list without its outer brackets.
            if (c == ',' || c == ']')
                st = pstate::between;
            else
                p++;
            break;
        }
    }
    *key = dup_n(s, static_cast<size_t>(end - s));
    *exp = end;
    return SUCCEED;
}

// Splits name(parameters) into two new texts and leaves *exp after the closing parenthesis. On
// failure both outputs are NULL and *exp marks the place where parsing stopped. The name takes
// lowercase letters only and may not be empty.
int parse_function(char **exp, char **func, char **params) {
    char *const s = *exp;
    char *p = s;

    *func = NULL;
    *params = NULL;
    while (is_lower(static_cast<unsigned char>(*p)))
        p++;
    if (*p != '(' || p == s) {
        *exp = p;
        return FAIL;
    }

    char *const open = p + 1;
    pstate st = pstate::between;
    // Looks for the first ')' outside quotes: count(600,"a)b") gives the parameters 600,"a)b" with
    // their quotes. Square brackets have no special meaning here.
    for (p = open;; p++) {
        const char c = *p;
        if (c == '\0') {
            *exp = p;
            return FAIL;
        }
        if (st == pstate::between) {
            if (c == ')')
                break;
            if (c == '"')
                st = pstate::quoted;
            else if (c != ',' && c != ' ')
                st = pstate::unquoted;
        } else if (st == pstate::quoted) {
            if (c == '\\' && p[1] == '"') {
                p++;
            } else if (c == '"') {
                // A closing quote directly followed by another quote is refused. An empty value ""
                // passes, since its first quote is the opening one.
                if (p[1] == '"') {
                    *exp = p;
                    return FAIL;
                }
                st = pstate::between;
            }
        } else {
            if (c == ')')
                break;
            if (c == ',')
                st = pstate::between;
        }
    }
    *func = dup_n(s, static_cast<size_t>(open - 1 - s));
    *params = dup_n(open, static_cast<size_t>(p - open));
    *exp = p + 1;
    return SUCCEED;
}

// Sets *host only when a colon directly follows the host characters, so the caller must give it a
// value beforehand. In key[a:b] the scan stops at '[' and the whole text becomes the key. The
// key's syntax is not checked.
int parse_host_key(const char *exp, char **host, char **key) {
    if (exp == NULL || *exp == '\0')
        return FAIL;
    const char *p = exp;
    while (host_char(*p))
        p++;
    if (*p == ':') {
        *host = dup_n(exp, static_cast<size_t>(p - exp));
        *key = kvn_strdup(NULL, p + 1);
    } else {
        *key = kvn_strdup(NULL, exp);
    }
    return SUCCEED;
}

// Returns 0 for NULL or a malformed list, but 1 for an empty text.
int num_param(const char *list) {
    if (list == NULL)
        return 0;
    return num_param_sv(list);
}

int get_param(const char *list, int num, char *buf, size_t size) {
    if (list == NULL)
        return 1;
    return get_param_sv(list, num, buf, size);
}

// Scans twice: the first pass counts the characters, the second fills a buffer of exactly that
// size plus the terminator. The result is the caller's to free; NULL means a malformed list or too
// few parameters.
char *get_param_dyn(const char *list, int num) {
    if (list == NULL)
        return NULL;
    size_t need = 0;
    int reached;
    if (!scan_list(
            list, num,
            [&](char) {
                need++;
                return true;
            },
            &reached) ||
        reached < num)
        return NULL;
    char *copy = static_cast<char *>(kvn_malloc(NULL, need + 1));
    if (get_param(list, num, copy, need + 1) != 0) {
        kvn_free(copy);
        return NULL;
    }
    return copy;
}

/* Removes parameter num with its leading spaces and the comma that ends it. Commas inside quotes and
 * arrays do not separate parameters. The comma before the last parameter stays when that one is removed
 * ("a,b" without 2 is "a,"), so that a caller can append a new last parameter. */
void remove_param(char *list, int num) {
    if (list == NULL)
        return;
    pstate st = pstate::between;
    int level = 0;
    int idx = 1;
    char *out = list;

    // Rewrites the list in place: out never passes p, as characters are only copied or dropped.
    // Unlike scan_list it reports no syntax errors, and each round consumes its character.
    for (const char *p = list; *p != '\0'; p++) {
        const char c = *p;
        bool ends = false; /* this comma ends the current parameter */
        switch (st) {
        case pstate::between:
            if (c == ',')
                ends = level == 0;
            else if (c == '"')
                st = pstate::quoted;
            else if (c == '[')
                level++;
            else if (c == ']' && level > 0)
                level--;
            else if (c != ' ')
                st = pstate::unquoted;
            break;
        case pstate::quoted:
            if (c == '\\' && p[1] == '"') {
                // Copies the backslash here and moves on to the quote, which the common copy below
                // the switch then handles.
                if (idx != num)
                    *out++ = *p;
                p++;
            } else if (c == '"') {
                st = pstate::between;
            }
            break;
        case pstate::unquoted:
            if (c == ',') {
                ends = level == 0;
                st = pstate::between;
            } else if (c == ']' && level > 0) {
                level--;
                st = pstate::between;
            }
            break;
        }
        // The copy comes before idx grows, so a comma belongs to the parameter it ends: a,b,c
        // without 2 becomes a,c.
        if (idx != num)
            *out++ = *p;
        if (ends)
            idx++;
    }
    *out = '\0';
}

// Returns 1 also when the key has no bracketed list; otherwise the results are those of get_param.
int get_key_param(const char *key, int num, char *buf, size_t size) {
    std::string_view list;
    if (!key_params(key, &list))
        return 1;
    return get_param_sv(list, num, buf, size);
}

int num_key_param(const char *key) {
    std::string_view list;
    if (!key_params(key, &list))
        return 0;
    return num_param_sv(list);
}

// Copies the next field into a reusable heap buffer, growing it as needed, and returns the field's
// length. *line moves past the separator and becomes NULL after the last field. An empty field and
// an exhausted line both give 0, so a caller must look at *line to tell them apart.
size_t kvn_get_next_field(const char **line, char **output, size_t *olen, char separator) {
    kvn_assert(line);
    if (*line == NULL) {
        if (*output == NULL || *olen < 1) {
            *output = static_cast<char *>(kvn_realloc(*output, 1));
            *olen = 1;
        }
        (*output)[0] = '\0';
        return 0;
    }
    // strchr would find the terminator when asked for '\0', and *line would then move past the end
    // of the text. Without a separator the rest of the line is one field.
    const char *sep = separator != '\0' ? std::strchr(*line, separator) : NULL;
    const size_t len = sep != NULL ? static_cast<size_t>(sep - *line) : std::strlen(*line);
    if (*output == NULL || *olen < len + 1) {
        // Doubling leaves room for longer fields later: a length of 10 allocates 20 bytes. For
        // lengths 0 and 1 the double is too small for the terminator, so len + 1 is used.
        const size_t grown = 2 * len > len + 1 ? 2 * len : len + 1;
        *output = static_cast<char *>(kvn_realloc(*output, grown));
        *olen = grown;
    }
    std::memcpy(*output, *line, len);
    (*output)[len] = '\0';
    *line = sep != NULL ? sep + 1 : NULL;
    return len;
}

// Compares whole elements, so "no" is not found in "nodata,now". An empty value matches an empty
// element, including the only one of an empty list.
int str_in_list(const char *list, const char *value, char delimiter) {
    if (list == NULL || value == NULL)
        return FAIL;
    const std::string_view v(value);
    for (const char *start = list;;) {
        const char *end = start;
        while (*end != '\0' && *end != delimiter)
            end++;
        if (std::string_view(start, static_cast<size_t>(end - start)) == v)
            return SUCCEED;
        // Tested after the comparison, so that the last element, which has no delimiter behind it,
        // is compared too.
        if (*end == '\0')
            return FAIL;
        start = end + 1;
    }
}
