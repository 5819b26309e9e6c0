// A connection the service closes for being idle just before a frame's
// first request reaches it. A loaded machine makes this race now and then
// (the effect opens its connection, reads its frames, and by the time it
// asks, a service with a 1 s idle limit has closed it); here a relay in
// front of a real orvisk makes it certain: it holds the client's first
// request after OPEN, or the first request of a frame in the middle of a
// clip, until the service has closed the connection, and then passes the
// close on as it came or resets the client's connection. The five
// flow-driven plug-ins through the stand-in host.
#include "flow_rig.h"
#include "kxtest.h"
#include "plugintest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace flowrig;

constexpr size_t kOpenBlock = 156;  // the request block of OPEN, the first thing a client says

// How a held connection reaches its client once the service has closed
// it: the service's close passed on as it came (FIN), or a reset (RST),
// which is what a request written after the close usually meets.
enum class Ending { kClose, kReset };

// Passes every connection on to the service byte for byte. The first
// `held` connections, once OPEN has gone through, hold what the client says
// next until the service has closed the connection (10 s at most); so does
// the live connection once arm() is called, with the next bytes its client
// says. A held connection then ends as `ending` says.
class HoldingRelay {
public:
    HoldingRelay(int service_port, int held, Ending ending = Ending::kClose)
        : service_port_(service_port), held_(held), ending_(ending) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~HoldingRelay() {
        stopping_ = true;
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& c : links_) {
                if (c->client >= 0) ::shutdown(c->client, SHUT_RDWR);
                ::shutdown(c->service, SHUT_RDWR);
                c->service_closed = true;
            }
        }
        closed_.notify_all();
        for (std::thread& t : pumps_) t.join();
        for (auto& c : links_) {
            if (c->client >= 0) ::close(c->client);
            ::close(c->service);
        }
        if (listener_ >= 0) ::close(listener_);
    }
    HoldingRelay(const HoldingRelay&) = delete;
    HoldingRelay& operator=(const HoldingRelay&) = delete;

    int port() const { return port_; }
    std::string spec() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(links_.size());
    }
    // Holds the next bytes the client of the newest connection says.
    void arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!links_.empty()) links_.back()->armed = true;
    }
    // Descriptors the relay itself has open (the listener and both ends of
    // every connection it has not reset), for counting the client's own.
    int descriptors() {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = listener_ >= 0 ? 1 : 0;
        for (auto& c : links_) n += (c->client >= 0) + (c->service >= 0);
        return n;
    }

private:
    struct Link {
        int client = -1, service = -1;
        bool hold_after_open = false;
        bool armed = false;    // hold the next bytes the client says
        bool holding = false;  // bytes are held: the service's close is not passed on by itself
        bool service_closed = false;
    };

    void accept_loop() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR) continue;
                return;  // shut down
            }
            int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(service_port_));
            if (service < 0 || ::connect(service, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                if (service >= 0) ::close(service);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                ::close(client);
                ::close(service);
                return;
            }
            auto link = std::make_shared<Link>();
            link->client = client;
            link->service = service;
            link->hold_after_open = static_cast<int>(links_.size()) < held_;
            links_.push_back(link);
            pumps_.emplace_back([this, link] { to_service(*link); });
            pumps_.emplace_back([this, link] { to_client(*link); });
        }
    }

    // Whether these bytes are held, and from now on the link's close is
    // the relay's to pass on.
    bool take_hold(Link& link, size_t passed) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (link.holding) return false;
        if (link.armed || (link.hold_after_open && passed >= kOpenBlock)) {
            link.armed = false;
            link.hold_after_open = false;
            link.holding = true;
            return true;
        }
        return false;
    }

    void to_service(Link& link) {
        char buffer[65536];
        size_t passed = 0;
        const int client = link.client;  // read before a reset may clear it
        for (;;) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (take_hold(link, passed)) {
                std::unique_lock<std::mutex> lock(mutex_);
                closed_.wait_for(lock, std::chrono::seconds(10), [&] { return link.service_closed; });
                if (stopping_) break;
                if (!link.service_closed) {
                    link.holding = false;  // never closed: the bytes go on, and so will its close
                } else if (ending_ == Ending::kReset) {
                    // A zero linger turns the close into a reset.
                    linger now{1, 0};
                    setsockopt(link.client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                    ::close(link.client);
                    link.client = -1;
                    break;
                } else {
                    ::shutdown(link.client, SHUT_WR);  // the service's close, passed on
                }
            }
            if (::send(link.service, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            passed += static_cast<size_t>(n);
        }
        ::shutdown(link.service, SHUT_WR);
    }

    void to_client(Link& link) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(link.service, buffer, sizeof buffer, 0);
            if (n <= 0 || ::send(link.client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        link.service_closed = true;
        closed_.notify_all();
        if (!link.holding && link.client >= 0) ::shutdown(link.client, SHUT_WR);
    }

    int service_port_;
    int held_;
    Ending ending_;
    int listener_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable closed_;
    std::vector<std::shared_ptr<Link>> links_;
    std::thread acceptor_;
    std::vector<std::thread> pumps_;  // two a connection, added by the acceptor
};

class IdleClose : public ::testing::TestWithParam<Effect> {
protected:
    void SetUp() override {
        if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
    }
};

const char* ending_name(Ending ending) { return ending == Ending::kReset ? "reset" : "closed"; }

// Open descriptors of this process, less the relay's own: the effect's
// connections and whatever else the host and the plug-in keep open.
int client_descriptors(HoldingRelay& relay) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n - relay.descriptors();
}

// The frame goes through on a second connection, which the effect opens
// once the service is found to have closed the first before taking its
// request (the close reaching the client as it came, or as a reset), and
// it is the frame an undisturbed run gives; the service's log shows that it
// closed the first for being idle.
TEST_P(IdleClose, AConnectionClosedJustBeforeTheFirstRequestIsReopenedOnce) {
    const Effect& e = GetParam();
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk, {"-i", "1"}));
    std::vector<uint8_t> undisturbed;
    {
        Rig rig(e, orvisk.spec());
        undisturbed = rig.render(e.frame_of_pair_4_5);
        ASSERT_EQ(rig.status(), "Ready.");
    }
    for (Ending ending : {Ending::kClose, Ending::kReset}) {
        SCOPED_TRACE(ending_name(ending));
        HoldingRelay relay(orvisk.port(), 1, ending);
        ASSERT_GT(relay.port(), 0);
        Rig rig(e, relay.spec());
        std::vector<uint8_t> out = rig.render(e.frame_of_pair_4_5);
        EXPECT_EQ(rig.status(), "Ready.");
        EXPECT_EQ(relay.connections(), 2) << "one connection closed by the service, one that made the frame";
        EXPECT_EQ(plugintest::first_difference(out, undisturbed, kW), "equal");
    }
    const std::string log = kxtest::read_file(orvisk.home() / "Logs/Orvisk.log");
    EXPECT_NE(log.find("Connection idle for 1 secs; closing it."), std::string::npos) << log;
}

