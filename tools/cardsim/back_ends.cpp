// SPDX-License-Identifier: BSD-3-Clause
// Card back ends: libcacard's emulated CAC card (in-process), a virtual card that connects to
// 127.0.0.1:PORT with the vpcd protocol, and the card in a PC/SC reader (relayed through a
// worker thread, so that a call pcscd never answers costs its time limit, not a hang).
//
// Each back end only moves bytes: APDUs out, answers and ATRs back, failures as false. The
// simulated controller (sim/) does all the framing and turns false into the card's error
// answer, and it refuses answers its frames cannot carry. A back end is called by the thread
// whose mailbox write completed a command, without the medium's lock, and may be called from
// several such threads at once: each serialises its own calls.
//
// Threads: the vpcd back end's acceptor ("cardsim-vpcd") and the relay's worker
// ("cardsim-pcsc"); libcacard's calls run on the callers' threads.
#include "back_ends.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#ifdef BRIQ_CARDSIM_CAC
#include <cert.h>
#include <libcacard.h>
#include <nss.h>
#include <pk11pub.h>

#include <fstream>
#endif
#ifdef BRIQ_CARDSIM_PCSC
#include <winscard.h>
#endif

namespace cardsim {
namespace {

using Clock = std::chrono::steady_clock;

// The buffer handed to libcacard or PC/SC has this size first and is then cut to the length the
// call reports.
constexpr size_t kMaxResponse = 65538;  // extended answer: 65536 data bytes and SW1 SW2

}  // namespace

// The slot, not the back end, is the context: the daemon fills it only after it detached (see
// back_ends.h), and until then every call finds it empty and fails like a missing card.
briqsim::CardBackEnd TableFor(std::unique_ptr<BackEnd>* slot) {
    briqsim::CardBackEnd table;
    table.ctx = slot;
    table.coldReset = [](void* ctx, std::vector<uint8_t>* atr) {
        auto& backEnd = *static_cast<std::unique_ptr<BackEnd>*>(ctx);
        return backEnd && backEnd->ColdReset(atr);
    };
    table.warmReset = [](void* ctx) {
        auto& backEnd = *static_cast<std::unique_ptr<BackEnd>*>(ctx);
        return backEnd && backEnd->WarmReset();
    };
    table.transmit = [](void* ctx, const uint8_t* apdu, size_t length,
                        std::vector<uint8_t>* response) {
        auto& backEnd = *static_cast<std::unique_ptr<BackEnd>*>(ctx);
        return backEnd && backEnd->Transmit(apdu, length, response);
    };
    return table;
}

namespace {

// ---- libcacard -------------------------------------------------------------------------------

#ifdef BRIQ_CARDSIM_CAC
// libcacard keeps one global emulator; its calls are serialised here across cards.
std::mutex g_cacMu;
bool g_cacReady = false;  // PrepareCac started the emulator; without it no reader exists

// The virtual reader PrepareCac asks libcacard for, one per card=cac drive; OpenBackEnd finds
// it again by this name.
std::string CacReaderName(const CardOptions& card) {
    return std::string("briq-cardsim-") + card.letter;
}

// A nickname as NSS looks it up: a token's certificate goes by TOKEN:NICK.
std::string CacNickname(const CardOptions& card, const std::string& nick) {
    if (card.cacToken.empty() || nick.find(':') != std::string::npos) {
        return nick;
    }
    return card.cacToken + ":" + nick;
}

// The emulated card answers at once and never goes away, so its calls need no time limit.
class CacBackEnd : public BackEnd {
  public:
    explicit CacBackEnd(VReader* reader) : reader_(reader) {}
    ~CacBackEnd() override { vreader_free(reader_); }

