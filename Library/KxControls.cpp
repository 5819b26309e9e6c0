// Control objects: host record to cache (Sync), effect to host (SetValue),
// reads at a frame (GetValue), locking (Disable) and hiding (Hide).
#include "KxControls.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Moves values between the host's parameter records and the copies the effect works with,
// converting units on the way. Bind must come first: it stores the number and record that the
// other methods rely on, and until then most of them do nothing or hand back the cached value.
// Sync pulls from the record into the cache, while SetValue writes the record, asks the host to
// update and then calls Sync, so the cache reflects what the record could hold. Locking changes
// the host record only where a range or item count has to shrink, and the aux record supplies what
// unlocking puts back.
int host_number(int64_t n) { return static_cast<int>(n); }

void update(int64_t n) { sparkControlUpdate(host_number(n)); }

// A host byte as a 15-bit channel: the top bits repeated into the bottom so
// that 255 reaches 0x7fff.
unsigned short channel_from_byte(unsigned char c) { return static_cast<unsigned short>((c << 7) | (c >> 1)); }

// Inverse of channel_from_byte: byte 200 becomes channel 25700, and 25700 >> 7 is 200 again.
// Channels are expected to stay within 0x7fff, since the mask drops bit 15.
unsigned char byte_from_channel(unsigned short c) { return static_cast<unsigned char>((c >> 7) & 0xff); }

// Locking shows the slider as a single value; unlocking gives back the range
// the plug-in declared, whatever the value is now.
template <class Record, class Bound>
void lock_range(Record* r, bool lock, Bound min, Bound max) {
    // With a value of 30 in a range of 0 to 100, both ends become 30 and the slider has nowhere to
    // go.
    if (lock) r->Min = r->Max = r->Value;
    else {
        r->Min = min;
        r->Max = max;
    }
}

// The host's text into the effect's buffer (none, or the host's own text
// after GetValue, is left alone).
void copy_host_text(char* value, const SparkStringStruct* s) {
    if (!value || value == s->Value) return;
    // Stopping one short of SPARK_STRING_LENGTH leaves room for the terminator even when the host
    // text fills its array. The destination must therefore hold SPARK_STRING_LENGTH characters.
    size_t n = strnlen(s->Value, SPARK_STRING_LENGTH - 1);
    std::memmove(value, s->Value, n);
    value[n] = '\0';
}

// The effect's text into the host record; the host's own text stays as is.
void set_host_text(SparkStringStruct* s, const char* text) {
    // After GetValue the effect may hand back the host's own pointer, and snprintf must not read
    // and write the same buffer, hence the test. Null text empties the record, and longer text is
    // cut to fit with its terminator.
    if (text != s->Value) std::snprintf(s->Value, SPARK_STRING_LENGTH, "%s", text ? text : "");
}

}  // namespace

// ---------------------------------------------------------------------------

ControlKx::ControlKx() : number(0), record(nullptr), disabled(0), hidden(0), notify(1) {}

// Must run before the derived Bind replaces its own fields: the virtual Disable below still needs
// the old number, aux and extra records to restore the previous range.
void ControlKx::BindBase(int n, void* host_record, int notify_flag) {
    // Binding starts a control unlocked. One still locked from an earlier
    // initialisation is unlocked through its own kind first, so that its host
    // record gets back the range it was declared with along with the flag.
    if (disabled && record) Disable(false);
    // Cleared by hand as well, because Disable may return early, for instance when a slider has no
    // aux, and leave the flag set.
    disabled = 0;
    number = n;
    record = host_record;
    notify = notify_flag ? 1 : 0;
}

// Hiding goes through the host's parameter enable and disable calls. It is separate from this
// class's Disable, which locks a control that stays visible.
void ControlKx::ShowParameter(int64_t n, bool hide) {
    if (hide) sparkDisableParameter(1, host_number(n));
    else sparkEnableParameter(1, host_number(n));
}

void ControlKx::HideOwn(bool h) {
    hidden = h;
    ShowParameter(number, h);
}

// ---------------------------------------------------------------------------

template <class Record, class Aux, class Value, int Scale>
void SliderControlKx<Record, Aux, Value, Scale>::Bind(int n, Record* host_record, Aux* aux_record, int notify_flag) {
    BindBase(n, host_record, notify_flag);
    aux = aux_record;
}

template <class Record, class Aux, class Value, int Scale>
void SliderControlKx<Record, Aux, Value, Scale>::Sync() {
    // Dividing as double keeps fractions: with Scale 100, a host value of 50 is cached as 0.5.
    if (record) value = static_cast<Value>(host()->Value / static_cast<double>(Scale));
}

