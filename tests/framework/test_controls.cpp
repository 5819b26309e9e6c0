// Control objects over records of our own, with the stand-in host answering
// the host calls and keeping count of them: units between host and effect,
// locking, hiding, exclusive groups and texts.
#include "KxControls.h"

#include "sparkhost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Binds control objects to records made in each test, then checks three places after every
// operation: the record in host units, the object's cache in effect units, and the host's count of
// updates. Each test starts with its own Host, so the counts begin afresh. Records, their
// auxiliary data and the control objects are all locals of the test, and a control works on the
// record it was bound to, so a test can also change that record directly to play the part of the
// host.
int count_lines(sparkhost::Host& host, const std::string& text) {
    int n = 0;
    for (const std::string& line : host.transcript().lines()) n += line.find(text) != std::string::npos;
    return n;
}

TEST(Controls, ValueKindsConvertBetweenHostAndEffectUnits) {
    sparkhost::Host host;
    // Sizes are percentages in the host and fractions in the effect, so 50 here is read as 0.5.
    SparkFloatStruct size_rec = kx_float_record(50, 0, 100, 0.1, "Size", nullptr);
    AuxKxFloatStruct size_aux{0, 100};
    SizeControlKx size;
    size.Bind(9, &size_rec, &size_aux);
    size.Refresh();
    double v = 0;
    EXPECT_DOUBLE_EQ(size.value, 0.5);
    size.GetValue(-1, v);
    EXPECT_DOUBLE_EQ(v, 0.5);
    host.curve(1, 9)[4.0f] = 50.0f;  // a key at frame 4 of the host's curve
    size.GetValue(4, v);
    EXPECT_DOUBLE_EQ(v, 0.5);
    // One call changes three things: the record becomes 25, the cache 0.25, and the host is told
    // once.
    size.SetValue(0, 0.25);
    EXPECT_FLOAT_EQ(size_rec.Value, 25.0f);
    EXPECT_DOUBLE_EQ(size.value, 0.25);
    EXPECT_EQ(host.control_updates(9), 1);

    SparkIntStruct int_rec = kx_int_record(3, 1, 9, 1, "Steps", nullptr);
    AuxKxIntegerStruct int_aux{1, 9};
    IntegerControlKx steps;
    steps.Bind(10, &int_rec, &int_aux);
    steps.Sync();
    host.curve(1, 10)[2.0f] = 3.7f;
    int i = 0;
    steps.GetValue(-1, i);
    EXPECT_EQ(i, 3);
    steps.GetValue(2, i);
    EXPECT_EQ(i, 3) << "curve values are truncated";
    steps.SetValue(0, 7);
    EXPECT_EQ(int_rec.Value, 7);

    SparkPupStruct pup = kx_pup_record(0, nullptr, "A", "B", "C");
    AuxKxListStruct pup_aux = kx_aux_list(0, "A", "B", "C");
    ListControlKx list;
    list.Bind(12, &pup, &pup_aux);
    list.Sync();
    EXPECT_EQ(list.value, 1) << "the first item is 1 in the effect";
    list.SetValue(0, 3);
    EXPECT_EQ(pup.Value, 2) << "and 0 in the host";
    // Changes the record behind the control's back. The cache still holds 3 until GetValue reads
    // host item 1 and returns 2.
    pup.Value = 1;
    list.GetValue(-1, i);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(list.value, 2) << "GetValue refreshes the cache";

    SparkFloatStruct px = kx_float_record(50, -100, 200, 0.1, "X", nullptr);
    SparkFloatStruct py = kx_float_record(50, -50, 150, 0.1, "Y", nullptr);
    // The limits of each axis are in host units, while the cached x and y are fractions: 50
    // becomes 0.5.
    AuxKxPositionStruct paux{-100, 200, -50, 150};
    PositionControlKx pos;
    pos.Bind(7, &px, &py, &paux);
    pos.Sync();
    EXPECT_EQ(pos.x, 0.0) << "a position's Sync leaves the cache to the glue";
    pos.Refresh();
    EXPECT_DOUBLE_EQ(pos.x, 0.5);
    // One position fills two slots, 7 for x and 8 for y, so each must get its own update.
    pos.SetValue(0, 0.3, 0.7);
    EXPECT_FLOAT_EQ(px.Value, 30.0f);
    EXPECT_FLOAT_EQ(py.Value, 70.0f);
    EXPECT_EQ(host.control_updates(7), 1);
    EXPECT_EQ(host.control_updates(8), 1);
    // The keys differ from the 30 and 70 just set, so the values read back can only come from the
    // curves.
    host.curve(1, 7)[1.0f] = 20.0f;
    host.curve(1, 8)[1.0f] = 80.0f;
    double x = 0, y = 0;
    pos.GetValue(1, x, y);
    EXPECT_DOUBLE_EQ(x, 0.2);
    EXPECT_DOUBLE_EQ(y, 0.8);
}

