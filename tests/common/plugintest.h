// Helpers shared by the plug-in test programs: driving a plug-in loaded in
// the stand-in host, its listing, host frames built from 8-bit values, and
// a real orvisk on a free loopback port.
#pragma once

#include "kxtest.h"
#include "sparkhost.h"

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace plugintest {

// Each fails the calling test (fatally for load, set and touch) with the
// host's own error text.
void load(sparkhost::Host& host, const std::string& plugin);
void set(sparkhost::Host& host, const std::string& name, const std::string& value);
void touch(sparkhost::Host& host, const std::string& name, const std::string& value);
std::vector<uint8_t> render(sparkhost::Host& host, int frame);

// One float control of a panel as its table gives it.
struct FloatRow {
    int n;
    const char* title;
    float value, min, max, increment;
};

// Checks the float control r.n against its row: title, value and range
// exactly, increment to float precision. Null, with a failure, when the
// panel has no such control.
const SparkFloatStruct* expect_float_row(const sparkhost::Host& host, const FloatRow& r);

// Runs a Python model as `script dir/in.raw dir/out.raw args` over `input`
// (written to dir/in.raw first) and reads its frame back into `out`. The
// result's status is -1 when the input could not be written.
kxtest::CommandResult run_reference(const std::string& script, const std::vector<uint8_t>& input,
                                    const kxtest::TempDir& dir, const std::string& args, std::vector<uint8_t>& out);

// `sparkhost <plugin> --list`, standard output only.
kxtest::CommandResult list_plugin(const std::string& plugin);

// A 12-bit host word for an 8-bit value, the value repeated into the low
// bits so that 255 maps to full white.
inline uint16_t word_of(unsigned v) { return static_cast<uint16_t>(((v << 4) | (v >> 4)) << 4); }

// A host frame from 8-bit values: value(x, y, channel) for every pixel.
template <class F>
std::vector<uint8_t> make_frame(int w, int h, int depth, F value) {
    size_t n = static_cast<size_t>(w) * h * 3;
    std::vector<uint8_t> bytes(depth == 12 ? n * 2 : n);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                size_t i = (static_cast<size_t>(y) * w + x) * 3 + c;
                unsigned v = static_cast<unsigned>(value(x, y, c)) & 0xff;
                if (depth == 12) {
                    uint16_t word = word_of(v);
                    std::memcpy(&bytes[2 * i], &word, 2);
                } else {
                    bytes[i] = static_cast<uint8_t>(v);
                }
            }
    return bytes;
}

// A clip of frames 1..frames, frame f drawn by value(f, x, y, channel).
template <class F>
sparkhost::Clip clip_of(int w, int h, int depth, int frames, F value) {
    std::vector<std::vector<uint8_t>> all;
    for (int f = 1; f <= frames; ++f)
        all.push_back(make_frame(w, h, depth, [&value, f](int x, int y, int c) { return value(f, x, y, c); }));
    return sparkhost::memory_clip(all, 1);
}

// The first differing byte, with its pixel in a frame w pixels wide (8-bit
// frames; 12-bit frames count in words), and how many bytes differ.
std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w);
// The same without the pixel.
std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// True once an orvisk on the loopback port answers a datagram (about 10 s).
bool orvisk_answers(int port);

// A real orvisk on a free loopback port, its home (KX_HOME_DIR) in a
// temporary directory, stopped by its pid when the object goes away.
class OrviskProcess {
public:
    OrviskProcess() = default;
    ~OrviskProcess() { stop(); }
    OrviskProcess(const OrviskProcess&) = delete;
    OrviskProcess& operator=(const OrviskProcess&) = delete;

    // Runs `program -noservice -p <port> extra...`; true once it answers.
    bool start(const std::string& program, const std::vector<std::string>& extra = {});
    // SIGTERM, up to 5 s to go, then SIGKILL.
    void stop();
    // Starts the same program again on the same port (after a stop).
    bool restart();

    int port() const { return port_; }
    std::string spec() const { return "127.0.0.1:" + std::to_string(port_); }
    const kxtest::TempDir& home() const { return home_; }

private:
    bool launch();

    kxtest::TempDir home_;
    std::string program_;
    std::vector<std::string> extra_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace plugintest
