// SPDX-License-Identifier: BSD-3-Clause
/* briqctl - lists drives and card devices, shows what the card's controller
 * reports, exchanges APDUs with the smart card, from the command line or from
 * a script, and watches drives and media come and go. Everything the user
 * gives is checked before any card is touched. */
/* ppoll, pipe2 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "briq.h"
#include "briq_linux.h"
#include "describe.h"
#include "hex.h"
#include "plan.h"

#ifndef BRIQCTL_VERSION
/* Parses the whole command line into an Options record and an ordered plan of card steps, and only
   then acts on it. main goes through the listings, one card session and watching in that order,
   and a failure in one stage skips the later ones. A session connects, runs the planned steps
   until one fails, and then undoes what it set up in reverse order. Functions hand back exit
   statuses rather than library codes: report_failure prints the library code and turns it into
   status 1. Facts go to standard output, errors and the trace to standard error. */
#define BRIQCTL_VERSION "unknown"
#endif

/* Exit statuses besides 0. */
enum { EXIT_CARD = 1, EXIT_USAGE = 2 };

/* What the command line asked for; filled by parse_arguments, read-only
 * after it. */
typedef struct {
    int list_drives;
    int list_devices;
    int watch;
    char device[4]; /* "E:", or empty for the first card device */
    int special;
    int long_mode;
    int transaction;
    int dry_run;
    int verbose;
    int card_actions; /* card actions given (a script may hold no step) */
    Plan plan;
} Options;

/* ---- Command line -------------------------------------------------------- */

typedef enum {
    OPT_LIST_DRIVES,
    OPT_LIST_DEVICES,
    OPT_WATCH,
    OPT_DEVICE,
    /* OPT_IO_TYPE to OPT_FILE: the card actions */
    OPT_IO_TYPE,
    OPT_FIRMWARE,
    OPT_FLASH_ID,
    OPT_INFO,
    OPT_ATR,
    OPT_SEND,
    OPT_FILE,
    OPT_SPECIAL,
    OPT_LONG,
    OPT_TRANSACTION,
    OPT_DRY_RUN,
    OPT_VERBOSE,
    OPT_HELP,
    OPT_VERSION,
} OptionId;

/* Every option once: its short and long names, whether it takes a value.
 * The parser and nothing else reads this table. */
static const struct {
    char short_name; /* 0: long form only */
    const char* long_name;
    int takes_argument;
    OptionId id;
} kOptions[] = {
    {'l', "list-drives", 0, OPT_LIST_DRIVES},
    {'L', "list-devices", 0, OPT_LIST_DEVICES},
    {'w', "watch", 0, OPT_WATCH},
    {'d', "device", 1, OPT_DEVICE},
    {'t', "io-type", 0, OPT_IO_TYPE},
    {'F', "firmware", 0, OPT_FIRMWARE},
    {'I', "flash-id", 0, OPT_FLASH_ID},
    {'i', "info", 0, OPT_INFO},
    {'a', "atr", 0, OPT_ATR},
    {'s', "send", 1, OPT_SEND},
    {'f', "file", 1, OPT_FILE},
    {0, "special", 0, OPT_SPECIAL},
    {0, "long", 0, OPT_LONG},
    {0, "transaction", 0, OPT_TRANSACTION},
    {'n', "dry-run", 0, OPT_DRY_RUN},
    {'v', "verbose", 0, OPT_VERBOSE},
    {'h', "help", 0, OPT_HELP},
    {'V', "version", 0, OPT_VERSION},
};
#define OPTION_COUNT (sizeof kOptions / sizeof kOptions[0])

static void print_help(void) {
    fputs(
        "Usage: briqctl [OPTIONS]\n"
        "Talks to the smart card inside an SD memory card.\n"
        "\n"
        "Listing:\n"
        "  -l, --list-drives      list the removable drives that may hold a card\n"
        "  -L, --list-devices     list the drives whose card answers: a command is\n"
        "                         written to each drive's hidden file KOLV_IO.CRD,\n"
        "                         which is made where it is missing\n"
        "  -w, --watch            print a line per drive or medium that comes or goes,\n"
        "                         until Ctrl-C; with -L also the card devices after\n"
        "                         each change\n"
        "\n"
        "Card actions, run in the order given after connecting:\n"
        "  -d, --device DRIVE     connect to the card in DRIVE (E: or E); without it\n"
        "                         the first card device found is used\n"
        "  -t, --io-type          print the card's IO type\n"
        "  -F, --firmware         print the controller's firmware version\n"
        "  -I, --flash-id         print the controller's flash id\n"
        "  -i, --info             the three above\n"
        "  -a, --atr              reset the card and print its answer-to-reset\n"
        "  -s, --send APDU        send an APDU in hex, e.g. \"00 A4 04 00 02 3F 00\"\n"
        "                         (spaces and colons optional); may be repeated\n"
        "  -f, --file FILE        run an APDU script (\"-\" reads standard input): one\n"
        "                         APDU in hex or the word reset per line; # starts a\n"
        "                         comment, blank lines are skipped\n"
        "      --special          send APDUs with the special transmit form\n"
        "      --long             send APDUs as long commands (transmit mode 1)\n"
        "      --transaction      hold the card's transaction for the whole session\n"
        "\n"
        "Other:\n"
        "  -n, --dry-run          check and print the card actions; touch no card\n"
        "  -v, --verbose          trace every library call, command and response\n"
        "                         (on standard error)\n"
        "  -h, --help             show this help\n"
        "  -V, --version          show the version\n"
        "\n"
        "Output, one line per fact:\n"
        "  Removable drive: E:      Card device: E:      Connected: E:\n"
        "  IO type: 2               Flash ID: <hex>      ATR: <hex>\n"
        "  Firmware: <hex> \"<text>\"\n"
        "  > <command>              < <data> SW1 SW2 : <meaning>\n"
        "  2026-12-25 10:00:00.000 E: medium inserted   (--watch; also drive added,\n"
        "                         drive removed, medium removed, events lost: N)\n"
        "\n"
        "Exit status: 0 success, 1 card or library error, 2 usage error.\n",
        stdout);
}

