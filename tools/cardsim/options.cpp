// SPDX-License-Identifier: BSD-3-Clause
#include "options.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cardsim {
namespace {

// A raw string, so quotes and backslashes print as typed: the \n in the text stays two characters.
// Key names, ranges and defaults are repeated here by hand and have to be changed together with
// kCardKeys and SetCardKey.
const char kUsage[] =
    R"(Usage: briq-cardsim [OPTIONS] [--card DESC]...

Hosts simulated memory cards, each behind its own FUSE mount, and enters them in
the drive map so that every program using the library finds them. Each mount holds
  root/        the drive's root directory (KOLV_IO.CRD there is the card's mailbox)
  volume.img   the raw FAT volume (SMART_IO.CRD on it is the other mailbox)
  control      read: the card's state; write "KEY VALUE" lines to change it
               (removed, write-protected, state, busy, delay-us, forced-status,
               never-answer, always-busy; and for hostile answers: answer-pid N,
               answer-sequence N, answer-length N (each "off" to stop), offering
               LIST (type-4 pieces offered in this order, e.g. 2,1 or 1,1,s96,2;
               "off"), stay-idle, shaped-answers N (answers those two shape; -1 all))

Cards
  --card DESC          add a card; DESC is DRIVE[,KEY[=VALUE]]..., e.g.
                       --card E: --card F:,io-type=4,variant=0x20,fs=fat16
  --drive DRIVE        add a card with the default settings (same as --card DRIVE)
                       Without --card or --drive there is one card, E:.
  --mount-dir DIR      card X is mounted at DIR/x (created when missing; it must be
                       empty and not a mount point). Default: $XDG_RUNTIME_DIR/briq-cardsim,
                       else /tmp/briq-cardsim-<uid>
  Card keys (in DESC, or as --KEY [VALUE] to set the default of every card):
    mount=DIR          this card's mount point
    io-type=1|2|3|4    IO type (default 1)
    variant=0|0x10|0x20  type-4 variant bits of the state byte (default 0; not 0: io-type=4)
    inactive           the smart card is not active at power-up
    state=0xNN         the card's state byte at power-up, as its controller reports
                       it in every answer: bit 7 smart card active, bits 4-6 the
                       type-4 variant, bits 0-3 the type code (0 or 2: IO type 1,
                       1: type 2, 3: type 3, 6: type 4); not with the three above
    atr=HEX            answer-to-reset (default: a 14-byte ATR)
    firmware=HEX       the firmware version the controller reports (its answer to
                       command 0xFD, which is also the probe; default "SIM 1.00")
    flash-id=HEX       the flash id the controller reports (command 0xFE)
    primed             the card is already primed
    fs=fat32|fat16     volume file system (default fat32)
    partitioned        MBR in front of the file system
    root-entries=N     FAT16 root-directory entries, 1 to 65535 (default 512)
    no-volume-mailbox  no SMART_IO.CRD on the volume
    busy=N             busy replies before each answer (default 0)
    delay-us=N         microseconds before each answer is ready (default 0)
    forced-status=N    status byte of every answer (default: the real one)
    never-answer       the mailbox keeps showing what was written
    always-busy        every poll is answered busy
    write-protected    the medium is write-protected
    removed            start with the medium removed
    command-log=FILE   append "DRIVE KIND OFFSET HEX64" per command sector received
    card=KIND          the smart card behind the controller (in DESC only):
                         builtin      the simulator's own ISO 7816-4 card (default)
                         cac          libcacard's emulated CAC card, its certificates and
                                      keys in an NSS database (cac-db, cac-certs)
                         vpcd:PORT    a virtual card that connects to 127.0.0.1:PORT with
                                      the vpcd protocol; the last one to connect is in
                                      the slot, and one that speaks out of turn is dropped
                         pcsc:READER  the card in the PC/SC reader READER, relayed (not a
                                      reader that this simulator's own cards are behind)
                       APDUs reach the card and its answers come back unchanged (one longer
                       than the frame carries: status 0x87); the answer-to-reset of a cold
                       reset (IO type 1) is the card's (at most 33 bytes). A card that
                       fails or does not answer within card-timeout gives 6F 00 to an APDU
                       and status 0x86 to a reset.
    cac-db=DIR         NSS database of card=cac (DIR or sql:DIR; default sql:/etc/pki/nssdb;
                       the same for every card=cac card of one simulator)
    cac-certs=NICK[+NICK[+NICK]]  nicknames of the certificates (with their keys) of card=cac
    cac-token=NAME     the token of cac-db that holds them (a PKCS#11 module's, such as a
                       softhsm2 token added with modutil); default: the database's own keys
    cac-pin-file=FILE  the token's PIN (first line), for a token that shows its certificates
                       only after a login; the card itself starts logged out
    card-timeout=MS    longest wait for a vpcd or PC/SC card (default 20000)
  Flag keys also take =yes|no. Numbers are decimal or 0x hex; HEX may contain ':'.

Drive map
  --dosdevices DIR     drive map directory (default: $BRIQ_DOSDEVICES); x: -> mount/root,
                       x:: -> mount/volume.img, x:.type, x:.fs, and x:.nomedia while removed.
                       Entries are written once the mounts are live and removed on exit.
  --no-dosdevices      write no drive map

Process
  --daemon             detach; returns when the cards are ready (exit 0) or failed
  --pid-file FILE      write the serving process id (removed on exit)
  --ready-fd N         write "ready\n" to fd N once every card is usable, then close it
  --ready-file FILE    create FILE containing "ready\n" at that point (removed on exit)
  --allow-other        let other users use the mounts
  --fuse-debug         FUSE request trace on stderr (foreground only)
  -h, --help           this text
  -V, --version        the version

SIGTERM, SIGINT or SIGHUP removes the drive map entries and unmounts. Exit status:
0 after a clean stop, 1 on a runtime failure, 2 on a usage error or a refusal to start.
)";