template <class Record, class Aux, class Value, int Scale>
void SliderControlKx<Record, Aux, Value, Scale>::Disable(bool d) {
    // A repeated call changes nothing, so a second lock does not narrow the range again around a
    // newer value. Without aux no lock is taken, as there would be no range to give back.
    if (disabled == d || !record || !aux) return;
    disabled = d;
    lock_range(host(), d, aux->Min, aux->Max);
    update(number);
}

template <class Record, class Aux, class Value, int Scale>
void SliderControlKx<Record, Aux, Value, Scale>::Hide(bool h) {
    HideOwn(h);
}

template <class Record, class Aux, class Value, int Scale>
void SliderControlKx<Record, Aux, Value, Scale>::SetValue(double, Value v) {
    if (!record) return;
    // The inverse of Sync, so 0.25 with Scale 100 is stored as 25. The record is written before
    // the update call so that the host finds the new value there.
    host()->Value = static_cast<decltype(host()->Value)>(v * static_cast<double>(Scale));
    update(number);
    Sync();
}

template <class Record, class Aux, class Value, int Scale>
void SliderControlKx<Record, Aux, Value, Scale>::GetValue(double frame, Value& v) {
    // Reading the curve leaves the cache untouched. For the integer kind the cast drops the
    // fraction, so a curve value of 2.9 reads as 2.
    if (frame < 0) v = value;
    else
        v = static_cast<Value>(sparkGetCurveValuef(1, host_number(number), static_cast<float>(frame)) /
                               static_cast<double>(Scale));
}

// The header declares these same instantiations extern, so a new combination of record, aux, value
// and scale needs a line in both places or its methods will not link.
template class SliderControlKx<SparkIntStruct, AuxKxIntegerStruct, int, 1>;
template class SliderControlKx<SparkFloatStruct, AuxKxFloatStruct, double, 1>;
template class SliderControlKx<SparkFloatStruct, AuxKxFloatStruct, double, 100>;

// ---------------------------------------------------------------------------

PositionControlKx::PositionControlKx() : y_record(nullptr), aux(nullptr), x(0), y(0) {}

void PositionControlKx::Bind(int n, SparkFloatStruct* x_record, SparkFloatStruct* y_rec,
                             AuxKxPositionStruct* aux_record, int notify_flag) {
    BindBase(n, x_record, notify_flag);
    y_record = y_rec;
    aux = aux_record;
}

// Hides the base Refresh, which is not virtual. Called through a ControlKx pointer, the base
// version runs instead and reaches only the empty Sync, so x and y stay as they were.
void PositionControlKx::Refresh() {
    if (!record || !y_record) return;
    x = host()->Value / 100.0;
    y = y_record->Value / 100.0;
}

void PositionControlKx::Disable(bool d) {
    // Both axes share one flag, so both records and the aux ranges must be present before either
    // axis is touched.
    if (disabled == d || !record || !y_record || !aux) return;
    disabled = d;
    lock_range(host(), d, aux->XMin, aux->XMax);
    lock_range(y_record, d, aux->YMin, aux->YMax);
    update(number);
    update(number + 1);
}

void PositionControlKx::Hide(bool h) {
    HideOwn(h);
    ShowParameter(number + 1, h);
}

void PositionControlKx::SetValue(double, double vx, double vy) {
    if (!record || !y_record) return;
    host()->Value = static_cast<float>(vx * 100.0);
    y_record->Value = static_cast<float>(vy * 100.0);
    update(number);
    update(number + 1);
    // Sync is empty for this kind, so x and y keep their earlier values until Refresh runs; until
    // then a GetValue with a negative frame returns the old position.
    Sync();
}

void PositionControlKx::GetValue(double frame, double& vx, double& vy) {
    if (frame < 0) {
        vx = x;
        vy = y;
        return;
    }
    float f = static_cast<float>(frame);
    vx = sparkGetCurveValuef(1, host_number(number), f) / 100.0;
    vy = sparkGetCurveValuef(1, host_number(number + 1), f) / 100.0;
}

// ---------------------------------------------------------------------------

CheckboxControlKx::CheckboxControlKx() : saved(0), aux(nullptr), value(false) {}

void CheckboxControlKx::Bind(int n, SparkBooleanStruct* host_record, AuxKxCheckboxStruct* aux_record,
                             int notify_flag) {
    BindBase(n, host_record, notify_flag);
    aux = aux_record;
}

void CheckboxControlKx::Sync() {
    if (record) value = host()->Value != 0;
}