/* Returns the exit status so that callers can write "return usage_error(...)". The message gets
   its line end here and should not bring its own. */
static int usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("briqctl: ", stderr);
    vfprintf(stderr, format, args);
    fputs("\nTry 'briqctl --help'.\n", stderr);
    va_end(args);
    return EXIT_USAGE;
}

/* "E:", "e", "E:\" -> "E:"; anything else is refused. */
static int set_device(Options* o, const char* name) {
    size_t n = strlen(name);
    char letter = name[0];
    if (letter >= 'a' && letter <= 'z') {
        letter = (char)(letter - 'a' + 'A');
    }
    /* An empty name is refused as well: its first character is the terminating zero, which is no
       letter. The length is compared before name[1] and name[2] are looked at. */
    int ok =
        letter >= 'A' && letter <= 'Z' &&
        (n == 1 || (n == 2 && name[1] == ':') || (n == 3 && name[1] == ':' && name[2] == '\\'));
    if (!ok) {
        return usage_error("bad drive name '%s' (a drive letter such as E: is expected)", name);
    }
    /* Three characters with the terminator, which fit device[4]. A repeated -d overwrites the
       earlier one, so the last drive given counts. */
    o->device[0] = letter;
    o->device[1] = ':';
    o->device[2] = '\0';
    return 0;
}

/* Appends a card action without data; origin names it in error messages. */
static int add_step(Options* o, StepKind kind, const char* origin) {
    if (plan_add(&o->plan, kind, NULL, 0, origin) != 0) {
        fputs("briqctl: out of memory\n", stderr);
        return EXIT_CARD;
    }
    return 0;
}

/* One option with its value into o. Card actions are turned into plan steps
 * here, so that a bad APDU or script line is refused before any card is
 * touched. */
static int apply_option(Options* o, OptionId id, const char* argument, int* send_count, int* stop) {
    if (id >= OPT_IO_TYPE && id <= OPT_FILE) {
        o->card_actions = 1;
    }
    switch (id) {
        case OPT_LIST_DRIVES:
            o->list_drives = 1;
            return 0;
        case OPT_LIST_DEVICES:
            o->list_devices = 1;
            return 0;
        case OPT_WATCH:
            o->watch = 1;
            return 0;
        case OPT_DEVICE:
            return set_device(o, argument);
        case OPT_IO_TYPE:
            return add_step(o, STEP_IO_TYPE, "-t");
        case OPT_FIRMWARE:
            return add_step(o, STEP_FIRMWARE, "-F");
        case OPT_FLASH_ID:
            return add_step(o, STEP_FLASH_ID, "-I");
        case OPT_INFO: {
            int rc = add_step(o, STEP_IO_TYPE, "-i");
            if (rc == 0) {
                rc = add_step(o, STEP_FIRMWARE, "-i");
            }
            return rc == 0 ? add_step(o, STEP_FLASH_ID, "-i") : rc;
        }
        case OPT_ATR:
            return add_step(o, STEP_RESET, "-a");
        case OPT_SEND: {
            char origin[40];
            char why[128];
            size_t length = 0;
            snprintf(origin, sizeof origin, "-s argument %d", ++*send_count);
            uint8_t* apdu = hex_parse_apdu(argument, strlen(argument), &length, why, sizeof why);
            if (apdu == NULL) {
                return usage_error("%s: %s", origin, why);
            }
            if (plan_add(&o->plan, STEP_APDU, apdu, length, origin) != 0) {
                fputs("briqctl: out of memory\n", stderr);
                return EXIT_CARD;
            }
            return 0;
        }
        case OPT_FILE: {
            char why[512];
            if (plan_add_script(&o->plan, argument, why, sizeof why) != 0) {
                return usage_error("%s", why);
            }
            return 0;
        }
        case OPT_SPECIAL:
            o->special = 1;
            return 0;
        case OPT_LONG:
            o->long_mode = 1;
            return 0;
        case OPT_TRANSACTION:
            o->transaction = 1;
            return 0;
        case OPT_DRY_RUN:
            o->dry_run = 1;
            return 0;
        case OPT_VERBOSE:
            o->verbose = 1;
            setenv("BRIQ_LOG", "debug", 0); /* the library's own log too, unless set */
            return 0;
        case OPT_HELP:
            print_help();
            *stop = 1;
            return 0;
        case OPT_VERSION:
            printf("briqctl %s\n", BRIQCTL_VERSION);
            *stop = 1;
            return 0;
    }
    return usage_error("internal: unhandled option");
}