TEST(Controls, ColourBytesAndFifteenBitChannels) {
    sparkhost::Host host;
    SparkColorStruct col = kx_color_record(255, 128, 0, nullptr);
    AuxKxColourStruct aux = kx_aux_colour(col);
    // The sliders hold percentages of the same colour: 255 is 100 and 128 is about 50.
    SparkFloatStruct s[3] = {kx_float_record(100, 0, 100, 0.1, "R", nullptr),
                             kx_float_record(50, 0, 100, 0.1, "G", nullptr),
                             kx_float_record(0, 0, 100, 0.1, "B", nullptr)};
    ColourControlKx c;
    c.Bind(17, &col, &aux, 1, &s[0], &s[1], &s[2]);
    // Widens a byte to 15 bits by shifting it up seven places and filling the gap with its own top
    // bits: 255 gives 0x7f80 | 0x7f = 0x7fff, and 128 gives 16384 | 64.
    c.Sync();
    EXPECT_EQ(c.r, 0x7fff) << "Sync repeats the top bits: 255 is 1.0";
    EXPECT_EQ(c.g, (128 << 7) | 64);
    EXPECT_EQ(c.a, 0x7fff);
    unsigned short r, g, b, a;
    c.GetValue(0, r, g, b, a);
    // Without the filled-in low bits, 255 << 7 stops at 0x7f80, so Sync and GetValue differ
    // slightly for the same colour.
    EXPECT_EQ(r, 0x7f80) << "GetValue only shifts";
    EXPECT_EQ(a, 0x7fff);

    // Going back drops the low seven bits: 0x4000 >> 7 is 128 and 0x0100 >> 7 is 2. Alpha is
    // passed as 0, yet the record keeps 255.
    c.SetValue(0, 0x7fff, 0x4000, 0x0100, 0);
    EXPECT_EQ(col.Red, 255);
    EXPECT_EQ(col.Green, 128);
    EXPECT_EQ(col.Blue, 2);
    EXPECT_EQ(col.Alpha, 255);
    EXPECT_FLOAT_EQ(s[0].Value, 100.0f);
    // A byte becomes a percentage when divided by 2.55, so 128 gives about 50.2.
    EXPECT_NEAR(s[1].Value, 128 / 2.55, 1e-4);
    EXPECT_EQ(host.control_updates(17), 0) << "the colour itself is not updated";
    for (int n = 18; n <= 20; ++n) EXPECT_EQ(host.control_updates(n), 1) << n;
}