void CheckboxControlKx::Disable(bool d) {
    if (!record) return;
    // Kept at every call, so that the box snaps back to what it showed when
    // it was last locked or unlocked.
    saved = host()->Value;
    if (disabled == d) return;
    disabled = d;
    update(number);
}

void CheckboxControlKx::Hide(bool h) {
    HideOwn(h);
}

void CheckboxControlKx::SetValue(double, bool v) {
    if (!record) return;
    host()->Value = v ? 1 : 0;
    update(number);
    Sync();
    // Only ticking affects the group; unticking leaves the others alone, so a group can end up
    // with no box ticked.
    if (!v || !aux) return;
    // Keeps the loop inside the group arrays: a negative count becomes 0 and one above
    // KX_CHECKBOX_GROUP_MAX is cut to it.
    int count = aux->Count < 0 ? 0 : aux->Count > KX_CHECKBOX_GROUP_MAX ? KX_CHECKBOX_GROUP_MAX : aux->Count;
    for (int i = 0; i < count; ++i) {
        SparkBooleanStruct* other = aux->Records[i];
        // A group that names the box itself must not untick what was just ticked.
        if (!other || other == host()) continue;
        other->Value = 0;
        // Members and Records run in parallel: entry i of one is the host number of the record at
        // entry i of the other.
        sparkControlUpdate(aux->Members[i]);
    }
}

// The frame is ignored and the host is not read, so the answer is as old as the last Sync.
void CheckboxControlKx::GetValue(double, bool& v) { v = value; }

// ---------------------------------------------------------------------------

ListControlKx::ListControlKx() : aux(nullptr), value(1) {}

void ListControlKx::Bind(int n, SparkPupStruct* host_record, AuxKxListStruct* aux_record, int notify_flag) {
    BindBase(n, host_record, notify_flag);
    aux = aux_record;
}

void ListControlKx::Sync() {
    if (record) value = host()->Value + 1;
}

void ListControlKx::Disable(bool d) {
    // The aux record holds the full item count, without which a locked list could not be opened
    // again.
    if (disabled == d || !record || !aux) return;
    disabled = d;
    // A locked list offers only the item it shows.
    host()->Count = d ? 1 : aux->Count;
    update(number);
}

void ListControlKx::Hide(bool h) {
    HideOwn(h);
}

void ListControlKx::SetValue(double, int v) {
    if (!record) return;
    // Item 3 of the effect is stored as 2. The number is not checked against the item count, so
    // callers must pass 1 or more.
    host()->Value = v - 1;
    update(number);
    Sync();
}

void ListControlKx::GetValue(double, int& v) {
    Sync();
    v = value;
}

// ---------------------------------------------------------------------------

TextControlKx::TextControlKx() : value(nullptr) {}

// Leaves value alone: the effect has to point it at its own buffer, and while it is null Sync
// copies nothing.
void TextControlKx::Bind(int n, SparkStringStruct* host_record, int notify_flag) {
    BindBase(n, host_record, notify_flag);
}

void TextControlKx::Sync() {
    if (record) copy_host_text(value, host());
}

void TextControlKx::Hide(bool h) {
    HideOwn(h);
}

void TextControlKx::SetValue(double, const char* text) {
    if (!record) return;
    set_host_text(host(), text);
    update(number);
    Sync();
}

void TextControlKx::GetValue(double, char*& text) {
    if (!record) {
        text = value;
        return;
    }
    // From here on the cache is the live host text, so Sync has nothing to copy, and an earlier
    // buffer of the effect's is no longer filled until value is pointed at it again.
    value = host()->Value;
    text = value;
}

// ---------------------------------------------------------------------------

FileControlKx::FileControlKx() : button(nullptr), value(nullptr) {}

void FileControlKx::Bind(int n, SparkStringStruct* host_record, SparkPushStruct* button_record, int notify_flag) {
    BindBase(n, host_record, notify_flag);
    button = button_record;
}

void FileControlKx::Sync() {
    if (record) copy_host_text(value, host());
}

void FileControlKx::Disable(bool d) {
    if (disabled == d) return;
    disabled = d;
    update(number);
}

void FileControlKx::Hide(bool h) {
    HideOwn(h);
    ShowParameter(number + 7, h);
}

void FileControlKx::SetValue(double, const char* text) {
    if (!record) return;
    set_host_text(host(), text);
    update(number + 7);
    Sync();
}