/* Returns 0 to go on, or the exit status; *stop is set when --help or
 * --version has already answered. */
static int parse_arguments(int argc, char** argv, Options* o, int* stop) {
    int send_count = 0;
    *stop = 0;
    /* Stops at the first --help or --version, so later arguments are not even checked; an error in
       an earlier argument is still reported first. */
    for (int i = 1; i < argc && !*stop; ++i) {
        const char* arg = argv[i];
        /* There are no positional arguments, so "--" may only come last; a word after it is
           refused. */
        if (strcmp(arg, "--") == 0) {
            if (i + 1 < argc) {
                return usage_error("unexpected argument '%s'", argv[i + 1]);
            }
            break;
        }
        /* A lone "-" is refused here too. As the value of -f it never gets this far, because the
           option consumes it. */
        if (arg[0] != '-' || arg[1] == '\0') {
            return usage_error("unexpected argument '%s'", arg);
        }
        if (arg[1] == '-') {
            const char* name = arg + 2;
            const char* equals = strchr(name, '=');
            size_t name_length = equals != NULL ? (size_t)(equals - name) : strlen(name);
            size_t k = 0;
            /* Both length and characters must match, so abbreviations are not accepted: "--list"
               finds neither "list-drives" nor "list-devices". For "--send=00A4" the name length is
               4, up to the equals sign. */
            while (k < OPTION_COUNT && (strlen(kOptions[k].long_name) != name_length ||
                                        strncmp(kOptions[k].long_name, name, name_length) != 0)) {
                ++k;
            }
            if (k == OPTION_COUNT) {
                return usage_error("unknown option '--%.*s'", (int)name_length, name);
            }
            const char* value = NULL;
            if (kOptions[k].takes_argument) {
                if (equals != NULL) {
                    value = equals + 1;
                } else if (i + 1 < argc) {
                    /* The next argument is taken as it stands, even if it begins with a dash, and
                       the increment keeps the loop from reading it again as an option. */
                    value = argv[++i];
                } else {
                    return usage_error("option '--%s' needs an argument", kOptions[k].long_name);
                }
            } else if (equals != NULL) {
                return usage_error("option '--%s' takes no argument", kOptions[k].long_name);
            }
            int rc = apply_option(o, kOptions[k].id, value, &send_count, stop);
            if (rc != 0) {
                return rc;
            }
            continue;
        }
        /* A cluster of short options; one that takes an argument ends it. */
        for (const char* p = arg + 1; *p != '\0' && !*stop; ++p) {
            size_t k = 0;
            /* Entries with short_name 0 cannot match, because the loop ends before *p is 0. */
            while (k < OPTION_COUNT && kOptions[k].short_name != *p) {
                ++k;
            }
            if (k == OPTION_COUNT) {
                return usage_error("unknown option '-%c'", *p);
            }
            const char* value = NULL;
            if (kOptions[k].takes_argument) {
                /* The rest of the cluster is the value if there is one: "-vs00A4" sets verbose and
                   sends 00A4, while "-vs 00A4" takes the next argument. */
                if (p[1] != '\0') {
                    value = p + 1;
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    return usage_error("option '-%c' needs an argument", *p);
                }
            }
            int rc = apply_option(o, kOptions[k].id, value, &send_count, stop);
            if (rc != 0) {
                return rc;
            }
            /* The value used up the rest of this argument; going on would read its characters as
               options. */
            if (value != NULL) {
                break;
            }
        }
    }
    /* Modifiers such as -v, -n or --transaction do not count as something to do. -d alone does: it
       connects to the drive and disconnects again. */
    if (!*stop && !o->list_drives && !o->list_devices && !o->watch && o->device[0] == '\0' &&
        !o->card_actions) {
        return usage_error("nothing to do: give -l, -L, -w, -d, -s, -f or another action");
    }
    /* Because of this check a single run never has both a card session and a watch. */
    if (!*stop && o->watch && (o->device[0] != '\0' || o->card_actions)) {
        return usage_error("--watch takes no card actions (only -l and -L)");
    }
    return 0;
}

/* ---- Tracing and reporting ---------------------------------------------- */

