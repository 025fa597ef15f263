// SPDX-License-Identifier: BSD-3-Clause
// The library's log (see log.h): settings read once, line format, the
// destination (a file of BRIQ_LOG_FILE, else the platform's debug output:
// the debugger on Windows, stderr through the stand-in), PIN masking and the
// export-call line.
#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "briq.h"
#include "channel/command.h"
#include "channel/sector_io.h"
#include "frame/frame.h"

std::atomic<int> g_logState{-1};

namespace {

std::atomic<FILE*> g_logFile{nullptr};

// Exchange on this thread: none, one whose APDU holds no PIN, one that does.
enum ExchangeKind { kNoExchange, kPlainExchange, kSecretExchange };
thread_local int t_exchange = kNoExchange;

constexpr size_t kLineSize = 1024;
// Level names, indexed by level.
const char* const kLevelNames[] = {"off", "error", "info", "debug", "trace"};
constexpr uint32_t kBytesPerLine = 32;

bool SameWord(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
        if (x != *b) {
            return false;
        }
    }
    return *a == *b;
}

const char* LevelName(int level) {
    return level >= 0 && level <= LOG_TRACE ? kLevelNames[level] : "?";
}

// "2027-01-02T04:05:06.789Z kolv_w[pid:tid] level " into line; returns its length.
size_t WritePrefix(char* line, size_t size, int level) {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto day = floor<days>(now);
    year_month_day date{day};
    hh_mm_ss<milliseconds> time{floor<milliseconds>(now - day)};
    int n =
        snprintf(line, size, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ kolv_w[%lu:%lu] %s ",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                 static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                 static_cast<int>(time.subseconds().count()),
                 static_cast<unsigned long>(osGetCurrentProcessId()),
                 static_cast<unsigned long>(osGetCurrentThreadId()), LevelName(level));
    return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

// One whole line in one write, so lines of several threads never mix.
void Emit(const char* line, size_t length) {
    FILE* file = g_logFile.load(std::memory_order_acquire);
    if (file != nullptr) {
        fwrite(line, 1, length, file);
        fflush(file);
    } else {
        osOutputDebugStringA(line);
    }
}

void EmitFormatted(int level, const char* format, va_list arguments) {
    char line[kLineSize];
    size_t n = WritePrefix(line, sizeof line, level);
    int body = vsnprintf(line + n, sizeof line - n - 1, format, arguments);
    if (body > 0) {
        n += static_cast<size_t>(body) < sizeof line - n - 1 ? static_cast<size_t>(body)
                                                             : sizeof line - n - 2;
    }
    line[n++] = '\n';
    line[n] = '\0';
    Emit(line, n);
}

void LogFormatted(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogFormatted(int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    EmitFormatted(level, format, arguments);
    va_end(arguments);
}

bool IsPinInstruction(uint8_t ins) {
    // VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER; odd INS: BER-TLV data.
    switch (ins & 0xFE) {
        case 0x20:
        case 0x24:
        case 0x2C:
            return true;
        default:
            return false;
    }
}

bool ShowsSecrets() {
    return (LogState() & LOG_SECRETS) != 0;
}

}  // namespace

int ParseLogLevel(const char* value) {
    if (value == nullptr || value[0] == '\0') {
        return 0;
    }
    for (int level = 0; level <= LOG_TRACE; ++level) {
        if (SameWord(value, kLevelNames[level])) {
            return level;
        }
    }
    if (SameWord(value, "trace-secrets")) {
        return LOG_TRACE | LOG_SECRETS;
    }
    if (value[0] >= '0' && value[0] <= '4' && value[1] == '\0') {
        return value[0] - '0';
    }
    return -1;
}

int LogReadSettings() {
    const char* value = getenv("BRIQ_LOG");
    int state = ParseLogLevel(value);
    bool unknown = state < 0;
    if (unknown) {
        state = LOG_ERROR;
    }
    const char* path = state > 0 ? getenv("BRIQ_LOG_FILE") : nullptr;
    bool fileRefused = false;
    if (path != nullptr && path[0] != '\0') {
        FILE* file = fopen(path, "ab");
        FILE* none = nullptr;
        if (file == nullptr) {
            fileRefused = true;
        } else if (!g_logFile.compare_exchange_strong(none, file, std::memory_order_acq_rel)) {
            fclose(file);  // another thread read the settings first
        }
    }
    int unread = -1;
    if (!g_logState.compare_exchange_strong(unread, state, std::memory_order_acq_rel)) {
        return unread;
    }
    if (unknown) {
        LogFormatted(LOG_ERROR,
                     "BRIQ_LOG=%s names no level (error, info, debug, trace, "
                     "trace-secrets or 0-4): logging errors only",
                     value);
    }
    if (fileRefused) {
        LogFormatted(
            LOG_ERROR,
            "BRIQ_LOG_FILE %s cannot be opened for appending: the log goes to the debug output",
            path);
    }
    return state;
}

void LogReload() {
    FILE* file = g_logFile.exchange(nullptr, std::memory_order_acq_rel);
    if (file != nullptr) {
        fclose(file);
    }
    g_logState.store(-1, std::memory_order_release);
}

void LogLine(int level, const char* format, ...) {
    if (!LogEnabled(level)) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    EmitFormatted(level, format, arguments);
    va_end(arguments);
}

void LogAlways(const char* format, ...) {
    char text[kLineSize];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    fprintf(stderr, "kolv_w: %s\n", text);
    if (LogState() > 0 && g_logFile.load(std::memory_order_acquire) != nullptr) {
        LogFormatted(LOG_ERROR, "%s", text);
    }
}

bool PinSpan(const uint8_t* apdu, uint32_t length, uint32_t* start, uint32_t* count) {
    if (apdu == nullptr || length <= 5 || !IsPinInstruction(apdu[1])) {
        return false;
    }
    // Short Lc at byte 4, or extended (00 Lc1 Lc2); a length that does not
    // fit the APDU hides all behind the header, a PIN being worth more than
    // the bytes around it.
    uint32_t first = 5;
    uint32_t declared = apdu[4];
    if (declared == 0 && length >= 7) {
        first = 7;
        declared = static_cast<uint32_t>(apdu[5]) << 8 | apdu[6];
    }
    *start = first;
    *count = declared != 0 && first + declared <= length ? declared : length - first;
    return *count > 0;
}

void MaskedApdu(const uint8_t* apdu, uint32_t length, uint8_t* copy, bool* masked) {
    memcpy(copy, apdu, length);
    uint32_t start = 0;
    uint32_t count = 0;
    *masked = !ShowsSecrets() && PinSpan(apdu, length, &start, &count);
    if (*masked) {
        memset(copy + start, '*', count);
    }
}

void LogBytes(int level, const char* label, const uint8_t* bytes, uint32_t length,
              uint32_t hiddenStart, uint32_t hiddenCount) {
    if (!LogEnabled(level)) {
        return;
    }
    if (length == 0) {
        LogFormatted(level, "%s: (0 bytes)", label);
        return;
    }
    for (uint32_t line = 0; line < length; line += kBytesPerLine) {
        char hex[kBytesPerLine * 3 + 1];
        size_t n = 0;
        for (uint32_t i = line; i < length && i < line + kBytesPerLine; ++i) {
            bool hidden = i >= hiddenStart && i - hiddenStart < hiddenCount;
            n += static_cast<size_t>(
                snprintf(hex + n, sizeof hex - n, hidden ? " **" : " %02X", bytes[i]));
        }
        if (length <= kBytesPerLine) {
            LogFormatted(level, "%s (%u bytes):%s", label, length, hex);
        } else {
            LogFormatted(level, "%s (%u bytes) +%04X:%s", label, length, line, hex);
        }
    }
}

void LogApdu(int level, const char* label, const uint8_t* apdu, uint32_t length) {
    if (!LogEnabled(level) || apdu == nullptr) {
        return;
    }
    uint32_t start = 0;
    uint32_t count = 0;
    bool masked = !ShowsSecrets() && PinSpan(apdu, length, &start, &count);
    LogBytes(level, label, apdu, length, masked ? start : 0, masked ? count : 0);
}

LogExchangeScope::LogExchangeScope(const uint8_t* apdu, uint32_t length) {
    set = LogEnabled(LOG_TRACE);
    if (!set) {
        return;
    }
    uint32_t start = 0;
    uint32_t count = 0;
    t_exchange = PinSpan(apdu, length, &start, &count) ? kSecretExchange : kPlainExchange;
}

LogExchangeScope::~LogExchangeScope() {
    if (set) {
        t_exchange = kNoExchange;
    }
}

void LogSectors(bool reading, int framed, uint32_t offset, const uint8_t* data, uint32_t length) {
    if (!LogEnabled(LOG_DEBUG) || data == nullptr || length < SECTOR_SIZE) {
        return;
    }
    bool command = memcmp(data, kWriteMarker, MARKER_SIZE) == 0;
    bool answer = memcmp(data, kResponseMarker, MARKER_SIZE) == 0;
    bool busy = answer && data[RESPONSE_STATUS] == STATUS_BUSY;
    int level = busy ? LOG_TRACE : LOG_DEBUG;
    const char* what = reading ? "read" : "write";
    char label[80];
    snprintf(label, sizeof label, "sector %s @%u %s header", what, offset,
             command  ? "command"
             : answer ? "answer"
                      : "unmarked");
    LogBytes(level, label, data + MARKER_SIZE, COMMAND_HEADER_SIZE);
    if (!LogEnabled(LOG_TRACE)) {
        return;
    }
    // Sectors behind the first of a read may still hold an earlier command's
    // data, and so may the first when the card has not overwritten it.
    bool stale =
        t_exchange == kNoExchange && (reading || !framed) && (command || length > SECTOR_SIZE);
    bool hide = !ShowsSecrets() && (t_exchange == kSecretExchange || stale);
    snprintf(label, sizeof label, "sector %s @%u", what, offset);
    uint32_t payload = MARKER_SIZE + COMMAND_HEADER_SIZE;
    LogBytes(LOG_TRACE, label, data, length, hide ? payload : 0, hide ? length - payload : 0);
}

void ExportCall::Arguments(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(arguments_, sizeof arguments_, format, arguments);
    va_end(arguments);
}

void ExportCall::Finish() {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
                    .count();
    if (!done_) {
        LogLine(LOG_INFO, "%s(%s) returned (%.3f ms)", name_, arguments_, ms);
        return;
    }
    BRIQ_RESULT_TEXT text = BRIQDescribeResult(result_);
    bool ok = result_ == BRIQ_OK;
    LogLine(ok ? LOG_INFO : LOG_ERROR, "%s(%s) = 0x%X %s (%.3f ms)%s%s", name_, arguments_,
            static_cast<unsigned>(result_), text.name, ms, ok ? "" : ": ", ok ? "" : text.sentence);
}
