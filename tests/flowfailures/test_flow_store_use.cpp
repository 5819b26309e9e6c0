// The flow store as the four plug-ins that keep one use it against a real
// orvisk: saving into a home that has no store yet, a store that cannot be
// written, and reusing a store whose field for the frame is missing, of
// another shape or not a flow field at all. A frame whose flows could not
// be kept or found fails with an "E:" status naming the file.
#include "flow_rig.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace flowrig;

class StoreUse : public ::testing::TestWithParam<Effect> {
protected:
    void SetUp() override {
        if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
        ASSERT_TRUE(orvisk.start(kOrvisk, {"-d", "4"}));
    }
    plugintest::OrviskProcess orvisk;
};

// Direct and Save Flows where the home has no flow store yet: the store is
// made, the flows land in it, and the pictures are those of Direct.
TEST_P(StoreUse, SavingMakesTheStoreAndKeepsThePicture) {
    const Effect& e = GetParam();
    // One rig at a time: two hosts loading one plug-in share its effect.
    std::vector<std::vector<uint8_t>> want;
    {
        Rig direct(e, orvisk.spec());
        plugintest::touch(direct.host, e.type_slot, e.type_direct);
        for (int f = 3; f <= 4; ++f) {
            want.push_back(direct.render(f));
            ASSERT_EQ(direct.status(), "Ready.") << "frame " << f;
        }
    }
    Rig saving(e, orvisk.spec(), 0, Store::kAbsent);
    for (int f = 3; f <= 4; ++f) {
        std::vector<uint8_t> got = saving.render(f);
        EXPECT_EQ(saving.status(), "Ready.") << "frame " << f;
        EXPECT_EQ(plugintest::first_difference(got, want[f - 3], kW), "equal") << "frame " << f;
    }
    std::vector<int> stored = saving.stored();
    EXPECT_FALSE(stored.empty()) << "no flow saved in " << saving.store_dir();
    for (int n : stored) {
        image_data* field = read_field(saving.store_path(n));
        ASSERT_NE(field, nullptr) << saving.store_path(n);
        EXPECT_EQ(field->width, kW);
        EXPECT_EQ(field->height, kH);
        image_data_delete(field);
    }
}

// The store's place is taken by a plain file: no flow can be written, and
// the frame says which file it could not write.
TEST_P(StoreUse, AStoreThatCannotBeWrittenFailsTheFrame) {
    const Effect& e = GetParam();
    Rig rig(e, orvisk.spec(), 0, Store::kAbsent);
    std::ofstream(rig.store_dir()) << "not a directory\n";
    rig.render(e.frame_of_pair_4_5);
    EXPECT_EQ(rig.status(), "E: Cannot write the flow field " + rig.store_path(5) + ".");
}

