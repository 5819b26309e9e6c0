// The effect's view of its host controls. Each object knows its host control
// number and record, keeps the value in the effect's units and turns the
// effect's requests into changes of the record and host calls.
//
// Units differ on the two sides: positions and sizes are percent in the host
// and fractions in the effect, lists count from 0 in the host and from 1 in
// the effect, colours are bytes in the host and 15-bit channels in the effect.
//
// Objects start unbound (every field zero, notify set); the glue binds them
// in SparkInitialise (KX_BIND_CONTROLS). Everything runs on the host thread.
#pragma once

#include "KxControlRecords.h"

#include <cstdint>

class ControlKx {
public:
    ControlKx();

    virtual void Sync() {}
    virtual void Disable(bool d) { disabled = d; }
    virtual void Hide(bool h) { hidden = h; }
    virtual void ResetKeyframes() {}
    virtual void EnableKeyframes() {}

    // The cache refreshed from the host record, as before every frame.
    void Refresh() { Sync(); }

    int64_t number;            // host control number N
    void* record;              // the host's Spark<Kind>N
    unsigned char disabled;    // locked: the artist's changes are undone
    unsigned char hidden;
    unsigned char notify;      // a change ends in DefaultCB

protected:
    // Control objects live inside their effect and are never deleted
    // through the base.
    ~ControlKx() = default;
    void BindBase(int n, void* host_record, int notify_flag);
    // Shows or hides host control n as this object's Hide asks.
    static void ShowParameter(int64_t n, bool hide);
    // Hide for the object's own host number N.
    void HideOwn(bool h);
};

// The slider kinds: one host number, a range kept in the aux record that a
// lock narrows to the value, and the cache in the effect's units (the host
// value divided by Scale).
template <class Record, class Aux, class Value, int Scale>
class SliderControlKx : public ControlKx {
public:
    void Bind(int n, Record* host_record, Aux* aux_record, int notify_flag = 1);
    void Sync() override;
    void Disable(bool d) override;
    void Hide(bool h) override;
    void ResetKeyframes() override {}
    void EnableKeyframes() override {}
    void SetValue(double frame, Value v);
    // A frame below 0 gives the cache, any other the host's curve there.
    void GetValue(double frame, Value& v);

    Record* host() const { return static_cast<Record*>(record); }
    Aux* aux = nullptr;
    Value value = 0;

protected:
    ~SliderControlKx() = default;
};

// Made once, in KxControls.cpp.
extern template class SliderControlKx<SparkIntStruct, AuxKxIntegerStruct, int, 1>;
extern template class SliderControlKx<SparkFloatStruct, AuxKxFloatStruct, double, 1>;
extern template class SliderControlKx<SparkFloatStruct, AuxKxFloatStruct, double, 100>;

class IntegerControlKx : public SliderControlKx<SparkIntStruct, AuxKxIntegerStruct, int, 1> {};

class FloatControlKx : public SliderControlKx<SparkFloatStruct, AuxKxFloatStruct, double, 1> {};

// Degrees on both sides. Effects read the cache; there is no GetValue.
class AngleControlKx : public SliderControlKx<SparkFloatStruct, AuxKxFloatStruct, double, 1> {
public:
    void GetValue(double frame, double& v) = delete;
};

// Percent in the host, a fraction in the effect.
class SizeControlKx : public SliderControlKx<SparkFloatStruct, AuxKxFloatStruct, double, 100> {};

// Two host floats, x in N and y in N + 1, percent; fractions in the effect.
// Sync leaves the cache alone: the glue refreshes it (Refresh) before every
// frame and overlay draw, so that a drag in progress is not read back.
class PositionControlKx : public ControlKx {
public:
    PositionControlKx();
    void Bind(int n, SparkFloatStruct* x_record, SparkFloatStruct* y_record, AuxKxPositionStruct* aux_record,
              int notify_flag = 1);
    void Sync() override {}
    void Disable(bool d) override;
    void Hide(bool h) override;
    void ResetKeyframes() override {}
    void EnableKeyframes() override {}
    void Refresh();
    void SetValue(double frame, double vx, double vy);
    void GetValue(double frame, double& vx, double& vy);

    SparkFloatStruct* host() const { return static_cast<SparkFloatStruct*>(record); }
    SparkFloatStruct* y_record;
    AuxKxPositionStruct* aux;
    double x;
    double y;
};