// Locking shows the current value as the whole range; unlocking gives back
// the declared range, not the value.
TEST(Controls, LockingNarrowsTheRangeAndUnlockingRestoresIt) {
    sparkhost::Host host;
    SparkFloatStruct f = kx_float_record(3.2, 0, 10, 0.01, "Gain", nullptr);
    AuxKxFloatStruct faux{0, 10};
    FloatControlKx gain;
    gain.Bind(6, &f, &faux);
    // With Min and Max both at 3.2 the artist cannot move the control, though the record itself is
    // still an ordinary one.
    gain.Disable(true);
    EXPECT_FLOAT_EQ(f.Min, 3.2f);
    EXPECT_FLOAT_EQ(f.Max, 3.2f);
    EXPECT_EQ(host.control_updates(6), 1);
    gain.Disable(true);
    EXPECT_EQ(host.control_updates(6), 1) << "locking a locked control changes nothing";
    // The host changes the value during the lock. Unlocking must bring back 0 to 10 from the
    // auxiliary limits and leave the 5 alone.
    f.Value = 5;
    gain.Disable(false);
    EXPECT_FLOAT_EQ(f.Min, 0.0f);
    EXPECT_FLOAT_EQ(f.Max, 10.0f);
    EXPECT_FLOAT_EQ(f.Value, 5.0f);

    SparkIntStruct in = kx_int_record(4, 1, 9, 1, "Steps", nullptr);
    AuxKxIntegerStruct iaux{1, 9};
    IntegerControlKx steps;
    steps.Bind(10, &in, &iaux);
    steps.Disable(true);
    EXPECT_EQ(in.Min, 4);
    EXPECT_EQ(in.Max, 4);
    steps.Disable(false);
    EXPECT_EQ(in.Min, 1);
    EXPECT_EQ(in.Max, 9);

    SparkFloatStruct px = kx_float_record(30, -100, 200, 0.1, "X", nullptr);
    SparkFloatStruct py = kx_float_record(70, -50, 150, 0.1, "Y", nullptr);
    AuxKxPositionStruct paux{-100, 200, -50, 150};
    PositionControlKx pos;
    pos.Bind(7, &px, &py, &paux);
    // Both axes are locked, each to its own value: x to 30..30 and y to 70..70.
    pos.Disable(true);
    EXPECT_FLOAT_EQ(px.Min, 30.0f);
    EXPECT_FLOAT_EQ(py.Max, 70.0f);
    EXPECT_EQ(host.control_updates(8), 1);
    pos.Disable(false);
    EXPECT_FLOAT_EQ(px.Min, -100.0f);
    EXPECT_FLOAT_EQ(py.Min, -50.0f);
    EXPECT_FLOAT_EQ(py.Max, 150.0f);

    SparkPupStruct pup = kx_pup_record(2, nullptr, "A", "B", "C");
    AuxKxListStruct laux = kx_aux_list(0, "A", "B", "C");
    ListControlKx list;
    list.Bind(12, &pup, &laux);
    // A list has no range to narrow, so locking cuts it to one entry. The count of 3 comes back
    // from the auxiliary record.
    list.Disable(true);
    EXPECT_EQ(pup.Count, 1);
    list.Disable(false);
    EXPECT_EQ(pup.Count, 3);

    SparkColorStruct col = kx_color_record(10, 20, 30, nullptr);
    // Starts zeroed, so the bytes checked after the lock can only have been stored by Disable.
    AuxKxColourStruct caux{};
    SparkFloatStruct s[3] = {kx_float_record(4, 0, 100, 0.1, "R", nullptr), kx_float_record(8, 0, 100, 0.1, "G", nullptr),
                             kx_float_record(12, 0, 100, 0.1, "B", nullptr)};
    ColourControlKx colour;
    colour.Bind(17, &col, &caux, 1, &s[0], &s[1], &s[2]);
    colour.Disable(true);
    EXPECT_FLOAT_EQ(s[1].Min, 8.0f);
    EXPECT_FLOAT_EQ(s[1].Max, 8.0f);
    EXPECT_EQ(caux.Bytes[0], 10);
    EXPECT_EQ(caux.Bytes[2], 30);
    // Stands for a colour changed during the lock. Restore writes the saved bytes back over it, so
    // red returns from 99 to 10.
    col.Red = 99;
    colour.Restore();
    EXPECT_EQ(col.Red, 10) << "the colour kept at the lock comes back";
    colour.Disable(false);
    EXPECT_FLOAT_EQ(s[1].Min, 0.0f);
    EXPECT_FLOAT_EQ(s[1].Max, 100.0f);

    // Binding again (a second initialisation) starts the control unlocked,
    // its range given back, so that a later unlock is not lost on a stale flag.
    gain.Disable(true);
    gain.Bind(6, &f, &faux);
    EXPECT_EQ(gain.disabled, 0);
    EXPECT_FLOAT_EQ(f.Min, 0.0f);
    EXPECT_FLOAT_EQ(f.Max, 10.0f);
    list.Disable(true);
    // The record's own count is 1 when Bind runs, so the 3 expected below has to come from the
    // auxiliary list.
    list.Bind(12, &pup, &laux);
    EXPECT_EQ(list.disabled, 0);
    EXPECT_EQ(pup.Count, 3);
}