    // A cold reset is a power cycle: off, then on again.
    bool ColdReset(std::vector<uint8_t>* atr) override {
        std::lock_guard<std::mutex> lock(g_cacMu);
        // Cutting the power first is what makes this reset cold; WarmReset goes straight to
        // PowerOn.
        vreader_power_off(reader_);
        return PowerOn(atr);
    }
    // libcacard offers no warm reset; powering on without the power-off stands in for it, and
    // a warm reset answers with no ATR.
    bool WarmReset() override {
        std::lock_guard<std::mutex> lock(g_cacMu);
        // The caller gets no ATR from a warm reset, but one must still arrive for the reset to
        // count as done.
        std::vector<uint8_t> atr;
        return PowerOn(&atr);
    }
    bool Transmit(const uint8_t* apdu, size_t length, std::vector<uint8_t>* response) override {
        std::lock_guard<std::mutex> lock(g_cacMu);
        // libcacard takes a non-const buffer; a copy keeps the caller's APDU untouched.
        std::vector<uint8_t> command(apdu, apdu + length);
        response->resize(kMaxResponse);
        // n goes in as the room in the buffer and comes back as the length of the answer. Fewer
        // than two bytes cannot hold SW1 SW2 and count as a failure.
        int n = static_cast<int>(response->size());
        if (vreader_xfr_bytes(reader_, command.data(), static_cast<int>(command.size()),
                              response->data(), &n) != VREADER_OK ||
            n < 2) {
            response->clear();
            return false;
        }
        response->resize(static_cast<size_t>(n));
        return true;
    }

  private:
    // Room for more than the 33 bytes an ATR may have, so that an overlong one reaches the
    // controller's check whole instead of being cut to a valid-looking length here.
    bool PowerOn(std::vector<uint8_t>* atr) {
        unsigned char buffer[64];
        int n = sizeof buffer;
        if (vreader_power_on(reader_, buffer, &n) != VREADER_OK || n <= 0) {
            return false;
        }
        atr->assign(buffer, buffer + n);
        return true;
    }