// In the middle of a clip, with the old connection's pair, set-up and flows
// on the service: twice the service closes the connection as the first
// request of a frame is on its way. Each time the frame goes through on a
// new connection that holds none of the old one's state, every frame of the
// clip is the one an undisturbed run gives, and the old connections leave
// no descriptor open behind them.
TEST_P(IdleClose, AnIdleCloseBetweenFramesMidClipLeavesTheFramesAndNoDescriptor) {
    const Effect& e = GetParam();
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk, {"-i", "1"}));
    const int first = e.frame_of_pair_4_5 - 2;
    constexpr int kClip = 6;
    constexpr int kDisturbed[] = {2, 4};  // frames (from the first) whose request meets the close
    std::vector<std::vector<uint8_t>> undisturbed;
    {
        Rig rig(e, orvisk.spec());
        for (int k = 0; k < kClip; ++k) {
            undisturbed.push_back(rig.render(first + k));
            ASSERT_EQ(rig.status(), "Ready.") << "frame " << first + k;
        }
    }
    for (Ending ending : {Ending::kClose, Ending::kReset}) {
        SCOPED_TRACE(ending_name(ending));
        HoldingRelay relay(orvisk.port(), 0, ending);
        ASSERT_GT(relay.port(), 0);
        Rig rig(e, relay.spec());
        int settled = -1;
        for (int k = 0; k < kClip; ++k) {
            if (k == kDisturbed[0]) settled = client_descriptors(relay);
            if (std::find(std::begin(kDisturbed), std::end(kDisturbed), k) != std::end(kDisturbed)) relay.arm();
            std::vector<uint8_t> out = rig.render(first + k);
            EXPECT_EQ(rig.status(), "Ready.") << "frame " << first + k;
            EXPECT_EQ(plugintest::first_difference(out, undisturbed[k], kW), "equal") << "frame " << first + k;
        }
        EXPECT_EQ(relay.connections(), 3) << "the first connection and one for each close";
        EXPECT_EQ(client_descriptors(relay), settled) << "descriptors before the first close and after the last";
    }
}

// Once: when the new connection is closed before its request too, the frame
// fails, saying that the service was lost and why.
TEST(IdleCloseAgain, TheFrameFailsAfterOneReopen) {
    if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk, {"-i", "1"}));
    HoldingRelay relay(orvisk.port(), 2);
    ASSERT_GT(relay.port(), 0);
    const Effect& quolt = kEffects[0];
    Rig rig(quolt, relay.spec());
    rig.render(quolt.frame_of_pair_4_5);
    EXPECT_EQ(rig.status(), "E: lost the Orvisk service at " + relay.spec() +
                                " (closed by the service): flow_client_new_pair() failed.");
    EXPECT_EQ(relay.connections(), 2);
}

// The trail effects reusing a stored flow, whose read leaves a word in the
// status ("Found the Flowfields" in Kx-Caskell, the warning of a resampled
// field in both), when the service is then lost twice: the frame fails, and
// its status says so rather than the word of the read.
TEST(IdleCloseAgain, AFrameThatReadAStoredFlowStillFailsAfterOneReopen) {
    if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk, {"-i", "1"}));
    for (const Effect& e : storing_effects()) {
        if (std::strcmp(e.name, "Mendrow") != 0 && std::strcmp(e.name, "Caskell") != 0) continue;
        for (int scale : {1, 2}) {
            SCOPED_TRACE(std::string(e.name) + (scale == 1 ? ", a field of the frame's size" : ", a resampled field"));
            HoldingRelay relay(orvisk.port(), 2);
            ASSERT_GT(relay.port(), 0);
            Rig rig(e, relay.spec());
            plugintest::touch(rig.host, e.type_slot, e.type_reuse);
            write_field(rig.store_path(5), scale * kW, scale * kH);
            rig.render(e.frame_of_pair_4_5);
            EXPECT_EQ(rig.status(), "E: lost the Orvisk service at " + relay.spec() +
                                        " (closed by the service): flow_client_new_pair() failed.");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Effects, IdleClose, ::testing::ValuesIn(kEffects),
                         [](const ::testing::TestParamInfo<Effect>& p) { return std::string(p.param.name); });

}  // namespace