/* Wall-clock milliseconds, for the durations of the -v trace. */
static double now_ms(void) {
    struct timespec ts;
    if (timespec_get(&ts, TIME_UTC) != TIME_UTC) {
        return 0.0;
    }
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* One line of the -v trace: "* CALL = RESULT in N ms". */
static void trace_call(const Options* o, const char* call, int32_t rc, double started) {
    if (!o->verbose) {
        return;
    }
    char text[DESCRIBE_TEXT_MAX];
    fprintf(stderr, "* %s = %s in %.1f ms\n", call, describe_result(rc, text, sizeof text),
            now_ms() - started);
}

static void trace_bytes(const Options* o, const char* what, const uint8_t* bytes, size_t length) {
    if (!o->verbose) {
        return;
    }
    fprintf(stderr, "* %s (%zu bytes)\n", what, length);
    hex_dump(stderr, "*   ", bytes, length);
}

/* "briqctl: [WHERE: ]CALL: RESULT" */
static int report_failure(const char* where, const char* call, int32_t rc) {
    char text[DESCRIBE_TEXT_MAX];
    fprintf(stderr, "briqctl: %s%s%s: %s\n", where != NULL ? where : "", where != NULL ? ": " : "",
            call, describe_result(rc, text, sizeof text));
    return EXIT_CARD;
}

/* ---- Listing ------------------------------------------------------------- */

typedef int32_t(BRIQAPI* ListFunction)(char* buffer, uint32_t* size, int32_t* count);

/* Fetches a multi-string list with one call where the list fits, so that
 * device probing is not done twice. *list is malloc'd and always ends in two
 * zero bytes. */
static int32_t fetch_list(const Options* o, ListFunction function, const char* name, char** list,
                          int32_t* count) {
    uint32_t capacity = 1024;
    for (int attempt = 0; attempt < 4; ++attempt) {
        /* calloc sets the two extra bytes to zero and the library is told only capacity, so the
           closing zeros remain even behind a completely filled buffer. */
        char* buffer = calloc(1, (size_t)capacity + 2);
        if (buffer == NULL) {
            return BRIQ_ERR_NO_MEMORY;
        }
        uint32_t size = capacity;
        double started = now_ms();
        int32_t rc = function(buffer, &size, count);
        char call[64];
        snprintf(call, sizeof call, "%s(capacity %u)", name, (unsigned)capacity);
        trace_call(o, call, rc, started);
        if (rc == BRIQ_OK) {
            *list = buffer;
            return BRIQ_OK;
        }
        free(buffer);
        /* A retry makes sense only if the library asked for more than it was given. The same or a
           smaller size would repeat the same failure, so the code is returned at once. */
        if (rc != BRIQ_ERR_BUFFER_TOO_SMALL || size <= capacity) {
            return rc;
        }
        /* The needed size may grow again between two calls, for instance when a drive is added,
           hence up to four attempts and not just two. */
        capacity = size;
    }
    return BRIQ_ERR_BUFFER_TOO_SMALL;
}

/* "LABEL: E:" per item and "COUNT_LABEL: N" on out; 1 when the call failed. */
static int print_list(FILE* out, const Options* o, ListFunction function, const char* name,
                      const char* item_label, const char* count_label) {
    char* list = NULL;
    int32_t count = 0;
    int32_t rc = fetch_list(o, function, name, &list, &count);
    if (rc != BRIQ_OK) {
        return report_failure(NULL, name, rc);
    }
    for (const char* p = list; *p != '\0'; p += strlen(p) + 1) {
        fprintf(out, "%s: %s\n", item_label, p);
    }
    fprintf(out, "%s: %ld\n", count_label, (long)count);
    free(list);
    return 0;
}

/* The -l and -L listings, as asked, on out; stops at the first failure. */
static int print_lists(FILE* out, const Options* o, int drives, int devices) {
    int status = 0;
    if (drives) {
        status = print_list(out, o, BRIQListRemovableDrives, "BRIQListRemovableDrives",
                            "Removable drive", "Removable drives");
    }
    if (status == 0 && devices) {
        status = print_list(out, o, BRIQListDevs, "BRIQListDevs", "Card device", "Card devices");
    }
    return status;
}

/* Why a write to standard output failed, taken at once: later calls (the
 * reads of the event loop) overwrite errno before the check. */
static int g_output_errno;

static void note_output(void) {
    if (ferror(stdout) && g_output_errno == 0) {
        g_output_errno = errno != 0 ? errno : EIO;
    }
}

/* 0 when everything written so far reached standard output; else says why
 * (a closed pipe with SIGPIPE ignored, a closed descriptor, a full disk) and
 * returns the exit status 1. */
static int check_output(void) {
    if (fflush(stdout) == 0 && !ferror(stdout)) {
        return 0;
    }
    note_output();
    fprintf(stderr, "briqctl: cannot write to standard output: %s\n", strerror(g_output_errno));
    return EXIT_CARD;
}

/* ---- Card steps ---------------------------------------------------------- */

/* Each card step prints its facts on stdout and reports a failure by the
 * step's origin ("-s argument 2", "script.apdu:4"); 1 on failure. */
static int show_io_type(const Options* o, BRIQ_HANDLE handle, const Step* step) {
    uint32_t io_type = 0;
    double started = now_ms();
    int32_t rc = BRIQGetSCIOType(handle, &io_type);
    trace_call(o, "BRIQGetSCIOType", rc, started);
    if (rc != BRIQ_OK) {
        return report_failure(step->origin, "BRIQGetSCIOType", rc);
    }
    printf("IO type: %u\n", (unsigned)io_type);
    return 0;
}

typedef int32_t(BRIQAPI* InfoFunction)(BRIQ_HANDLE handle, uint8_t* buffer, uint32_t* length);

/* Firmware version or flash id, with their data printed in hex and, when
 * with_text is set, as text. */
static int show_info(const Options* o, BRIQ_HANDLE handle, const Step* step, InfoFunction function,
                     const char* name, const char* label, int with_text) {
    /* The controller's reply is one sector; the retry covers a larger one. */
    uint32_t capacity = 512;
    uint8_t* data = NULL;
    uint32_t length = 0;
    /* Starts as "too small" so that the loop is entered. A second such answer ends the loop and is
       reported as a failure. */
    int32_t rc = BRIQ_ERR_BUFFER_TOO_SMALL;
    for (int attempt = 0; attempt < 2 && rc == BRIQ_ERR_BUFFER_TOO_SMALL; ++attempt) {
        free(data);
        data = malloc(capacity);
        if (data == NULL) {
            return report_failure(step->origin, name, BRIQ_ERR_NO_MEMORY);
        }
        length = capacity;
        double started = now_ms();
        rc = function(handle, data, &length);
        trace_call(o, name, rc, started);
        /* After a refusal length holds the size the library asked for, which the second attempt
           allocates. */
        capacity = length;
    }
    if (rc != BRIQ_OK) {
        free(data);
        return report_failure(step->origin, name, rc);
    }
    trace_bytes(o, label, data, length);
    printf("%s: ", label);
    hex_print(stdout, data, length);
    if (with_text) {
        /* The label already ends in a blank, so one is needed before the quote only when hex bytes
           came between. With no data the line reads: Firmware: "". */
        fputs(length > 0 ? " \"" : "\"", stdout);
        for (uint32_t i = 0; i < length; ++i) {
            /* hex_printable turns a double quote into a dot, so the text cannot contain the quote
               that closes it. */
            putchar(hex_printable(data[i]));
        }
        putchar('"');
    }
    putchar('\n');
    free(data);
    return 0;
}

static int reset_card(const Options* o, BRIQ_HANDLE handle, const Step* step) {
    uint8_t atr[64];
    /* Goes in as the size of the buffer and comes back as the number of bytes received. */
    uint32_t length = sizeof atr;
    double started = now_ms();
    int32_t rc = BRIQResetCard(handle, atr, &length);
    trace_call(o, "BRIQResetCard", rc, started);
    if (rc != BRIQ_OK) {
        return report_failure(step->origin, "BRIQResetCard", rc);
    }
    trace_bytes(o, "answer-to-reset", atr, length);
    /* A successful reset without bytes is a result of its own and not a failure, so the step still
       returns 0. */
    if (length == 0) {
        puts("ATR: none (warm reset)");
    } else {
        fputs("ATR: ", stdout);
        hex_print(stdout, atr, length);
        putchar('\n');
    }
    return 0;
}

/* The response buffer is static, which keeps it off the stack; the next APDU overwrites it, so the
   answer is printed before returning. */
static int send_apdu(const Options* o, BRIQ_HANDLE handle, const Step* step) {
    /* The largest response any IO type delivers. */
    static uint8_t response[8704];
    const char* name = o->special ? "BRIQTransmitSpecial" : "BRIQTransmit";
    int32_t mode = o->long_mode ? BRIQ_MODE_LONG : BRIQ_MODE_NORMAL;

    /* Printed before the call, so the output shows which command was under way if the library then
       fails. */
    fputs("> ", stdout);
    hex_print(stdout, step->apdu, step->length);
    putchar('\n');
    trace_bytes(o, "command", step->apdu, step->length);

    uint32_t length = sizeof response;
    uint32_t sw = 0;
    double started = now_ms();
    int32_t rc = o->special ? BRIQTransmitSpecial(handle, step->apdu, (uint32_t)step->length, mode,
                                                  response, &length, &sw)
                            : BRIQTransmit(handle, step->apdu, (uint32_t)step->length, mode,
                                           response, &length, &sw);
    char call[80];
    snprintf(call, sizeof call, "%s(%zu bytes, mode %d)", name, step->length, (int)mode);
    trace_call(o, call, rc, started);
    /* Only a library failure stops the plan. An error status from the card, such as 6A82, is
       printed with its meaning and the step still returns 0, so the next APDU is sent. */
    if (rc != BRIQ_OK) {
        return report_failure(step->origin, name, rc);
    }
    if (o->verbose) {
        /* The library delivers data and status word separately; the trace joins them again as the
           card sends them: data 01 02 with sw 0x9000 becomes 01 02 90 00. The two extra bytes
           leave room behind a full response. */
        uint8_t raw[sizeof response + 2];
        memcpy(raw, response, length);
        raw[length] = (uint8_t)(sw >> 8);
        raw[length + 1] = (uint8_t)sw;
        trace_bytes(o, "response", raw, (size_t)length + 2);
    }
    char meaning[DESCRIBE_TEXT_MAX];
    fputs("< ", stdout);
    hex_print(stdout, response, length);
    /* The blank separates data from the status word and is left out when there is no data: "< 90
       00 : success". */
    printf("%s%02X %02X : %s\n", length > 0 ? " " : "", (unsigned)(sw >> 8) & 0xFFu,
           (unsigned)sw & 0xFFu, describe_sw(sw, meaning, sizeof meaning));
    return 0;
}

/* The one place where a step kind is tied to its library call. A new StepKind needs a case here
   and one in print_plan. */
static int run_step(const Options* o, BRIQ_HANDLE handle, const Step* step) {
    switch (step->kind) {
        case STEP_APDU:
            return send_apdu(o, handle, step);
        case STEP_RESET:
            return reset_card(o, handle, step);
        case STEP_IO_TYPE:
            return show_io_type(o, handle, step);
        case STEP_FIRMWARE:
            return show_info(o, handle, step, BRIQGetFirmwareVer, "BRIQGetFirmwareVer", "Firmware",
                             1);
        case STEP_FLASH_ID:
            return show_info(o, handle, step, BRIQGetFlashID, "BRIQGetFlashID", "Flash ID", 0);
    }
    /* Reached only by a kind without a case above; it ends the session with status 1 and no
       message of its own. */
    return EXIT_CARD;
}

/* ---- Session ------------------------------------------------------------- */

/* Without -d, the session takes the first drive whose card answers. */
static int pick_first_device(const Options* o, char* drive, size_t size) {
    char* list = NULL;
    int32_t count = 0;
    int32_t rc = fetch_list(o, BRIQListDevs, "BRIQListDevs", &list, &count);
    if (rc != BRIQ_OK) {
        return report_failure(NULL, "BRIQListDevs", rc);
    }
    /* A successful call may still find nothing. That is treated as an error here, because the
       session needs a drive to connect to. */
    if (list[0] == '\0') {
        free(list);
        fputs("briqctl: no card device found\n", stderr);
        return EXIT_CARD;
    }
    /* "%s" stops at the first zero, which picks exactly the first string of the list. */
    snprintf(drive, size, "%s", list);
    free(list);
    return 0;
}

/* Connects, runs the plan in order (inside one transaction with
 * --transaction) and disconnects; the first failure stops the plan, but the
 * transaction is ended and the device disconnected whatever happened. */
static int run_session(const Options* o) {
    char drive[40];
    if (o->device[0] != '\0') {
        snprintf(drive, sizeof drive, "%s", o->device);
    } else {
        int status = pick_first_device(o, drive, sizeof drive);
        if (status != 0) {
            return status;
        }
    }

    char call[64];
    /* The drive is part of the call text, so both the trace and a failure message show which one
       was tried, also when it was picked automatically. */
    snprintf(call, sizeof call, "BRIQConnectDev(%s)", drive);
    BRIQ_HANDLE handle = NULL;
    double started = now_ms();
    int32_t rc = BRIQConnectDev(drive, &handle);
    trace_call(o, call, rc, started);
    if (rc != BRIQ_OK) {
        return report_failure(NULL, call, rc);
    }
    printf("Connected: %s\n", drive);

    int status = 0;
    /* Kept apart from o->transaction, so that a transaction is ended only if beginning it
       succeeded. */
    int in_transaction = 0;
    if (o->transaction) {
        started = now_ms();
        rc = BRIQBeginTransaction(handle);
        trace_call(o, "BRIQBeginTransaction", rc, started);
        if (rc != BRIQ_OK) {
            status = report_failure(NULL, "BRIQBeginTransaction", rc);
        } else {
            in_transaction = 1;
        }
    }
    /* A failed BRIQBeginTransaction has set status, so no step runs without the requested
       transaction. Otherwise the first failing step ends the loop. */
    for (size_t i = 0; i < o->plan.count && status == 0; ++i) {
        status = run_step(o, handle, &o->plan.steps[i]);
    }
    /* Runs after a failed step too, and before disconnecting, since it still needs the handle. */
    if (in_transaction) {
        started = now_ms();
        int32_t end = BRIQEndTransaction(handle);
        trace_call(o, "BRIQEndTransaction", end, started);
        /* The first failure has been reported and determines the exit status; later ones during
           clean-up show only in the -v trace. */
        if (end != BRIQ_OK && status == 0) {
            status = report_failure(NULL, "BRIQEndTransaction", end);
        }
    }
    started = now_ms();
    rc = BRIQDisconnectDev(handle);
    trace_call(o, "BRIQDisconnectDev", rc, started);
    if (rc != BRIQ_OK && status == 0) {
        status = report_failure(NULL, "BRIQDisconnectDev", rc);
    }
    return status;
}

/* ---- Watching ------------------------------------------------------------ */

/* Set by SIGINT and SIGTERM, which reach the watch only inside ppoll. */
static volatile sig_atomic_t g_interrupted;

/* Only sets a flag, because stdio and most library functions must not be called from a signal
   handler. The loop in watch_drives reads the flag. */
static void on_interrupt(int signal_number) {
    (void)signal_number;
    g_interrupted = 1;
}

/* "2026-12-25 10:00:00.123 " in local time. */
static void print_timestamp(void) {
    struct timespec ts;
    struct tm local;
    char text[32];
    /* If the time cannot be had, "- " takes its place, so that the event itself is still printed. */
    if (timespec_get(&ts, TIME_UTC) != TIME_UTC || localtime_r(&ts.tv_sec, &local) == NULL ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        fputs("- ", stdout);
        return;
    }
    /* Whole milliseconds, cut and not rounded: 7,900,000 ns gives 7, padded to "007". */
    printf("%s.%03ld ", text, ts.tv_nsec / 1000000);
}

static const char* event_text(uint32_t event) {
    switch (event) {
        case BRIQ_EVENT_DRIVE_ADDED:
            return "drive added";
        case BRIQ_EVENT_DRIVE_REMOVED:
            return "drive removed";
        case BRIQ_EVENT_MEDIA_INSERTED:
            return "medium inserted";
        case BRIQ_EVENT_MEDIA_REMOVED:
            return "medium removed";
        default:
            return "unknown event";
    }
}

/* Prints every record waiting on fd; returns how many there were. */
static int print_events(int fd) {
    int printed = 0;
    BRIQ_EVENT e;
    while (read(fd, &e, sizeof e) == (ssize_t)sizeof e) {
        if (e.lost != 0) {
            print_timestamp();
            printf("events lost: %u\n", (unsigned)e.lost);
            note_output();
        }
        print_timestamp();
        printf("%c: %s\n", e.drive >= 'A' && e.drive <= 'Z' ? (char)e.drive : '?',
               event_text(e.event));
        note_output();
        ++printed;
    }
    return printed;
}

/* A listing runs on a thread of its own: BRIQListDevs probes every drive,
 * and on a drive whose server is stopped (a hung mount) it never returns. The
 * main thread keeps printing events and answering signals meanwhile, and
 * prints the listing's text when the thread says it is done. */
typedef struct {
    const Options* options;
    int drives;  /* -l */
    int devices; /* -L */
    pthread_t thread;
    int running;
    int done[2]; /* the thread writes one byte to done[1] at the end */
    char* text;  /* what the listing printed, for the main thread */
    size_t length;
    int status;
} Listing;

/* How long an interrupted watch waits for a listing under way (the watch
 * must end within a second even when the listing hangs). */
enum { kListingGraceMs = 300 };

static void* run_listing(void* argument) {
    Listing* l = argument;
    FILE* out = open_memstream(&l->text, &l->length);
    if (out == NULL) {
        fputs("briqctl: out of memory\n", stderr);
        l->status = EXIT_CARD;
    } else {
        l->status = print_lists(out, l->options, l->drives, l->devices);
        fclose(out);
    }
    char byte = 1;
    ssize_t ignored = write(l->done[1], &byte, 1);
    (void)ignored; /* a pipe with room for it: nothing else is written there */
    return NULL;
}

/* Starts a listing; 1 with a message when no thread could be started. The
 * thread has SIGINT and SIGTERM blocked, as the main thread has them outside
 * ppoll, so the signals reach the main thread only. */
static int start_listing(Listing* l, int drives, int devices) {
    l->drives = drives;
    l->devices = devices;
    l->text = NULL;
    l->length = 0;
    l->status = 0;
    int rc = pthread_create(&l->thread, NULL, run_listing, l);
    if (rc != 0) {
        fprintf(stderr, "briqctl: cannot start the listing: %s\n", strerror(rc));
        return EXIT_CARD;
    }
    l->running = 1;
    return 0;
}

/* The listing that said it is done: its text to standard output; its status
 * (1 when a call failed or the text could not be written). */
static int finish_listing(Listing* l) {
    char byte;
    ssize_t ignored = read(l->done[0], &byte, 1);
    (void)ignored;
    pthread_join(l->thread, NULL);
    l->running = 0;
    if (l->text != NULL) {
        fwrite(l->text, 1, l->length, stdout);
        note_output();
        free(l->text);
        l->text = NULL;
    }
    int status = check_output();
    return status != 0 ? status : l->status;
}

/* Until SIGINT or SIGTERM: one line per drive or medium event, the listings
 * of -l and -L first, and with -L the card devices after each batch of
 * events. The registration comes before the first listing, so that no change
 * falls between what the listing shows and the first event. */
static int watch_drives(const Options* o) {
    sigset_t blocked;
    sigset_t waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    /* The signals arrive only inside ppoll, so none is lost between checks. */
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    Listing listing;
    memset(&listing, 0, sizeof listing);
    listing.options = o;
    if (pipe2(listing.done, O_CLOEXEC) != 0) {
        fprintf(stderr, "briqctl: cannot make a pipe: %s\n", strerror(errno));
        return EXIT_CARD;
    }
    void* window = NULL;
    int fd = -1;
    double started = now_ms();
    int32_t rc = BRIQCreateEventWindow(&window, &fd);
    trace_call(o, "BRIQCreateEventWindow", rc, started);
    if (rc != BRIQ_OK) {
        return report_failure(NULL, "BRIQCreateEventWindow", rc);
    }
    uint32_t registration = 0;
    started = now_ms();
    rc = BRIQRegisterHWPNP(window, 0x8001, &registration);
    trace_call(o, "BRIQRegisterHWPNP", rc, started);
    if (rc != BRIQ_OK) {
        BRIQDestroyEventWindow(window);
        return report_failure(NULL, "BRIQRegisterHWPNP", rc);
    }
    fputs("Watching drives and media; Ctrl-C ends.\n", stderr);
    int status = 0;
    int again = 0; /* events came while a listing ran: list once more after it */
    if (o->list_drives || o->list_devices) {
        status = start_listing(&listing, o->list_drives, o->list_devices);
    }
    while (!g_interrupted && status == 0) {
        /* Standard output with no events asked: a pipe whose reader went
         * reports POLLERR, so the watch ends without waiting for a change. */
        struct pollfd p[3] = {{fd, POLLIN, 0},
                              {listing.running ? listing.done[0] : -1, POLLIN, 0},
                              {STDOUT_FILENO, 0, 0}};
        int n = ppoll(p, 3, NULL, &waiting);
        if (n < 0) {
            if (errno != EINTR) {
                status = report_failure(NULL, "poll", BRIQ_ERR_FAILED);
            }
            continue;
        }
        if (p[2].revents & (POLLERR | POLLHUP)) {
            fputs("briqctl: standard output was closed\n", stderr);
            status = EXIT_CARD;
            break;
        }
        if ((p[0].revents & POLLIN) && print_events(fd) > 0) {
            status = check_output();
            again = o->list_devices;
        }
        if (status == 0 && (p[1].revents & POLLIN)) {
            status = finish_listing(&listing);
        }
        if (status == 0 && again && !listing.running) {
            again = 0;
            status = start_listing(&listing, 0, 1);
        }
    }
    if (listing.running && status == 0) {
        /* A listing under way is given a moment to end, so that an
         * interrupted watch still prints it. */
        struct pollfd p = {listing.done[0], POLLIN, 0};
        if (poll(&p, 1, kListingGraceMs) == 1) {
            status = finish_listing(&listing);
        }
    }
    if (listing.running) {
        /* The listing hangs on a drive and cannot be called off: nothing the
         * library holds outlives the process, so leave at once (exit would
         * run the library's teardown under the listing's feet). What was
         * printed is flushed first. */
        int flushed = check_output();
        _exit(status != 0 ? status : flushed);
    }
    BRIQUnregisterHWPNP(registration);
    BRIQDestroyEventWindow(window);
    close(listing.done[0]);
    close(listing.done[1]);
    return status;
}

/* --dry-run: the card actions as they would run, one line each. */
static void print_plan(const Options* o) {
    for (size_t i = 0; i < o->plan.count; ++i) {
        const Step* step = &o->plan.steps[i];
        switch (step->kind) {
            case STEP_APDU:
                fputs("> ", stdout);
                hex_print(stdout, step->apdu, step->length);
                putchar('\n');
                break;
            case STEP_RESET:
                puts("reset");
                break;
            case STEP_IO_TYPE:
                puts("io-type");
                break;
            case STEP_FIRMWARE:
                puts("firmware");
                break;
            case STEP_FLASH_ID:
                puts("flash-id");
                break;
        }
    }
}

int main(int argc, char** argv) {
    /* A closed standard output stays closed: a descriptor the library opens
     * (an event socket) would otherwise become fd 1 and take our lines. Held
     * by /dev/null opened for reading, every write to it fails and is said. */
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
        int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (held >= 0 && held != STDOUT_FILENO) {
            close(held); /* fd 1 was taken meanwhile; nothing to hold */
        }
    }
    /* Keeps stdout and the stderr trace in order when both go to one file. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    Options options;
    memset(&options, 0, sizeof options);
    int stop = 0;
    int status = parse_arguments(argc, argv, &options, &stop);
    if (status != 0 || stop) {
        plan_free(&options.plan);
        return status;
    }
    if (options.dry_run) {
        print_plan(&options);
        plan_free(&options.plan);
        return 0;
    }
    if (options.watch) {
        status = watch_drives(&options); /* it lists after registering */
    } else {
        status = print_lists(stdout, &options, options.list_drives, options.list_devices);
        if (status == 0 && (options.device[0] != '\0' || options.card_actions)) {
            status = run_session(&options);
        }
    }
    plan_free(&options.plan);
    int written = check_output();
    return status != 0 ? status : written;
}