class CheckboxControlKx : public ControlKx {
public:
    CheckboxControlKx();
    void Bind(int n, SparkBooleanStruct* host_record, AuxKxCheckboxStruct* aux_record, int notify_flag = 1);
    void Sync() override;
    void Disable(bool d) override;
    void Hide(bool h) override;
    // Ticking a box through SetValue clears the other boxes of its group in
    // the host (their objects catch up at their next Sync).
    void SetValue(double frame, bool v);
    void GetValue(double frame, bool& v);

    SparkBooleanStruct* host() const { return static_cast<SparkBooleanStruct*>(record); }
    unsigned char saved;  // host byte at the last Disable: what a locked box snaps back to
    AuxKxCheckboxStruct* aux;
    bool value;
};

// 0-based in the host, 1-based in the effect.
class ListControlKx : public ControlKx {
public:
    ListControlKx();
    void Bind(int n, SparkPupStruct* host_record, AuxKxListStruct* aux_record, int notify_flag = 1);
    void Sync() override;
    void Disable(bool d) override;
    void Hide(bool h) override;
    void SetValue(double frame, int v);
    // Reads the host, so it also refreshes the cache.
    void GetValue(double frame, int& v);

    SparkPupStruct* host() const { return static_cast<SparkPupStruct*>(record); }
    AuxKxListStruct* aux;
    int value;
};

// The cache points at a text of the effect's, at least SPARK_STRING_LENGTH
// characters long, which Sync fills from the host; or, after GetValue, at
// the host's own text.
class TextControlKx : public ControlKx {
public:
    TextControlKx();
    void Bind(int n, SparkStringStruct* host_record, int notify_flag = 1);
    void Sync() override;
    void Disable(bool d) override { disabled = d; }
    void Hide(bool h) override;
    void SetValue(double frame, const char* text);
    void GetValue(double frame, char*& text);

    SparkStringStruct* host() const { return static_cast<SparkStringStruct*>(record); }
    char* value;
};

// A text holding a path, with its browse button at N + 7.
class FileControlKx : public ControlKx {
public:
    FileControlKx();
    void Bind(int n, SparkStringStruct* host_record, SparkPushStruct* button_record, int notify_flag = 1);
    void Sync() override;
    void Disable(bool d) override;
    void Hide(bool h) override;
    void SetValue(double frame, const char* text);
    // Paths never hold white space: it is removed from the host text itself.
    void GetValue(double frame, char*& text);

    SparkStringStruct* host() const { return static_cast<SparkStringStruct*>(record); }
    SparkPushStruct* button;
    char* value;
};

// Bytes in the host, 15-bit channels in the effect; optionally with three
// percent sliders N + 1..N + 3 that show the channels.
class ColourControlKx : public ControlKx {
public:
    ColourControlKx();
    void Bind(int n, SparkColorStruct* host_record, AuxKxColourStruct* aux_record, int notify_flag = 1,
              SparkFloatStruct* red_slider = nullptr, SparkFloatStruct* green_slider = nullptr,
              SparkFloatStruct* blue_slider = nullptr);
    void Sync() override;
    void Disable(bool d) override;
    void Hide(bool h) override;
    void ResetKeyframes() override {}
    void EnableKeyframes() override {}
    void SetValue(double frame, unsigned short r, unsigned short g, unsigned short b, unsigned short a);
    void GetValue(double frame, unsigned short& r, unsigned short& g, unsigned short& b, unsigned short& a);
    // Puts back the colour kept at the last Disable (a locked colour changed
    // by the artist).
    void Restore();

    SparkColorStruct* host() const { return static_cast<SparkColorStruct*>(record); }
    int32_t sliders;  // nonzero: N + 1..N + 3 are its percent sliders
    AuxKxColourStruct* aux;
    SparkFloatStruct* slider[3];
    unsigned short r, g, b, a;
};

class ButtonControlKx : public ControlKx {
public:
    ButtonControlKx();
    void Bind(int n, SparkPushStruct* host_record, int notify_flag = 1);
    void Disable(bool d) override;
    void Hide(bool h) override;

    SparkPushStruct* host() const { return static_cast<SparkPushStruct*>(record); }
};