// A flag may stand alone or take =yes|no; a value key is refused without a value.
enum class Kind { kFlag, kValue };

struct KeyInfo {
    const char* name;
    Kind kind;
};

constexpr KeyInfo kCardKeys[] = {
    {"mount", Kind::kValue},         {"io-type", Kind::kValue},
    {"variant", Kind::kValue},       {"inactive", Kind::kFlag},
    {"state", Kind::kValue},         {"atr", Kind::kValue},
    {"firmware", Kind::kValue},      {"flash-id", Kind::kValue},
    {"primed", Kind::kFlag},         {"fs", Kind::kValue},
    {"partitioned", Kind::kFlag},    {"no-volume-mailbox", Kind::kFlag},
    {"busy", Kind::kValue},          {"delay-us", Kind::kValue},
    {"forced-status", Kind::kValue}, {"never-answer", Kind::kFlag},
    {"always-busy", Kind::kFlag},    {"write-protected", Kind::kFlag},
    {"removed", Kind::kFlag},        {"command-log", Kind::kValue},
    {"root-entries", Kind::kValue},  {"card", Kind::kValue},
    {"cac-db", Kind::kValue},        {"cac-certs", Kind::kValue},
    {"cac-token", Kind::kValue},     {"cac-pin-file", Kind::kValue},
    {"card-timeout", Kind::kValue},
};