    VReader* reader_;
};
#endif

// ---- vpcd ------------------------------------------------------------------------------------

// Control messages of the vpcd protocol: one byte, where an APDU would stand.
constexpr uint8_t kVpcdPowerOff = 0;
constexpr uint8_t kVpcdPowerOn = 1;
constexpr uint8_t kVpcdReset = 2;
constexpr uint8_t kVpcdGetAtr = 4;

// How long the acceptor waits before it tries again when descriptors ran out: the waiting
// connection keeps the socket readable, so without a pause the loop would spin.
constexpr int kStarvedPauseMs = 100;

// Listens on 127.0.0.1:port; the card that connects last is the one in the reader.
//
// The protocol has no request numbers: an answer is whatever frame comes next, so a frame a card
// sends unasked cannot be told from an answer. Rather than guess which frame is which, the link
// drops a card that speaks out of turn (it is out of the reader until it connects again), and
// the exchange fails as a card that went away does. Two checks find such a card: the link must
// be quiet before every request, and every exchange ends with a get-ATR whose answer must be
// this connection's ATR; a frame too many anywhere before it shifts that answer. So every later
// exchange starts on a clean stream, and no answer is ever paired with the wrong request.
class VpcdBackEnd : public BackEnd {
  public:
    VpcdBackEnd(char letter, int listenFd, int wakeRead, int wakeWrite, uint32_t timeoutMs)
        : letter_(letter),
          listenFd_(listenFd),
          wakeRead_(wakeRead),
          wakeWrite_(wakeWrite),
          timeoutMs_(timeoutMs) {
        acceptor_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "cardsim-vpcd");
            AcceptLoop();
        });
    }
    ~VpcdBackEnd() override {
        if (write(wakeWrite_, "x", 1) < 0) {
            // the acceptor also stops with the process
        }
        acceptor_.join();
        close(listenFd_);
        close(wakeRead_);
        close(wakeWrite_);
        if (cardFd_ >= 0) {
            close(cardFd_);
        }
    }

    bool ColdReset(std::vector<uint8_t>* atr) override {
        std::lock_guard<std::mutex> lock(mu_);
        const Clock::time_point deadline = Deadline();
        if (!Quiet() || !Control(kVpcdPowerOff, deadline) || !Control(kVpcdPowerOn, deadline) ||
            !LearnAtr(deadline)) {
            return false;
        }
        *atr = atr_;
        return true;
    }
    bool WarmReset() override {
        std::lock_guard<std::mutex> lock(mu_);
        const Clock::time_point deadline = Deadline();
        return Quiet() && Control(kVpcdReset, deadline) && LearnAtr(deadline);
    }
    bool Transmit(const uint8_t* apdu, size_t length, std::vector<uint8_t>* response) override {
        // One byte on the wire is a control message, and the length prefix has two bytes: such
        // an APDU cannot be carried. The card's answer to an APDU of a wrong length stands in.
        if (length < 2 || length > 0xFFFF) {
            *response = {0x67, 0x00};
            return true;
        }
        std::lock_guard<std::mutex> lock(mu_);
        const Clock::time_point deadline = Deadline();
        // A card that connected since the last reset has no ATR on record yet to check against.
        if (!Quiet() || (atr_.empty() && !LearnAtr(deadline))) {
            return false;
        }
        // The get-ATR goes out with the APDU: the check costs no round trip of its own.
        if (!Send(apdu, length, deadline) || !Control(kVpcdGetAtr, deadline) ||
            !Receive(response, deadline) || !InStep(deadline)) {
            response->clear();
            return false;
        }
        return response->size() >= 2 || Drop("answered with fewer than two bytes");
    }

  private:
    Clock::time_point Deadline() const {
        return Clock::now() + std::chrono::milliseconds(timeoutMs_);
    }

    bool WokenWithin(int ms) {
        pollfd wake = {wakeRead_, POLLIN, 0};
        return poll(&wake, 1, ms) > 0;
    }

    void AcceptLoop() {
        bool starved = false;  // the last accept found no descriptor free
        for (;;) {
            if (starved && WokenWithin(kStarvedPauseMs)) {
                return;
            }
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                starved = errno != EINTR;  // ENOMEM and the like: try again after a pause
                continue;
            }
            if (fds[1].revents) {
                return;
            }
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const bool out =
                    errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
                if (out && !starved) {
                    std::fprintf(stderr, "briq-cardsim: drive %c: cannot take a vpcd card: %s\n",
                                 letter_, std::strerror(errno));
                }
                starved = out;
                continue;
            }
            starved = false;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> lock(mu_);
            if (cardFd_ >= 0) {
                close(cardFd_);
            }
            cardFd_ = fd;
            atr_.clear();
        }
    }

    // The card went away or broke the protocol: it is out of the reader until it connects again.
    bool Fail() {
        if (cardFd_ >= 0) {
            close(cardFd_);
        }
        cardFd_ = -1;
        atr_.clear();
        return false;
    }

    // A card that breaks the protocol is said so once, as it is dropped.
    bool Drop(const char* why) {
        if (cardFd_ >= 0) {
            std::fprintf(stderr, "briq-cardsim: drive %c: vpcd card dropped: it %s\n", letter_,
                         why);
        }
        return Fail();
    }

    // Nothing may wait on the link before a request: that would be a frame sent unasked, or
    // the card closing the connection.
    bool Quiet() {
        for (;;) {
            if (cardFd_ < 0) {
                return false;
            }
            pollfd p = {cardFd_, POLLIN, 0};
            const int r = poll(&p, 1, 0);
            if (r == 0) {
                return true;
            }
            if (r > 0) {
                return Drop("sent a frame nobody asked for, or hung up");
            }
            if (errno != EINTR) {
                return Fail();
            }
        }
    }

    bool Wait(short events, Clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p = {cardFd_, events, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) {
                return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            }
            if (r < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    bool WriteAll(const uint8_t* p, size_t n, Clock::time_point deadline) {
        while (n > 0) {
            ssize_t w = send(cardFd_, p, n, MSG_NOSIGNAL);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
            } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!Wait(POLLOUT, deadline)) {
                    return false;
                }
            } else {
                return false;
            }
        }
        return true;
    }

    bool ReadAll(uint8_t* p, size_t n, Clock::time_point deadline) {
        while (n > 0) {
            ssize_t r = recv(cardFd_, p, n, 0);
            if (r > 0) {
                p += r;
                n -= static_cast<size_t>(r);
            } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!Wait(POLLIN, deadline)) {
                    return false;
                }
            } else {
                return false;  // closed, or an error
            }
        }
        return true;
    }

    // A message: its length in two bytes, big-endian, then the payload.
    bool Send(const uint8_t* payload, size_t n, Clock::time_point deadline) {
        if (cardFd_ < 0) {
            return false;
        }
        std::vector<uint8_t> message(2 + n);
        message[0] = static_cast<uint8_t>(n >> 8);
        message[1] = static_cast<uint8_t>(n);
        std::memcpy(message.data() + 2, payload, n);
        return WriteAll(message.data(), message.size(), deadline) || Fail();
    }

    bool Receive(std::vector<uint8_t>* payload, Clock::time_point deadline) {
        uint8_t length[2];
        if (cardFd_ < 0 || !ReadAll(length, 2, deadline)) {
            return Fail();
        }
        payload->resize(size_t{length[0]} << 8 | length[1]);
        return ReadAll(payload->data(), payload->size(), deadline) || Fail();
    }

    // Goes out as a message of length one: power-on is 00 01 01 on the wire. No reply is read
    // here; of the control messages only the ATR request is followed by a Receive.
    bool Control(uint8_t message, Clock::time_point deadline) {
        return Send(&message, 1, deadline);
    }

    // The ATR asked for twice: both answers must agree and be an ATR a card can give, so that a
    // frame too many behind the control messages (a card answering power on, say) shows.
    bool LearnAtr(Clock::time_point deadline) {
        std::vector<uint8_t> first, second;
        if (!Control(kVpcdGetAtr, deadline) || !Control(kVpcdGetAtr, deadline) ||
            !Receive(&first, deadline) || !Receive(&second, deadline)) {
            return false;
        }
        if (first != second || !briqsim::IsPlausibleAtr(first.data(), first.size())) {
            return Drop("gave no answer-to-reset a card can give, or answered out of turn");
        }
        atr_ = std::move(first);
        return true;
    }

    // The answer to the get-ATR behind a request: the ATR on record, or the card is out of step.
    bool InStep(Clock::time_point deadline) {
        std::vector<uint8_t> atr;
        if (!Receive(&atr, deadline)) {
            return false;
        }
        return atr == atr_ || Drop("answered out of turn");
    }

    const char letter_;
    int listenFd_;
    int wakeRead_;
    int wakeWrite_;
    uint32_t timeoutMs_;
    std::mutex mu_;  // the connection, its ATR and every exchange on it
    int cardFd_ = -1;
    std::vector<uint8_t> atr_;  // the card's answer-to-reset as this connection gave it
    std::thread acceptor_;
};