TEST(Controls, TickingAGroupedCheckboxClearsTheOtherMembers) {
    sparkhost::Host host;
    // Green and blue start ticked, so it can be seen whether a call clears them.
    SparkBooleanStruct boxes[3] = {kx_boolean_record(0, "Red", nullptr), kx_boolean_record(1, "Green", nullptr),
                                   kx_boolean_record(1, "Blue", nullptr)};
    // The group of box 14 names the other two, and, by mistake, itself.
    AuxKxCheckboxStruct group{3, {15, 16, 14}, {&boxes[1], &boxes[2], &boxes[0]}};
    CheckboxControlKx red;
    red.Bind(14, &boxes[0], &group);

    // Clearing happens only when a box is ticked. An unticked box must not touch its group.
    red.SetValue(0, false);
    EXPECT_EQ(boxes[1].Value, 1) << "unticking leaves the others";
    EXPECT_EQ(boxes[2].Value, 1);

    red.SetValue(0, true);
    // The group lists box 14 as well, so the control has to pass over its own record while
    // clearing, or the tick would undo itself.
    EXPECT_EQ(boxes[0].Value, 1) << "a box is never cleared by its own group";
    EXPECT_TRUE(red.value);
    EXPECT_EQ(boxes[1].Value, 0);
    EXPECT_EQ(boxes[2].Value, 0);
    // Exactly one update for each cleared box, which also shows that the earlier untick sent none.
    EXPECT_EQ(host.control_updates(15), 1);
    EXPECT_EQ(host.control_updates(16), 1);

    // Disable keeps the host byte at every call, locked or not.
    int updates = host.control_updates(14);
    red.Disable(false);
    // The flag did not change, yet the current tick was still saved.
    EXPECT_EQ(red.saved, 1);
    EXPECT_EQ(host.control_updates(14), updates) << "no update when the flag does not change";
}

TEST(Controls, TextsStayWithinTheHostsTwoHundredCharacters) {
    sparkhost::Host host;
    SparkStringStruct rec = kx_string_record("hello", "Label: %s", 0);
    TextControlKx text;
    text.Bind(21, &rec);
    char mine[SPARK_STRING_LENGTH];
    // Filled with no terminator, so the string checks below hold only if Sync writes one itself.
    std::memset(mine, 'x', sizeof mine);
    text.Sync();
    EXPECT_EQ(text.value, nullptr) << "an unset cache is left alone";
    text.value = mine;
    text.Sync();
    EXPECT_STREQ(mine, "hello");

    // Longer than the record. Both the host text and the attached cache must be cut to 199
    // characters, leaving room for the terminator.
    std::string long_text(300, 'a');
    text.SetValue(0, long_text.c_str());
    EXPECT_EQ(std::strlen(rec.Value), SPARK_STRING_LENGTH - 1u);
    EXPECT_EQ(std::strlen(mine), SPARK_STRING_LENGTH - 1u);
    EXPECT_EQ(host.control_updates(21), 1);

    // A host text that fills the record without an end is still read as
    // at most 199 characters.
    std::memset(rec.Value, 'b', SPARK_STRING_LENGTH);
    text.Sync();
    EXPECT_EQ(std::strlen(mine), SPARK_STRING_LENGTH - 1u);

    char* got = nullptr;
    std::snprintf(rec.Value, SPARK_STRING_LENGTH, "now");
    text.GetValue(0, got);
    // Compares addresses, not contents: the caller gets no copy, so a later change to the host's
    // text shows through the same pointer.
    EXPECT_EQ(got, rec.Value) << "GetValue hands out the host's own text";

    // Has blanks in front, inside and at the end, and a newline, to show that all are removed and
    // not just those at the ends.
    SparkStringStruct path = kx_string_record(" /tmp/my file .tif \n", "File: %s", 0);
    SparkPushStruct browse = kx_push_record("Browse", nullptr);
    FileControlKx file;
    file.Bind(22, &path, &browse);
    file.GetValue(0, got);
    EXPECT_STREQ(got, "/tmp/myfile.tif");
    EXPECT_STREQ(path.Value, "/tmp/myfile.tif") << "the host text loses its blanks too";
    file.SetValue(0, "/tmp/other.tif");
    EXPECT_STREQ(path.Value, "/tmp/other.tif");
    // Bind was given only number 22, so the control works out the browse button's slot, 29, by
    // itself.
    EXPECT_EQ(host.control_updates(29), 1) << "a file updates its browse button";
    EXPECT_EQ(host.control_updates(22), 0) << "and not its text control";
}