const KeyInfo* FindCardKey(const std::string& name) {
    for (const KeyInfo& k : kCardKeys) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
    std::string digits;
    for (char c : text) {
        if (c == ':' || c == ' ') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// The words are matched in lower case only, and *out keeps its value when none fits.
bool ParseBool(const std::string& text, bool* out) {
    if (text == "yes" || text == "1" || text == "on" || text == "true") {
        *out = true;
        return true;
    }
    if (text == "no" || text == "0" || text == "off" || text == "false") {
        *out = false;
        return true;
    }
    return false;
}

bool ParseDrive(std::string text, char* letter) {
    if (text.size() == 2 && text[1] == ':') {
        text.pop_back();
    }
    if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return true;
}

// Sets one card key; value is null for a flag given without "=VALUE".
bool SetCardKey(CardOptions* card, const std::string& key, const std::string* value,
                std::string* error) {
    const KeyInfo* info = FindCardKey(key);
    if (!info) {
        *error = "unknown card key '" + key + "'";
        return false;
    }
    if (info->kind == Kind::kValue && !value) {
        *error = "'" + key + "' needs a value";
        return false;
    }
    auto bad = [&](const char* what) {
        *error = "bad value '" + *value + "' for " + key + " (" + what + ")";
        return false;
    };
    if (info->kind == Kind::kFlag) {
        bool on = true;
        if (value && !ParseBool(*value, &on)) {
            return bad("yes or no");
        }
        if (key == "inactive") {
            card->active = !on;
        } else if (key == "primed") {
            card->primed = on;
        } else if (key == "partitioned") {
            card->partitioned = on;
        } else if (key == "no-volume-mailbox") {
            card->volumeMailbox = !on;
        } else if (key == "never-answer") {
            card->neverAnswer = on;
        } else if (key == "always-busy") {
            card->alwaysBusy = on;
        } else if (key == "write-protected") {
            card->writeProtected = on;
        } else if (key == "removed") {
            card->removed = on;
        }
        return true;
    }
    uint64_t n = 0;
    if (key == "mount") {
        if (value->empty()) {
            return bad("a directory");
        }
        card->mountDir = *value;
    } else if (key == "io-type") {
        if (!ParseNumber(*value, 4, &n) || n < 1) {
            return bad("1 to 4");
        }
        card->ioType = static_cast<int>(n);
    } else if (key == "variant") {
        if (!ParseNumber(*value, 0x20, &n) || (n != 0 && n != 0x10 && n != 0x20)) {
            return bad("0, 0x10 or 0x20");
        }
        card->variant = static_cast<uint8_t>(n);
    } else if (key == "state") {
        if (!ParseNumber(*value, 0xFF, &n)) {
            return bad("a byte");
        }
        card->stateByte = static_cast<uint8_t>(n);
    } else if (key == "atr" || key == "firmware" || key == "flash-id") {
        std::vector<uint8_t>* target = key == "atr"        ? &card->atr
                                       : key == "firmware" ? &card->firmware
                                                           : &card->flashId;
        if (!ParseHex(*value, target)) {
            return bad("hex bytes");
        }
        if (key == "atr" && target->size() > 480) {
            return bad("at most 480 bytes");
        }
    } else if (key == "fs") {
        if (*value == "fat32" || *value == "FAT32") {
            card->fat16 = false;
        } else if (*value == "fat16" || *value == "FAT16") {
            card->fat16 = true;
        } else {
            return bad("fat32 or fat16");
        }
    } else if (key == "root-entries") {
        if (!ParseNumber(*value, 0xFFFF, &n) || n == 0) {
            return bad("1 to 65535");
        }
        card->rootEntries = static_cast<uint16_t>(n);
    } else if (key == "busy") {
        if (!ParseNumber(*value, 0xFFFFFFFF, &n)) {
            return bad("a count");
        }
        card->busyReplies = static_cast<uint32_t>(n);
    } else if (key == "delay-us") {
        if (!ParseNumber(*value, UINT64_MAX / 2, &n)) {
            return bad("microseconds");
        }
        card->answerDelayUs = n;
    } else if (key == "forced-status") {
        if (!ParseNumber(*value, 0xFF, &n)) {
            return bad("a byte");
        }
        card->forcedStatus = static_cast<int>(n);
    } else if (key == "card") {
        if (*value == "builtin") {
            card->cardKind = CardKind::kBuiltIn;
        } else if (*value == "cac") {
            card->cardKind = CardKind::kCac;
        } else if (value->rfind("vpcd:", 0) == 0) {
            if (!ParseNumber(value->substr(5), 0xFFFF, &n) || n == 0) {
                return bad("vpcd:PORT, PORT 1 to 65535");
            }
            card->cardKind = CardKind::kVpcd;
            card->vpcdPort = static_cast<uint16_t>(n);
        } else if (value->rfind("pcsc:", 0) == 0 && value->size() > 5) {
            card->cardKind = CardKind::kPcsc;
            card->pcscReader = value->substr(5);
        } else {
            return bad("builtin, cac, vpcd:PORT or pcsc:READER");
        }
    } else if (key == "cac-db") {
        if (value->empty()) {
            return bad("an NSS database");
        }
        card->cacDb = value->find(':') == std::string::npos ? "sql:" + *value : *value;
    } else if (key == "cac-token") {
        // libcacard's option string separates its fields with these.
        if (value->empty() || value->find_first_of(",()") != std::string::npos) {
            return bad("a token name without ',', '(' or ')'");
        }
        card->cacToken = *value;
    } else if (key == "cac-pin-file") {
        if (value->empty()) {
            return bad("a file");
        }
        card->cacPinFile = *value;
    } else if (key == "cac-certs") {
        card->cacCerts.clear();
        size_t start = 0;
        for (;;) {
            size_t plus = value->find('+', start);
            std::string nick =
                value->substr(start, plus == std::string::npos ? plus : plus - start);
            if (nick.empty()) {
                return bad("NICK[+NICK[+NICK]]");
            }
            card->cacCerts.push_back(nick);
            if (plus == std::string::npos) {
                break;
            }
            start = plus + 1;
        }
        if (card->cacCerts.size() > 3) {
            return bad("at most three certificates");
        }
    } else if (key == "card-timeout") {
        if (!ParseNumber(*value, 3600000, &n) || n == 0) {
            return bad("milliseconds, 1 to 3600000");
        }
        card->cardTimeoutMs = static_cast<uint32_t>(n);
    } else if (key == "command-log") {
        if (value->empty()) {
            return bad("a file");
        }
        card->commandLog = *value;
    }
    return true;
}

bool ParseCardSpec(const std::string& desc, const CardOptions& defaults, CardOptions* card,
                   std::string* error) {
    *card = defaults;
    size_t start = 0;
    bool first = true;
    std::string framing;  // a key that state= would silently override
    while (start <= desc.size()) {
        size_t comma = desc.find(',', start);
        std::string item = desc.substr(start, comma == std::string::npos ? comma : comma - start);
        start = comma == std::string::npos ? desc.size() + 1 : comma + 1;
        if (first) {
            first = false;
            if (!ParseDrive(item, &card->letter)) {
                *error = "card '" + desc + "' does not start with a drive letter";
                return false;
            }
            continue;
        }
        if (item.empty()) {
            continue;
        }
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        if (key == "io-type" || key == "variant" || key == "inactive") {
            framing = key;
        }
        if (eq == std::string::npos) {
            if (!SetCardKey(card, key, nullptr, error)) {
                return false;
            }
        } else {
            std::string value = item.substr(eq + 1);
            if (!SetCardKey(card, key, &value, error)) {
                return false;
            }
        }
    }
    // The state byte holds the type, the variant and the active bit itself.
    if (card->stateByte && !framing.empty()) {
        *error = std::string("drive ") + card->letter + ": state= gives the whole state byte; " +
                 framing + " contradicts it";
        return false;
    }
    // The variant bits mean something only to a type-4 card.
    if (card->variant != 0 && card->ioType != 4 && !card->stateByte) {
        char variant[8];
        std::snprintf(variant, sizeof variant, "0x%02X", card->variant);
        *error = std::string("drive ") + card->letter + ": variant=" + variant +
                 " needs io-type=4, not io-type=" + std::to_string(card->ioType);
        return false;
    }
    return true;
}

std::string DefaultMountBase() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        return std::string(runtime) + "/briq-cardsim";
    }
    return "/tmp/briq-cardsim-" + std::to_string(getuid());
}

}  // namespace