std::unique_ptr<BackEnd> OpenVpcd(const CardOptions& card, std::string* error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot make a socket: ") + std::strerror(errno);
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(card.vpcdPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(card.vpcdPort) + ": " +
                 std::strerror(errno);
        close(fd);
        return nullptr;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::make_unique<VpcdBackEnd>(card.letter, fd, wake[0], wake[1], card.cardTimeoutMs);
}

// ---- PC/SC relay -----------------------------------------------------------------------------

#ifdef BRIQ_CARDSIM_PCSC
// Every PC/SC call runs on the relay's own thread; the caller waits at most the time limit.
// A call still running then leaves the relay failing until it returns.
class PcscBackEnd : public BackEnd {
  public:
    PcscBackEnd(std::string reader, uint32_t timeoutMs)
        : reader_(std::move(reader)), timeoutMs_(timeoutMs) {
        worker_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "cardsim-pcsc");
            Work();
        });
    }
    ~PcscBackEnd() override {
        bool stuck;
        {
            std::unique_lock<std::mutex> lock(mu_);
            stop_ = true;
            stuck = stuck_;
        }
        cv_.notify_all();
        if (stuck) {
            worker_.detach();  // pcscd never answered; the process exit ends it
        } else {
            worker_.join();
        }
    }

    // Until CheckRelay has passed, the relay serves nothing: the reader might hold one of this
    // simulator's own cards, and an APDU relayed to it would come back to us.
    bool ColdReset(std::vector<uint8_t>* atr) override {
        if (checking_ || !Run([this] { ok_ = Reset(SCARD_UNPOWER_CARD, &data_); }) || !ok_) {
            return false;
        }
        *atr = data_;
        return true;
    }
    bool WarmReset() override {
        return !checking_ && Run([this] { ok_ = Reset(SCARD_RESET_CARD, &data_); }) && ok_;
    }
    bool Transmit(const uint8_t* apdu, size_t length, std::vector<uint8_t>* response) override {
        if (checking_) {
            return false;
        }
        // Captured by value: a job the caller gives up on may still read it after we return.
        std::vector<uint8_t> command(apdu, apdu + length);
        if (!Run([this, command] { ok_ = Exchange(command, &data_); }) || !ok_) {
            return false;
        }
        *response = data_;
        return true;
    }

    // The relay's start-up check (see CheckRelay).
    LONG Connect() {
        return Run([this] { rv_ = EnsureConnected(); }) ? rv_ : SCARD_E_TIMEOUT;
    }
    LONG ResetForCheck() {
        return Run([this] {
            DWORD protocol = 0;
            rv_ = SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                 SCARD_RESET_CARD, &protocol);
            if (rv_ == SCARD_S_SUCCESS) {
                protocol_ = protocol;
            }
        })
                   ? rv_
                   : SCARD_E_TIMEOUT;
    }
    void Checked() { checking_ = false; }
    const std::string& Reader() const { return reader_; }

  private:
    // The job owns its inputs and leaves its results in the members below, so that a job the
    // caller gave up on touches nothing of the caller's.
    bool Run(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mu_);
        if (stuck_ || stop_) {
            return false;
        }
        job_ = std::move(job);
        done_ = false;
        cv_.notify_all();
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs_), [this] { return done_; })) {
            stuck_ = true;  // Work clears it when the call comes back
            return false;
        }
        return true;
    }

    // One job at a time; a job that came back after its caller gave up has its connection
    // dropped, since pcscd may have left it in any state.
    void Work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || job_ != nullptr; });
            if (stop_) {
                break;
            }
            std::function<void()> job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            job();
            lock.lock();
            if (stuck_) {
                stuck_ = false;  // the caller gave up; start afresh with the next call
                Drop();
            } else {
                done_ = true;
                cv_.notify_all();
            }
        }
        Drop();
        if (context_) {
            SCardReleaseContext(context_);
        }
    }

    // Leaves the card as it is: another client of pcscd may be using it.
    void Drop() {
        if (card_) {
            SCardDisconnect(card_, SCARD_LEAVE_CARD);
        }
        card_ = 0;
    }

    // A context that pcscd no longer knows (it restarted) is made anew before connecting.
    LONG EnsureConnected() {
        if (card_) {
            return SCARD_S_SUCCESS;
        }
        LONG rv = SCARD_S_SUCCESS;
        if (context_ && SCardIsValidContext(context_) != SCARD_S_SUCCESS) {
            SCardReleaseContext(context_);
            context_ = 0;
        }
        if (!context_) {
            rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
        }
        if (rv != SCARD_S_SUCCESS) {
            context_ = 0;
            return rv;
        }
        DWORD protocol = 0;
        rv = SCardConnect(context_, reader_.c_str(), SCARD_SHARE_SHARED,
                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol);
        if (rv != SCARD_S_SUCCESS) {
            card_ = 0;
            return rv;
        }
        protocol_ = protocol;
        return rv;
    }

    // The ATR of the connected card; pcscd gives at most MAX_ATR_SIZE (33) bytes.
    bool Status(std::vector<uint8_t>* atr) {
        BYTE buffer[MAX_ATR_SIZE];
        char name[MAX_READERNAME];
        DWORD atrLength = sizeof buffer, state = 0, protocol = 0, nameLength = sizeof name;
        if (SCardStatus(card_, name, &nameLength, &state, &protocol, buffer, &atrLength) !=
                SCARD_S_SUCCESS ||
            atrLength == 0) {
            return false;
        }
        atr->assign(buffer, buffer + atrLength);
        return true;
    }

    // A fresh connection powers the card anyway; an existing one is reset as asked.
    bool Reset(DWORD disposition, std::vector<uint8_t>* atr) {
        const bool fresh = card_ == 0;
        if (EnsureConnected() != SCARD_S_SUCCESS) {
            return false;
        }
        if (!fresh) {
            DWORD protocol = 0;
            LONG rv = SCardReconnect(card_, SCARD_SHARE_SHARED,
                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, disposition, &protocol);
            if (rv != SCARD_S_SUCCESS) {
                Drop();  // the card was swapped or pcscd restarted: connect anew
                if (EnsureConnected() != SCARD_S_SUCCESS) {
                    return false;
                }
            } else {
                protocol_ = protocol;
            }
        }
        if (Status(atr)) {
            return true;
        }
        Drop();
        return false;
    }

    // At most two tries: one more only after another client reset the card (pcscd reports the
    // reset to each handle once); any other failure drops the connection for a fresh one.
    bool Exchange(const std::vector<uint8_t>& apdu, std::vector<uint8_t>* answer) {
        if (EnsureConnected() != SCARD_S_SUCCESS) {
            return false;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            const SCARD_IO_REQUEST* pci =
                protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
            answer->resize(kMaxResponse);
            DWORD n = static_cast<DWORD>(answer->size());
            LONG rv = SCardTransmit(card_, pci, apdu.data(), static_cast<DWORD>(apdu.size()),
                                    nullptr, answer->data(), &n);
            if (rv == SCARD_S_SUCCESS && n >= 2) {
                answer->resize(n);
                return true;
            }
            // Another client reset the card: take the new session and send again.
            DWORD protocol = 0;
            if (rv != SCARD_W_RESET_CARD ||
                SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               SCARD_LEAVE_CARD, &protocol) != SCARD_S_SUCCESS) {
                break;
            }
            protocol_ = protocol;
        }
        Drop();
        return false;
    }

    const std::string reader_;
    const uint32_t timeoutMs_;
    std::atomic<bool> checking_{true};  // until CheckRelay passed

    std::mutex mu_;  // the hand-over of jobs between callers and the worker
    std::condition_variable cv_;
    std::function<void()> job_;  // the job waiting for the worker, or null
    bool done_ = false;          // the last job handed over has come back
    bool stuck_ = false;         // a caller gave up on the running job; no new job until it ends
    bool stop_ = false;
    std::thread worker_;

    // Worker thread only, and the callers once their job is done.
    bool ok_ = false;
    LONG rv_ = 0;
    std::vector<uint8_t> data_;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = SCARD_PROTOCOL_T1;
};
#endif

}  // namespace

