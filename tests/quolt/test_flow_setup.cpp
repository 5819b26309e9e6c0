// The flow set-up shared by the flow plug-ins, on its own: presets, the
// list-value mappings, the request-block words, the callbacks' refusals,
// and stored fields taken at another size (against the real service).
#include "FlowSetup.h"
#include "plugintest.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::unique_ptr<FlowLoopHook> zeroed_hook() {
    auto h = std::make_unique<FlowLoopHook>();
    std::memset(static_cast<void*>(h.get()), 0, sizeof(FlowLoopHook));
    return h;
}

TEST(FlowSetup, PresetsReachTheRequestBlock) {
    struct Case {
        int preset;
        int finest, iterations, stages;
    } cases[] = {
        {1, 2, 8, 2},     // Test
        {2, 1, 30, 5},    // Fast
        {3, 1, 60, 16},   // Good
        {4, 1, 100, 24},  // Best
    };
    for (const Case& c : cases) {
        auto h = zeroed_hook();
        flow_setup_apply_preset(*h, c.preset);
        ofc_params p;
        std::memset(&p, 0x5a, sizeof p);
        p.block_match = 1;
        flow_setup_write_block(p, *h);
        EXPECT_EQ(p.finest_level, c.finest) << c.preset;
        EXPECT_EQ(p.sor_iterations, c.iterations) << c.preset;
        EXPECT_EQ(p.gnc_stages, c.stages) << c.preset;
        EXPECT_FLOAT_EQ(p.smoothness, 50.0f);
        EXPECT_EQ(p.fix_brightness, 0);
        EXPECT_EQ(p.flow_channels, 1);
        EXPECT_EQ(p.warp_mode, 3);
        EXPECT_EQ(p.block_match, 0);
        // Words the tuning does not own keep what was there.
        ofc_params untouched;
        std::memset(&untouched, 0x5a, sizeof untouched);
        EXPECT_EQ(p.max_flow, untouched.max_flow);
        EXPECT_EQ(p.flow_direction, untouched.flow_direction);
        EXPECT_EQ(p.inbetween_count, untouched.inbetween_count);
    }
}

TEST(FlowSetup, PresetOffTheListChangesNothing) {
    for (int v : {0, 5, -1, 1000}) {
        auto h = zeroed_hook();
        h->sd_iterations = 77;
        flow_setup_apply_preset(*h, v);
        EXPECT_EQ(h->sd_iterations, 77) << v;
    }
}

TEST(FlowSetup, SwitchesReachTheBlock) {
    auto h = zeroed_hook();
    h->sd_processrgb = 1;
    h->sd_fixbrightness = 1;
    h->sd_smoothness = 12.345678901;
    ofc_params p{};
    flow_setup_write_block(p, *h);
    EXPECT_EQ(p.flow_channels, 3);
    EXPECT_EQ(p.fix_brightness, 1);
    EXPECT_EQ(p.smoothness, static_cast<float>(12.345678901));
}

TEST(FlowSetup, ListValuesMapToFields) {
    struct Case {
        int value;
        int fields, flowres, warp;  // -1: unchanged (the sentinel 99 stays)
    } cases[] = {
        {0, -1, -1, -1}, {1, 0, 0, 3}, {2, 1, 1, 1}, {3, 2, 2, 2}, {4, 3, -1, 16}, {5, 4, -1, -1}, {6, -1, -1, -1},
    };
    for (const Case& c : cases) {
        auto h = zeroed_hook();
        h->sd_fieldsmode = h->sd_flowres = h->sd_warpmode = 99;
        h->sd_reusemode = 3;
        flow_setup_fieldsmode(*h, c.value);
        flow_setup_flowres(*h, c.value);
        flow_setup_warpmode(*h, c.value);
        flow_setup_reusemode(*h, c.value);
        EXPECT_EQ(h->sd_fieldsmode, c.fields < 0 ? 99 : c.fields) << c.value;
        EXPECT_EQ(h->sd_flowres, c.flowres < 0 ? 99 : c.flowres) << c.value;
        EXPECT_EQ(h->sd_warpmode, c.warp < 0 ? 99 : c.warp) << c.value;
        EXPECT_EQ(h->sd_reusemode, 1);
    }
}

TEST(FlowSetup, CallbacksRefuseWithoutARecordOrJob) {
    image_data* img = image_data_create(8, 8, 4, IMAGE_TYPE_FLOAT, 1);
    int cancel = 5;
    flow_client_info fci{};
    EXPECT_FALSE(read_input_framea(img, 1, nullptr));
    EXPECT_FALSE(read_input_flowfielda(img, 1, nullptr));
    EXPECT_FALSE(set_ofc_paramsa(&fci, 1, nullptr));
    EXPECT_FALSE(get_cancel_flaga(cancel, nullptr));
    EXPECT_EQ(cancel, 5);

    // A record without a job manager has no job to store flows in.
    auto h = zeroed_hook();
    EXPECT_FALSE(write_output_flowfielda(img, 1, h.get()));
    EXPECT_FALSE(read_input_flowfielda(img, 1, h.get()));
    // Without an owner nothing asks to stop.
    EXPECT_TRUE(get_cancel_flaga(cancel, h.get()));
    EXPECT_EQ(cancel, 0);
    h->sd_iterations = 42;
    EXPECT_TRUE(set_ofc_paramsa(&fci, 1, h.get()));
    EXPECT_EQ(fci.params.sor_iterations, 42);
    image_data_delete(img);
}

}  // namespace