// The text has static storage, so the caller must not free it.
const char* UsageText() {
    return kUsage;
}

uint8_t InitialStateByte(const CardOptions& card) {
    if (card.stateByte) {
        return *card.stateByte;
    }
    static constexpr uint8_t kRawType[] = {0, 0, 1, 3, 6};  // by IO type
    return static_cast<uint8_t>((card.active ? 0x80 : 0) | (card.variant & 0x70) |
                                kRawType[card.ioType]);
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    *options = Options{};
    CardOptions defaults;
    std::vector<std::string> specs;
    bool haveDosDevices = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options->help = true;
            return true;
        }
        if (arg == "-V" || arg == "--version") {
            options->version = true;
            return true;
        }
        // A dash says the user meant an option; anything else is an argument out of place.
        if (arg.size() > 1 && arg[0] == '-' && arg.rfind("--", 0) != 0) {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        if (arg.rfind("--", 0) != 0) {
            *error = "unexpected argument '" + arg + "'";
            return false;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> inlineValue;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Options that take a value take it inline or from the next argument.
        auto value = [&](std::string* out) {
            if (inlineValue) {
                *out = *inlineValue;
                return true;
            }
            if (i + 1 >= argc) {
                *error = "--" + name + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        auto noValue = [&] {
            if (inlineValue) {
                *error = "--" + name + " takes no value";
                return false;
            }
            return true;
        };
        std::string v;
        if (name == "card" || name == "drive") {
            if (!value(&v)) {
                return false;
            }
            if (name == "drive" && v.find(',') != std::string::npos) {
                *error = "--drive takes a drive letter only; use --card for settings";
                return false;
            }
            specs.push_back(v);
        } else if (name == "mount-dir") {
            if (!value(&options->mountBase)) {
                return false;
            }
        } else if (name == "dosdevices") {
            if (!value(&options->dosDevices)) {
                return false;
            }
            haveDosDevices = true;
        } else if (name == "no-dosdevices") {
            if (!noValue()) {
                return false;
            }
            options->noDosDevices = true;
        } else if (name == "daemon") {
            if (!noValue()) {
                return false;
            }
            options->daemon = true;
        } else if (name == "pid-file") {
            if (!value(&options->pidFile)) {
                return false;
            }
        } else if (name == "ready-file") {
            if (!value(&options->readyFile)) {
                return false;
            }
        } else if (name == "ready-fd") {
            uint64_t n = 0;
            if (!value(&v)) {
                return false;
            }
            if (!ParseNumber(v, 1 << 20, &n)) {
                *error = "bad --ready-fd '" + v + "'";
                return false;
            }
            options->readyFd = static_cast<int>(n);
        } else if (name == "allow-other") {
            if (!noValue()) {
                return false;
            }
            options->allowOther = true;
        } else if (name == "fuse-debug") {
            if (!noValue()) {
                return false;
            }
            options->fuseDebug = true;
        } else if (const KeyInfo* key = FindCardKey(name)) {
            if (name == "mount") {
                *error = "mount= is per card; use --mount-dir for all cards";
                return false;
            }
            if (key->kind == Kind::kValue) {
                if (!value(&v) || !SetCardKey(&defaults, name, &v, error)) {
                    return false;
                }
            } else if (!SetCardKey(&defaults, name, inlineValue ? &*inlineValue : nullptr, error)) {
                return false;
            }
        } else {
            *error = "unknown option '" + arg + "'";
            return false;
        }
    }

    if (specs.empty()) {
        specs.push_back("E:");
    }
    for (const std::string& desc : specs) {
        CardOptions card;
        if (!ParseCardSpec(desc, defaults, &card, error)) {
            return false;
        }
        for (const CardOptions& other : options->cards) {
            if (other.letter == card.letter) {
                *error = std::string("drive ") + card.letter + ": given twice";
                return false;
            }
        }
        options->cards.push_back(card);
    }

    if (options->mountBase.empty()) {
        options->mountBase = DefaultMountBase();
    }
    if (!haveDosDevices && !options->noDosDevices) {
        const char* env = std::getenv("BRIQ_DOSDEVICES");
        if (!env || !*env) {
            *error =
                "no drive map directory: set BRIQ_DOSDEVICES, or pass --dosdevices DIR "
                "or --no-dosdevices";
            return false;
        }
        options->dosDevices = env;
    }
    if (haveDosDevices && options->noDosDevices) {
        *error = "--dosdevices and --no-dosdevices exclude each other";
        return false;
    }
    if (options->dosDevices.empty() && !options->noDosDevices) {
        *error = "--dosdevices needs a directory";
        return false;
    }
    if (options->fuseDebug && options->daemon) {
        *error = "--fuse-debug needs the foreground";
        return false;
    }
    return true;
}

}  // namespace cardsim