TEST(Controls, HidingReachesEverySlotAControlOccupies) {
    sparkhost::Host host;
    SparkFloatStruct px = kx_float_record(0, 0, 1, 1, "X", nullptr), py = px;
    AuxKxPositionStruct paux{};
    PositionControlKx pos;
    pos.Bind(7, &px, &py, &paux);
    SparkStringStruct path = kx_string_record("", "File: %s", 0);
    SparkPushStruct browse = kx_push_record("Browse", nullptr);
    FileControlKx file;
    file.Bind(22, &path, &browse);
    SparkColorStruct col = kx_color_record(0, 0, 0, nullptr);
    AuxKxColourStruct caux{};
    // The slider contents do not matter here, so copies of one record will do; hiding goes by slot
    // number.
    SparkFloatStruct s[3] = {px, px, px};
    ColourControlKx colour;
    colour.Bind(17, &col, &caux, 1, &s[0], &s[1], &s[2]);
    SparkPushStruct push = kx_push_record("Go", nullptr);
    ButtonControlKx button;
    button.Bind(24, &push);

    pos.Hide(true);
    file.Hide(true);
    colour.Hide(true);
    button.Hide(true);
    for (int n : {7, 8, 22, 29, 17, 18, 19, 20, 24}) EXPECT_TRUE(host.hidden(n)) << n;
    // Two slots for the position, two for the file, four for the colour and one for the button
    // make nine. The exact count shows that no slot is hidden twice.
    EXPECT_EQ(count_lines(host, "sparkDisableParameter(1, "), 9);
    EXPECT_TRUE(pos.hidden);
    pos.Hide(false);
    EXPECT_FALSE(host.hidden(7));
    EXPECT_FALSE(host.hidden(8));
}

TEST(ControlRecords, PageSlotsAndResolutionFactors) {
    EXPECT_EQ(kx_page_first_control(1), 35);
    EXPECT_EQ(kx_page_last_control(2), 92);
    EXPECT_EQ(kx_resolution_control(2), 91);
    EXPECT_EQ(kx_control_page(93), KX_AMPLITUDE_PAGE);
    EXPECT_EQ(kx_control_page(114), KX_AMPLITUDE_PAGE);
    // A slot that lies on no page gives -1.
    EXPECT_EQ(kx_control_page(4), -1);
    // The factors are not evenly spaced, so position 4 gives 6 and position 8 gives 32.
    const int expect[] = {1, 2, 3, 4, 6, 8, 12, 16, 32};
    for (int v = 0; v < 9; ++v) EXPECT_EQ(kx_proxy_factor(v), expect[v]);
    EXPECT_EQ(kx_proxy_factor(9), 1) << "off the list is full size";
    EXPECT_EQ(kx_proxy_factor(-1), 1);
    // The temporary string is gone after this statement, so the record must hold its own copy, cut
    // from 250 characters to 199.
    SparkStringStruct s = kx_string_record(std::string(250, 'c').c_str(), "%s", 16);
    EXPECT_EQ(std::strlen(s.Value), SPARK_STRING_LENGTH - 1u);
}

}  // namespace