#ifdef BRIQ_CARDSIM_CAC
namespace {

// NSS asks for a token's PIN through this; the PIN comes as the call's argument.
char* GivePin(PK11SlotInfo*, PRBool retry, void* pin) {
    return retry || !pin ? nullptr : PORT_Strdup(static_cast<const char*>(pin));
}

// A token that shows its certificates only after a login (softhsm2's do) is logged in while
// libcacard looks for them, with the PIN of cac-pin-file.
bool LogIn(const CardOptions& card, PK11SlotInfo** slot, std::string* error) {
    const std::string drive = std::string("drive ") + card.letter + ": ";
    *slot = PK11_FindSlotByName(card.cacToken.c_str());
    if (!*slot) {
        *error = drive + "no token '" + card.cacToken + "' in the NSS database";
        return false;
    }
    if (!PK11_NeedLogin(*slot) || PK11_IsLoggedIn(*slot, nullptr)) {
        return true;
    }
    if (card.cacPinFile.empty()) {
        return true;  // perhaps its certificates show anyway; the lookup below tells
    }
    std::ifstream file(card.cacPinFile);
    std::string pin;
    if (!std::getline(file, pin)) {
        *error = drive + "cannot read the PIN in " + card.cacPinFile;
        return false;
    }
    PK11_SetPasswordFunc(GivePin);
    const SECStatus rv = PK11_Authenticate(*slot, PR_FALSE, pin.data());
    std::fill(pin.begin(), pin.end(), '\0');
    if (rv != SECSuccess) {
        *error = drive + "token '" + card.cacToken + "' refused the PIN in " + card.cacPinFile;
        return false;
    }
    return true;
}

// Names the first certificate of cac-certs that NSS cannot find, and says why it may not.
bool FindCertificates(const CardOptions& card, PK11SlotInfo* slot, std::string* error) {
    for (const std::string& nick : card.cacCerts) {
        CERTCertificate* cert = PK11_FindCertFromNickname(CacNickname(card, nick).c_str(), nullptr);
        if (cert) {
            CERT_DestroyCertificate(cert);
            continue;
        }
        *error = std::string("drive ") + card.letter + ": no certificate '" + nick + "' in " +
                 (card.cacToken.empty() ? "the NSS database" : "token '" + card.cacToken + "'");
        if (slot && PK11_NeedLogin(slot) && !PK11_IsLoggedIn(slot, nullptr)) {
            *error += " (it shows its certificates only after a login: give cac-pin-file)";
        }
        return false;
    }
    return true;
}

}  // namespace
#endif

