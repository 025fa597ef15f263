// SPDX-License-Identifier: BSD-3-Clause
// The library's log: its level and destination, read once from BRIQ_LOG and
// BRIQ_LOG_FILE; lines with time, process, thread and level; the one line per
// export call; APDU and sector dumps with PINs masked.
//
// Off (BRIQ_LOG unset), every log point costs one relaxed atomic load; only
// LogAlways writes, in the form the user has always seen on stderr.
#ifndef KOLV_FRAME_LOG_H
#define KOLV_FRAME_LOG_H

#include <stdint.h>

#include <atomic>
#include <chrono>

#define LOG_ERROR 1
#define LOG_INFO 2
#define LOG_DEBUG 3
#define LOG_TRACE 4
// Added to a level when PINs are to be shown; only a level asked for by name
// ("trace-secrets") sets it.
#define LOG_SECRETS 0x100
#define LOG_LEVEL_MASK 0xFF

// -1 until the settings are read; then a level (0: off) with LOG_SECRETS.
extern std::atomic<int> g_logState;

// Reads BRIQ_LOG and BRIQ_LOG_FILE once (a race reads them twice, to the same
// effect) and returns the state.
int LogReadSettings();

// Forgets the settings (closing the log's file) so that the next log point
// reads them again: for tests and programs that set them after a call, while
// no other thread logs.
void LogReload();

inline int LogState() {
    int state = g_logState.load(std::memory_order_relaxed);
    return state >= 0 ? state : LogReadSettings();
}

inline bool LogEnabled(int level) {
    return (LogState() & LOG_LEVEL_MASK) >= level;
}

// The state a BRIQ_LOG value names: a level name (error, info, debug, trace,
// trace-secrets), a number (0-4, never showing PINs), empty or null for off;
// -1 for a value that names nothing.
int ParseLogLevel(const char* value);

// Writes one line at level if the log is on at that level.
void LogLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What the user must act on: on stderr as "kolv_w: <text>" whether the log is
// on or not, and into the log's file too when there is one.
void LogAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The span of an APDU that holds a PIN: the data field of VERIFY, CHANGE
// REFERENCE DATA and RESET RETRY COUNTER (either INS parity, any class, so
// chained and proprietary-class forms too), short or extended Lc. False when
// the APDU carries none.
bool PinSpan(const uint8_t* apdu, uint32_t length, uint32_t* start, uint32_t* count);

// The APDU as it may be logged: a copy with the PIN bytes replaced by '*'
// (0x2A) unless the secrets level is on; *masked tells whether any were.
// copy holds length bytes.
void MaskedApdu(const uint8_t* apdu, uint32_t length, uint8_t* copy, bool* masked);

// Dumps bytes in hex, 32 to a line, behind label. hiddenStart/hiddenCount
// mark bytes written as "**" (count 0: none).
void LogBytes(int level, const char* label, const uint8_t* bytes, uint32_t length,
              uint32_t hiddenStart = 0, uint32_t hiddenCount = 0);

// An APDU on its way to the card, masked (one dump at debug).
void LogApdu(int level, const char* label, const uint8_t* apdu, uint32_t length);

// While an exchange runs on this thread, the APDU it carries: the sector
// dumps of its frames hide the payload when the APDU holds a PIN.
struct LogExchangeScope {
    LogExchangeScope(const uint8_t* apdu, uint32_t length);
    ~LogExchangeScope();
    bool set;  // the log is on at trace: this scope marked the thread
};

// Sectors written to (reading false) or read from the mailbox, as they lie on
// the medium: the header of the first at debug (reads of a busy answer only at
// trace), all of them at trace. Everything from byte 32 on is hidden while an
// exchange carries a PIN, and outside any exchange for what may hold an
// earlier command: a read or raw write of a command sector, or of several
// sectors.
void LogSectors(bool reading, int framed, uint32_t offset, const uint8_t* data, uint32_t length);

// The one line of an export call: name and arguments, result with its name,
// duration; at info, or at error when the result is not BRIQ_OK. Declared at
// the top of each export by EXPORT_CALL; the result is handed over by
// `return call.Done(result);`. Off, it costs one load and two branches: the
// arguments are not even evaluated.
class ExportCall {
  public:
    explicit ExportCall(const char* name) : on_(LogEnabled(LOG_ERROR)), name_(name) {
        if (on_) {
            start_ = std::chrono::steady_clock::now();
        }
    }
    ~ExportCall() {
        if (on_) {
            Finish();
        }
    }
    bool On() const { return on_; }
    void Arguments(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int32_t Done(int32_t result) {
        result_ = result;
        done_ = true;
        return result;
    }
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;

  private:
    void Finish();
    bool on_;
    bool done_ = false;
    int32_t result_ = 0;
    const char* name_;
    std::chrono::steady_clock::time_point start_;
    char arguments_[160] = {0};
};

#define EXPORT_CALL(call, name, ...) \
    ExportCall call(name);           \
    if (call.On()) {                 \
        call.Arguments(__VA_ARGS__); \
    }

// Arguments as a log line shows them: a null string or length pointer is
// shown, not followed.
inline const char* LogString(const char* text) {
    return text != nullptr ? text : "(null)";
}
inline unsigned LogU32(const uint32_t* value) {
    return value != nullptr ? *value : 0u;
}

#define LOG(level, ...)                  \
    do {                                 \
        if (LogEnabled(level)) {         \
            LogLine(level, __VA_ARGS__); \
        }                                \
    } while (0)

#endif  // KOLV_FRAME_LOG_H