void FileControlKx::GetValue(double, char*& text) {
    if (!record) {
        text = value;
        return;
    }
    char* s = host()->Value;
    size_t n = strnlen(s, SPARK_STRING_LENGTH - 1), out = 0;
    // Compacts in place, turning "a b.c" into "ab.c". The write index never passes the read index,
    // so no unread character is overwritten. The unsigned char cast matters because isspace is
    // undefined for negative values.
    for (size_t i = 0; i < n; ++i)
        if (!std::isspace(static_cast<unsigned char>(s[i]))) s[out++] = s[i];
    s[out] = '\0';
    value = s;
    text = value;
}

// ---------------------------------------------------------------------------

ColourControlKx::ColourControlKx() : sliders(0), aux(nullptr), slider{nullptr, nullptr, nullptr}, r(0), g(0), b(0), a(0) {}

void ColourControlKx::Bind(int n, SparkColorStruct* host_record, AuxKxColourStruct* aux_record, int notify_flag,
                           SparkFloatStruct* red_slider, SparkFloatStruct* green_slider,
                           SparkFloatStruct* blue_slider) {
    BindBase(n, host_record, notify_flag);
    aux = aux_record;
    slider[0] = red_slider;
    slider[1] = green_slider;
    slider[2] = blue_slider;
    // All three sliders or none: with one missing the flag stays 0 and the slider pointers are
    // never followed.
    sliders = red_slider && green_slider && blue_slider ? 1 : 0;
}

void ColourControlKx::Sync() {
    if (!record) return;
    r = channel_from_byte(host()->Red);
    g = channel_from_byte(host()->Green);
    b = channel_from_byte(host()->Blue);
    // The effect sees an opaque colour whatever alpha the host record holds.
    a = 0x7fff;
}

void ColourControlKx::Disable(bool d) {
    if (!record) return;
    if (disabled != d) {
        disabled = d;
        if (sliders) {
            // These sliders have no declared range in aux; they are percentages, so unlocking
            // gives back 0 to 100.
            for (SparkFloatStruct* s : slider) lock_range(s, d, 0.0f, 100.0f);
            for (int k = 1; k <= 3; ++k) update(number + k);
        }
    }
    // Runs even when the lock state is unchanged, so a repeated call replaces the colour that
    // Restore will put back.
    if (aux) std::memcpy(aux->Bytes, host(), sizeof aux->Bytes);
    update(number);
}

// Writes the record only. The cached channels follow at the next Sync, and the host is not asked
// to update here.
void ColourControlKx::Restore() {
    if (record && aux) std::memcpy(host(), aux->Bytes, sizeof aux->Bytes);
}

void ColourControlKx::Hide(bool h) {
    HideOwn(h);
    if (sliders)
        for (int k = 1; k <= 3; ++k) ShowParameter(number + k, h);
}

void ColourControlKx::SetValue(double, unsigned short vr, unsigned short vg, unsigned short vb, unsigned short) {
    if (!record) return;
    unsigned char bytes[3] = {byte_from_channel(vr), byte_from_channel(vg), byte_from_channel(vb)};
    host()->Red = bytes[0];
    host()->Green = bytes[1];
    host()->Blue = bytes[2];
    host()->Alpha = 255;
    if (sliders) {
        // Maps a byte to percent: 255 gives 100 and 51 gives 20.
        for (int k = 0; k < 3; ++k) slider[k]->Value = static_cast<float>(bytes[k] / 2.55);
        for (int k = 1; k <= 3; ++k) update(number + k);
    }
    // The cache is rebuilt from the stored bytes, so the low bits of the request are lost: 0x1234
    // is stored as byte 0x24 and cached as 0x1212.
    Sync();
}

void ColourControlKx::GetValue(double, unsigned short& vr, unsigned short& vg, unsigned short& vb,
                               unsigned short& va) {
    // Unbound, the cached channels are returned, alpha included. Bound, the record is read
    // directly and the cache is not refreshed.
    if (!record) {
        vr = r, vg = g, vb = b, va = a;
        return;
    }
    // Bytes shifted up without the repeat of Sync: 255 reads 0x7f80 here.
    vr = static_cast<unsigned short>(host()->Red << 7);
    vg = static_cast<unsigned short>(host()->Green << 7);
    vb = static_cast<unsigned short>(host()->Blue << 7);
    va = 0x7fff;
}

// ---------------------------------------------------------------------------

ButtonControlKx::ButtonControlKx() {}

void ButtonControlKx::Bind(int n, SparkPushStruct* host_record, int notify_flag) {
    BindBase(n, host_record, notify_flag);
}

// A button has no value or range to freeze, so locking is just the flag and an update call.
void ButtonControlKx::Disable(bool d) {
    if (disabled == d) return;
    disabled = d;
    update(number);
}

void ButtonControlKx::Hide(bool h) {
    HideOwn(h);
}
