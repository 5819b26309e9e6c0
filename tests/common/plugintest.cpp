/*
 * Drives a loaded plug-in through the host, runs the Python models that serve as its reference and
 * keeps an orvisk service up for a test. The host helpers turn a false return into a gtest failure
 * that carries the host's error text, while the frame comparisons return a sentence and leave the
 * verdict to the caller. OrviskProcess keeps the port, program and arguments given to start, so
 * that restart can repeat the same launch. Both stop the running child before they launch another.
 */
#include "plugintest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace plugintest {

void load(sparkhost::Host& host, const std::string& plugin) {
    // A failed ASSERT returns from this helper only; the calling test runs on unless it checks for
    // a fatal failure itself.
    std::string error;
    ASSERT_TRUE(host.load(plugin, error)) << error;
}

void set(sparkhost::Host& host, const std::string& name, const std::string& value) {
    std::string error;
    const sparkhost::Control* c = host.resolve(name, error);
    ASSERT_NE(c, nullptr) << error;
    ASSERT_TRUE(host.set_value(*c, value, error)) << error;
}

void touch(sparkhost::Host& host, const std::string& name, const std::string& value) {
    std::string error;
    ASSERT_TRUE(host.touch(name, value, error)) << name << ": " << error;
}

std::vector<uint8_t> render(sparkhost::Host& host, int frame) {
    std::string error;
    // ASSERT needs a void function, so a failed process is only recorded and whatever result()
    // holds is still returned.
    EXPECT_TRUE(host.process(frame, error)) << error;
    return host.result();
}

const SparkFloatStruct* expect_float_row(const sparkhost::Host& host, const FloatRow& r) {
    const sparkhost::Control* c = host.find(r.n, sparkhost::ControlKind::Float);
    EXPECT_NE(c, nullptr) << r.n;
    // EXPECT does not leave the function, so the null has to be caught before as_float().
    if (!c) return nullptr;
    const SparkFloatStruct* f = c->as_float();
    EXPECT_STREQ(f->Title, r.title) << r.n;
    EXPECT_EQ(f->Value, r.value) << r.n;
    EXPECT_EQ(f->Min, r.min) << r.n;
    EXPECT_EQ(f->Max, r.max) << r.n;
    EXPECT_FLOAT_EQ(f->Increment, r.increment) << r.n;
    return f;
}

kxtest::CommandResult run_reference(const std::string& script, const std::vector<uint8_t>& input,
                                    const kxtest::TempDir& dir, const std::string& args, std::vector<uint8_t>& out) {
    kxtest::CommandResult r;
    // Built from iterators, so zero bytes in the frame survive. A failed write returns with `out`
    // untouched.
    if (!kxtest::write_file(dir / "in.raw", std::string(input.begin(), input.end()))) {
        r.output = "cannot write " + dir / "in.raw";
        return r;
    }
    r = kxtest::run_shell(std::string(KX_PYTHON) + " " + script + " " + dir / "in.raw" + " " + dir / "out.raw" + " " + args,
                          true);
    // Read whatever the script's status was; check the status before trusting `out`.
    std::string bytes = kxtest::read_file(dir / "out.raw");
    out.assign(bytes.begin(), bytes.end());
    return r;
}

kxtest::CommandResult list_plugin(const std::string& plugin) {
    return kxtest::run({std::string(KX_BUILD_DIR) + "/bin/sparkhost", plugin, "--list"});
}

std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    int differing = 0;
    std::string first;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            // Only the first difference builds the text, but each one is counted. In a frame 4
            // wide, byte 17 is in pixel 17 / 3 = 5, printed as 1,1.
            if (!differing++) {
                size_t px = i / 3;
                first = "byte " + std::to_string(i) + " (pixel " + std::to_string(px % w) + "," +
                        std::to_string(px / w) + "): " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
            }
        }
    return differing ? first + ", " + std::to_string(differing) + " bytes differ" : "equal";
}

std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return "equal";
}

bool orvisk_answers(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool up = false;
    for (int k = 0; k < 100 && !up; ++k) {
        // A datagram sent before the service has bound its port is lost, so each round asks again.
        sendto(fd, "?", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[800];
            up = recv(fd, buf, sizeof buf, 0) > 0;
        }
    }
    close(fd);
    return up;
}

bool OrviskProcess::start(const std::string& program, const std::vector<std::string>& extra) {
    stop();
    port_ = kxtest::free_tcp_port();
    program_ = program;
    extra_ = extra;
    return launch();
}

bool OrviskProcess::restart() {
    stop();
    // An empty program means start was never called, so there is nothing to repeat.
    return !program_.empty() && launch();
}

bool OrviskProcess::launch() {
    std::vector<std::string> args = {"orvisk", "-noservice", "-p", std::to_string(port_)};
    args.insert(args.end(), extra_.begin(), extra_.end());
    // Bound to this process: a test killed by CTest's time limit takes its
    // service with it.
    pid_ = kxtest::start_background(program_, args, "/dev/null", true, {"KX_HOME_DIR=" + home_.path()});
    // A service that never answers keeps its pid here, so stop() or the destructor still ends it.
    return pid_ > 0 && orvisk_answers(port_);
}

void OrviskProcess::stop() {
    if (pid_ <= 0) return;
    pid_t pid = pid_;
    // Forgotten before the wait, so a second stop() cannot signal a pid already reaped and perhaps
    // reused.
    pid_ = -1;
    kill(pid, SIGTERM);
    int status;
    for (int k = 0; k < 100; ++k) {
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        usleep(50000);
    }
    kill(pid, SIGKILL);
    // SIGKILL cannot be ignored, so this wait ends, and it reaps the child.
    waitpid(pid, &status, 0);
}

}  // namespace plugintest