// Reuse Flows where the field of pair (4, 5) is no field the frame can use.
TEST_P(StoreUse, ReuseWithoutAUsableFieldFailsTheFrame) {
    const Effect& e = GetParam();
    // The trail effects resample a field of the frame's aspect (a proxy
    // frame reusing full-size flows), saying so in a warning; Quolt and
    // Brisane take only their own size.
    const bool resamples = std::strcmp(e.name, "Mendrow") == 0 || std::strcmp(e.name, "Caskell") == 0;
    struct Case {
        const char* what;
        int w, h;  // the field written; 0: none, -1: a file that is no field
        std::string problem;
    } cases[] = {
        {"no field", 0, 0, "missing"},
        {"not a flow field", -1, 0, "unreadable"},
        {"another aspect", kW, kW, std::to_string(kW) + "x" + std::to_string(kW) + ", the frame is " +
                                       std::to_string(kW) + "x" + std::to_string(kH)},
        {"twice the size", 2 * kW, 2 * kH,
         resamples ? "" : std::to_string(2 * kW) + "x" + std::to_string(2 * kH) + ", the frame is " +
                              std::to_string(kW) + "x" + std::to_string(kH)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(e, orvisk.spec());
        plugintest::touch(rig.host, e.type_slot, e.type_reuse);
        const std::string path = rig.store_path(5);
        if (c.w > 0) write_field(path, c.w, c.h);
        if (c.w < 0) std::ofstream(path) << "not a flow field\n";
        rig.render(e.frame_of_pair_4_5);
        if (c.problem.empty())
            EXPECT_EQ(rig.status(), "W: stored flow is " + std::to_string(2 * kW) + "x" + std::to_string(2 * kH) +
                                        ", the frame is " + std::to_string(kW) + "x" + std::to_string(kH) +
                                        "; resampled");
        else
            EXPECT_EQ(rig.status(), "E: Stored flow field " + path + " is " + c.problem + ".");
    }
}

// The proxy use through the real sparkhost: flows saved from a clip at
// twice the size and reused on the clip at the size of the frame. The trail
// effects' run succeeds, and every frame that took a resampled flow says so
// in a warning naming both sizes; Quolt and Brisane fail those frames.
// Flows saved at the frame's own size are reused without a word.
TEST_P(StoreUse, ProxyFramesReusingFullSizeFlowsThroughSparkhost) {
    const Effect& e = GetParam();
    const bool resamples = std::strcmp(e.name, "Mendrow") == 0 || std::strcmp(e.name, "Caskell") == 0;
    const std::string sparkhost = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
    kxtest::ScopedKxHome home;  // the store under the home that sparkhost inherits
    // The clip at two sizes, the square the same in both.
    for (int scale : {1, 2}) {
        for (int f = 1; f <= kFrames; ++f) {
            image_data* img = image_data_create(kW * scale, kH * scale, 3, IMAGE_TYPE_U8, 1);
            ASSERT_NE(img, nullptr);
            for (int y = 0; y < img->height; ++y)
                for (int x = 0; x < img->width; ++x)
                    for (int c = 0; c < 3; ++c)
                        static_cast<uint8_t*>(img->data)[static_cast<size_t>(y) * img->row_bytes + x * 3 + c] =
                            static_cast<uint8_t>(input_value(f, x / scale, y / scale, c));
            char name[64];
            std::snprintf(name, sizeof name, "/s%d.%04d.tif", scale, f);
            std::string path = home.dir().path() + name;
            EXPECT_TRUE(image_write_file(path.data(), img, false)) << path;
            image_data_delete(img);
        }
    }
    const std::string listing = kxtest::run({sparkhost, plugin_path(e.name), "--list"}).output;
    const size_t at = listing.find("Clips: ");
    const int clips = at == std::string::npos ? 1 : std::atoi(listing.c_str() + at + 7);
    auto run = [&](int scale, const char* type) {
        const std::string clip = home.dir().path() + "/s" + std::to_string(scale) + ".####.tif";
        std::vector<std::string> args = {sparkhost, plugin_path(e.name), "--frames", "3-4", "--quiet",
                                         "--flow-server", orvisk.spec()};
        for (int k = 0; k < clips; ++k) args.insert(args.end(), {"--clip", std::to_string(k) + "=" + clip});
        for (auto& [n, v] : e.setup) args.insert(args.end(), {"--set", std::string(n) + "=" + v});
        args.insert(args.end(), {"--set", std::string(e.type_slot) + "=" + type});
        return kxtest::run(args, true);
    };
    const std::string sizes = std::to_string(2 * kW) + "x" + std::to_string(2 * kH) + ", the frame is " +
                              std::to_string(kW) + "x" + std::to_string(kH);
    auto r = run(2, e.type_save);
    ASSERT_EQ(r.status, 0) << r.output;
    r = run(1, e.type_reuse);
    if (resamples) {
        EXPECT_EQ(r.status, 0) << r.output;
        for (int f : {3, 4})
            EXPECT_NE(r.output.find("sparkhost: frame " + std::to_string(f) + ": warning: W: stored flow is " + sizes +
                                    "; resampled"),
                      std::string::npos)
                << r.output;
    } else {
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(" is " + sizes + "."), std::string::npos) << r.output;
    }
    // Flows of the frame's own size: nothing to say.
    r = run(1, e.type_save);
    ASSERT_EQ(r.status, 0) << r.output;
    r = run(1, e.type_reuse);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
}

// Kx-Tervant keeps and reads flows in the job manager's current job: with
// none loaded, Make & Save and Read & Re-use fail the frame, saying that
// the job is what is missing.
TEST(TervantJobFlows, WithoutAJobTheFrameNamesTheMissingJob) {
    if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk));
    const Effect& tervant = kEffects[4];
    struct Case {
        const char* flows;  // item of the Flows list (23)
        std::string status;
    } cases[] = {
        {"1", "E: Failed to put flow fields to client. There is no current flow job (the job is <none>) to keep them."},
        {"2", "E: Failed to get flow fields from client. There is no current flow job (the job is <none>) to read "
              "them."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flows);
        Rig rig(tervant, orvisk.spec());
        plugintest::touch(rig.host, "23", c.flows);
        rig.render(tervant.frame_of_pair_4_5);
        EXPECT_EQ(rig.status(), c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Effects, StoreUse, ::testing::ValuesIn(storing_effects()),
                         [](const ::testing::TestParamInfo<Effect>& p) { return std::string(p.param.name); });

}  // namespace
