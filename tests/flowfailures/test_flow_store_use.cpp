// The flow store as the four plug-ins that keep one use it against a real
// orvisk: saving into a home that has no store yet, a store that cannot be
// written, and reusing a store whose field for the frame is missing, of
// another shape or not a flow field at all. A frame whose flows could not
// be kept or found fails with an "E:" status naming the file.
#include "flow_rig.h"

#include <unistd.h>

#include <gtest/gtest.h>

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

// A flow field of w x h written where the effect will look for pair (4, 5).
void write_field(const std::string& path, int w, int h) {
    image_data* f = image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1);
    ASSERT_NE(f, nullptr);
    image_data_zero(f);
    std::string p = path;
    EXPECT_TRUE(image_write_file(p.data(), f, false)) << path;
    image_data_delete(f);
}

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
    // frame reusing full-size flows); Quolt and Brisane take only their
    // own size.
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
            EXPECT_EQ(rig.status(), "Ready.");
        else
            EXPECT_EQ(rig.status(), "E: Stored flow field " + path + " is " + c.problem + ".");
    }
}

INSTANTIATE_TEST_SUITE_P(Effects, StoreUse, ::testing::ValuesIn(storing_effects()),
                         [](const ::testing::TestParamInfo<Effect>& p) { return std::string(p.param.name); });

}  // namespace