// libcacard takes its whole set-up as one option string: no hardware readers, one soft reader
// per card with up to three certificate nicknames, and the NSS database they are in. Its own
// failure says nothing of why, so the database, the tokens and the certificates are looked at
// here first, with NSS itself.
bool PrepareCac(const std::vector<CardOptions>& cards, std::string* error) {
    std::string args = "use_hw=no";
    std::string db;
    std::vector<const CardOptions*> cacCards;
    for (const CardOptions& card : cards) {
        if (card.cardKind != CardKind::kCac) {
            continue;
        }
        if (!cacCards.empty() && card.cacDb != db) {
            *error = "every card=cac card of one simulator takes the same cac-db";
            return false;
        }
        cacCards.push_back(&card);
        db = card.cacDb;
#ifdef BRIQ_CARDSIM_CAC
        if (card.cacCerts.empty() || card.cacCerts.size() > 3) {
            *error = std::string("drive ") + card.letter +
                     ": card=cac needs cac-certs=NICK[+NICK[+NICK]]";
            return false;
        }
        // The slot is where libcacard looks for the keys: the named token's, or (empty) the
        // database's own. NSS names a token's certificates TOKEN:NICK.
        args += " soft=(" + card.cacToken + "," + CacReaderName(card) + ",CAC,";
        for (size_t i = 0; i < 3; ++i) {
            args += "," + (i < card.cacCerts.size() ? CacNickname(card, card.cacCerts[i])
                                                    : std::string());
        }
        args += ")";
#endif
    }
    if (cacCards.empty()) {
        return true;
    }
#ifdef BRIQ_CARDSIM_CAC
    if (db.empty()) {
        db = "sql:/etc/pki/nssdb";
    }
    // Kept open for the process: libcacard's own context shares NSS's state with it.
    if (!NSS_InitContext(db.c_str(), "", "", "", nullptr, NSS_INIT_READONLY)) {
        *error = "cannot open the NSS database " + db;
        return false;
    }
    std::vector<PK11SlotInfo*> tokens;
    auto logOut = [&] {
        for (PK11SlotInfo* slot : tokens) {
            PK11_Logout(slot);  // the card starts logged out, as a card put in does
            PK11_FreeSlot(slot);
        }
    };
    for (const CardOptions* card : cacCards) {
        PK11SlotInfo* slot = nullptr;
        if (!card->cacToken.empty()) {
            const bool in = LogIn(*card, &slot, error);
            if (slot) {
                tokens.push_back(slot);
            }
            if (!in) {
                logOut();
                return false;
            }
        }
        if (!FindCertificates(*card, slot, error)) {
            logOut();
            return false;
        }
    }
    args += " db=\"" + db + "\"";
    VCardEmulOptions* options = vcard_emul_options(args.c_str());
    const bool started = options && vcard_emul_init(options) == VCARD_EMUL_OK;
    logOut();
    if (!started) {
        *error = "libcacard did not start on the NSS database " + db;
        return false;
    }
    g_cacReady = true;
    return true;
#else
    *error = "card=cac is not built in (libcacard-dev was missing)";
    return false;
#endif
}