namespace {

// A flow field of one motion everywhere: forward (u, v), backward (-u, -v).
image_data* uniform_field(int w, int h, float u, float v) {
    image_data* f = image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1);
    for (int y = 0; y < h; ++y) {
        float* p = reinterpret_cast<float*>(static_cast<char*>(f->data) + static_cast<size_t>(y) * f->row_bytes);
        for (int x = 0; x < w; ++x, p += 4) {
            p[0] = u;
            p[1] = v;
            p[2] = -u;
            p[3] = -v;
        }
    }
    return f;
}

}  // namespace

// A stored field of the frame's aspect but another size is resampled and its
// vectors follow the size: a shift of (8, 6) px at 640x360 is (4, 3) px at
// 320x180 and (16, 12) at 1280x720. A field of another aspect is not taken.
TEST(FlowSetup, StoredFieldOfAnotherSizeKeepsItsMotion) {
    const struct {
        int w, h;
        FlowFieldTake took;
        float u, v;
    } cases[] = {
        {640, 360, kFieldTaken, 8.0f, 6.0f},
        {320, 180, kFieldTaken, 4.0f, 3.0f},
        {1280, 720, kFieldTaken, 16.0f, 12.0f},
        {321, 180, kFieldTaken, 8.0f * 321 / 640, 3.0f},  // a proxy size's rounding
        {360, 360, kFieldOtherShape, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        image_data* into = image_data_create(c.w, c.h, 4, IMAGE_TYPE_FLOAT, 1);
        std::memset(into->data, 0, static_cast<size_t>(into->row_bytes) * into->height);
        ASSERT_EQ(flow_setup_take_field(uniform_field(640, 360, 8.0f, 6.0f), into), c.took);
        if (c.took == kFieldTaken) {
            for (int y : {0, c.h / 2, c.h - 1})
                for (int x : {0, c.w / 2, c.w - 1}) {
                    const float* p = reinterpret_cast<const float*>(static_cast<const char*>(into->data) +
                                                                    static_cast<size_t>(y) * into->row_bytes) +
                                     4 * x;
                    EXPECT_NEAR(p[0], c.u, 1e-3) << x << "," << y;
                    EXPECT_NEAR(p[1], c.v, 1e-3) << x << "," << y;
                    EXPECT_NEAR(p[2], -c.u, 1e-3) << x << "," << y;
                    EXPECT_NEAR(p[3], -c.v, 1e-3) << x << "," << y;
                }
        }
        image_data_delete(into);
    }
}

namespace {

// A smooth texture in the coordinates of the 640 x 360 picture, grey in
// three channels over a full alpha.
image_data* textured(int w, int h, double scale, double dx, double dy) {
    image_data* img = image_data_create(w, h, 4, IMAGE_TYPE_U16, 1);
    auto* p = static_cast<uint16_t*>(img->data);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double X = x * scale - dx, Y = y * scale - dy;
            double v = 32768 + 9000 * std::sin(X / 7.0) * std::cos(Y / 9.0) + 7000 * std::sin((X + 2 * Y) / 13.0);
            for (int c = 0; c < 3; ++c) p[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<uint16_t>(v);
            p[(static_cast<size_t>(y) * w + x) * 4 + 3] = 65535;
        }
    return img;
}

// The service's field of the texture moved by (dx, dy) in 640 x 360 pixels,
// seen at w x h.
image_data* service_field(const std::string& spec, int w, int h) {
    double scale = 640.0 / w;
    image_data* a = textured(w, h, scale, 0, 0);
    image_data* b = textured(w, h, scale, 6, 4);
    flow_client_info* f = flow_client_open(spec.c_str());
    image_data* field = nullptr;
    if (f && f->connected && flow_client_new_pair(f, a, b) && flow_client_flow_setup(f) && flow_client_analyze(f))
        field = flow_client_get_flow_field(f);
    if (f && f->connected) flow_client_close(f);
    std::free(f);
    image_data_delete(a);
    image_data_delete(b);
    return field;
}

}  // namespace

// A shift of (6, 4) px found by the service at 640 x 360 and taken into a
// 320 x 180 frame gives the vectors the service finds at 320 x 180 itself.
TEST(FlowSetupOrvisk, StoredFieldTakenAtHalfSizeMatchesTheDirectOne) {
    const std::string program = std::string(KX_BUILD_DIR) + "/bin/orvisk";
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << program;
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(program, {"-d", "4"}));
    image_data* stored = service_field(orvisk.spec(), 640, 360);
    image_data* direct = service_field(orvisk.spec(), 320, 180);
    ASSERT_NE(stored, nullptr);
    ASSERT_NE(direct, nullptr);
    image_data* taken = image_data_create(320, 180, 4, IMAGE_TYPE_FLOAT, 1);
    ASSERT_EQ(flow_setup_take_field(stored, taken), kFieldTaken);
    constexpr int kMargin = 16;
    int inside = 0, near = 0;
    double sum = 0, direct_u = 0;
    for (int y = kMargin; y < 180 - kMargin; ++y)
        for (int x = kMargin; x < 320 - kMargin; ++x) {
            const float* t = static_cast<const float*>(taken->data) + (static_cast<size_t>(y) * 320 + x) * 4;
            const float* d = static_cast<const float*>(direct->data) + (static_cast<size_t>(y) * 320 + x) * 4;
            double e = std::hypot(t[0] - d[0], t[1] - d[1]);
            sum += e;
            near += e <= 1.0;
            direct_u += std::fabs(d[0]);
            ++inside;
        }
    EXPECT_NEAR(direct_u / inside, 3.0, 1.0) << "the service finds the half-size shift";
    EXPECT_LE(sum / inside, 0.5);
    EXPECT_GE(near, inside * 95 / 100) << "vectors within 1 px of the direct ones";
    image_data_delete(taken);
    image_data_delete(direct);
}
