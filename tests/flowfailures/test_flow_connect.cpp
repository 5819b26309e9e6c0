// When the five flow-driven plug-ins reach for the service: a frame that
// needs flows opens the connection; a control changed before any frame,
// whose callback re-renders (Auto Preview), does not, so that an artist
// setting up the effect never waits on a service that does not answer.
#include "flow_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace flowrig;

// A loopback port that takes connections into its backlog and accepts
// them only when told to, closing each at once.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(kxtest::free_tcp_port()));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
        spec_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~Listener() {
        stop_ = true;
        if (closer_.joinable()) closer_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    const std::string& spec() const { return spec_; }
    // True when a client has connected and waits to be accepted.
    bool pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    // From now on every connection is accepted and closed at once.
    void close_each() {
        closer_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                ::close(c);
                ++accepted;
            }
        });
    }
    std::atomic<int> accepted{0};

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string spec_;
    std::atomic<bool> stop_{false};
    std::thread closer_;
};

class Connect : public ::testing::TestWithParam<Effect> {};

TEST_P(Connect, ControlsSetBeforeAFrameOpenNoConnection) {
    const Effect& e = GetParam();
    Listener service;
    ASSERT_TRUE(service.ok());
    auto start = std::chrono::steady_clock::now();
    // The rig touches the effect's controls with Auto Preview on.
    Rig rig(e, service.spec(), 0, Store::kMade, Preview::kOn);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(service.pending()) << "a control's callback reached for the service";
    EXPECT_LT(seconds, 5.0) << "setting the controls waited on the service";

    service.close_each();
    rig.render(3);
    EXPECT_EQ(service.accepted.load(), 1) << "the frame reaches for the service once";
    EXPECT_EQ(rig.status(), "E: No Orvisk: FLOW_CANNOT_OPEN_ERROR.");
}

INSTANTIATE_TEST_SUITE_P(Effects, Connect, ::testing::ValuesIn(kEffects),
                         [](const ::testing::TestParamInfo<Effect>& p) { return std::string(p.param.name); });

}  // namespace