std::unique_ptr<BackEnd> OpenBackEnd(const CardOptions& card, std::string* error) {
    error->clear();
    const std::string drive = std::string("drive ") + card.letter + ": ";
    switch (card.cardKind) {
        case CardKind::kBuiltIn:
            return nullptr;
        case CardKind::kCac: {
#ifdef BRIQ_CARDSIM_CAC
            VReader* reader =
                g_cacReady ? vreader_get_reader_by_name(CacReaderName(card).c_str()) : nullptr;
            if (!reader || vreader_card_is_present(reader) != VREADER_OK) {
                if (reader) {
                    vreader_free(reader);
                }
                *error = drive + "libcacard has no card with the certificates of cac-certs";
                return nullptr;
            }
            return std::make_unique<CacBackEnd>(reader);
#else
            *error = drive + "card=cac is not built in (libcacard-dev was missing)";
            return nullptr;
#endif
        }
        case CardKind::kVpcd: {
            std::unique_ptr<BackEnd> backEnd = OpenVpcd(card, error);
            if (!backEnd) {
                *error = drive + *error;
            }
            return backEnd;
        }
        case CardKind::kPcsc:
#ifdef BRIQ_CARDSIM_PCSC
            return std::make_unique<PcscBackEnd>(card.pcscReader, card.cardTimeoutMs);
#else
            *error = drive + "card=pcsc is not built in (libpcsclite-dev was missing)";
            return nullptr;
#endif
    }
    return nullptr;
}

// A relay to one of our own cards would loop: the APDU it relays comes back to this process as a
// command for that card, whose back end is perhaps this very relay. Our cards count the resets
// they receive, so a reset of the reader's card that one of them sees shows the loop.
bool CheckRelay(BackEnd* backEnd, const std::vector<ResetCounter>& ownCards, std::string* error) {
#ifdef BRIQ_CARDSIM_PCSC
    auto* relay = dynamic_cast<PcscBackEnd*>(backEnd);
    if (!relay) {
        return true;
    }
    auto resets = [&] {
        uint64_t sum = 0;
        for (const ResetCounter& count : ownCards) {
            sum += count();
        }
        return sum;
    };
    const std::string name = "reader '" + relay->Reader() + "'";
    // pcscd may need a moment to find a card that was put in (or started) just now: up to 50
    // tries 200 ms apart. A connect that our own cards see as resets twice is the loop already.
    LONG rv = SCARD_E_NO_SMARTCARD;
    int ownSawConnect = 0;
    for (int attempt = 0; attempt < 50 && ownSawConnect < 2; ++attempt) {
        const uint64_t before = resets();
        rv = relay->Connect();
        if (rv == SCARD_S_SUCCESS) {
            break;
        }
        if (resets() != before) {
            ++ownSawConnect;
        }
        if (rv == SCARD_E_UNKNOWN_READER || rv == SCARD_E_NO_SERVICE || rv == SCARD_E_TIMEOUT) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (rv != SCARD_S_SUCCESS) {
        *error = ownSawConnect > 0
                     ? name + " holds a card of this simulator; it cannot relay itself"
                     : name + ": no card to relay (" + pcsc_stringify_error(rv) + ")";
        return false;
    }
    // Ours if every reset of the reader's card shows up as a reset of one of our cards. Three
    // rounds, so that a reset another process of ours happened to send at the same moment
    // cannot make a foreign card look like ours.
    for (int round = 0; round < 3; ++round) {
        const uint64_t before = resets();
        rv = relay->ResetForCheck();
        if (rv != SCARD_S_SUCCESS) {
            *error = name + ": the card does not take a reset (" + pcsc_stringify_error(rv) + ")";
            return false;
        }
        if (resets() == before) {
            relay->Checked();
            return true;
        }
    }
    *error = name + " holds a card of this simulator; it cannot relay it";
    return false;
#else
    (void)backEnd;
    (void)ownCards;
    (void)error;
    return true;
#endif
}

}  // namespace cardsim
