// Pallenby: removes (or adds) radial lens distortion. The lens model maps an
// undistorted point to a distorted one through two radial coefficients, two
// curvature terms, a squeeze and a centre; its inverse is found by Newton
// iteration. Each frame samples the input through a per-pixel address map
// built from the model, then optionally magnifies about the frame centre.
//
// The artist marks lines that ought to be straight by drawing poly-lines
// over the viewer; AutoFind fits the two radial coefficients so that the
// model straightens them as far as it can.
#pragma once

#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "XfmKx.h"

class Pallenby;

// The pen while the artist draws and edits lines. Pen positions are kept as
// fractions of the frame; the base's grabbed flag says that the press hit
// something editable, its active flag is set on every press.
class PallenbyLinePenOverlayKx : public OverlayControlKx {
public:
    PallenbyLinePenOverlayKx();
    ~PallenbyLinePenOverlayKx() override = default;
    void HandleInteraction(InterType t, float x, float y) override;
    void HandleInteractionPlat(InterType, float, float) override {}

    float pen_x, pen_y;
    Pallenby* effect;
};

// Clips, widgets and controls: what the glue fills and binds.
struct PallenbyInfo {
    SourceKx source;
    ResultKx result;
    CrosshairOverlayKx centre_handle;    // edits Centre X and Y
    PallenbyLinePenOverlayKx line_pen;   // draws and edits the lines
    FloatControlKx radial1_ctl;          // 6: k1
    FloatControlKx radial2_ctl;          // 7: k2
    FloatControlKx xcurvature_ctl;       // 8
    FloatControlKx ycurvature_ctl;       // 9
    PositionControlKx centre_ctl;        // 13, 14: fractions of width and height
    FloatControlKx squeeze_ctl;          // 16
    ListControlKx sampling_ctl;          // 17: 1 Nearest .. 5 BSpline
    FloatControlKx magnify_ctl;          // 18
    ListControlKx line_edit_ctl;         // 20: 1 No Action .. 6 Insert Point
    ButtonControlKx kill_lines_ctl;      // 21
    ButtonControlKx auto_find_ctl;       // 22
    ListControlKx mode_ctl;              // 23: 1 Remove, 2 Add, 3 Auto Remove
    ListControlKx view_ctl;              // 24: 1 Result, 2 Input
    ButtonControlKx reset_ctl;           // 27, beside the Blend slider
};

class Pallenby : public PluginKx, public PallenbyInfo, public OverlayKx {
public:
    Pallenby();
    ~Pallenby() override;
    Pallenby(const Pallenby&) = delete;
    Pallenby& operator=(const Pallenby&) = delete;

    int ProcessFrame() override;
    void SyncControls() override {}
    void RenderOverlay() override;
    void HandleInteraction(InterType t, float x, float y) override;

    // The lens model, in pixels.
    void MapUndistortedToDistorted(tagDPT2 p, tagDPT2& out);
    // Newton iterations used (0 or more); -1 for a singular Jacobian (out
    // unchanged), -2 when 50 updates did not settle (out the last estimate).
    int MapDistortedToUndistorted(tagDPT2 p, tagDPT2& out);
    void FindInitialPxPy(double u, double v, double& pu, double& pv);
    // The inverse of the model's Jacobian at (u, v); false when singular.
    bool FindInverseDerivativesMatrix(double& u, double& v, double& a, double& b, double& c, double& d);
    void ComputeAddressMap(bool add);
    bool ControlsChanged();
    void SaveControlValues();

    // Line drawing and the fit.
    double MeasureError(double value, bool second);
    bool OptimizeK1K2();
    void LineEditCB(ListControlKx* control, double frame);
    void KillLinesCB(ButtonControlKx* control, double frame);
    void AutoCB(ButtonControlKx* control, double frame);
    void ResetCB(ButtonControlKx* control, double frame);

    // Row workers.
    void MapRows(int first, int last);
    void SampleRows(int first, int last);
    void MagnifyRows(int first, int last);

    // The modes of the Mode and LineEdit lists, 1-based.
    static constexpr int kModeRemove = 1;
    static constexpr int kModeAdd = 2;
    static constexpr int kModeAutoRemove = 3;
    static constexpr int kViewResult = 1;
    static constexpr int kViewInput = 2;
    static constexpr int kEditNone = 1;
    static constexpr int kEditAddLine = 2;
    static constexpr int kEditDeleteLine = 3;
    static constexpr int kEditMovePoint = 4;
    static constexpr int kEditDeletePoint = 5;
    static constexpr int kEditInsertPoint = 6;
    static constexpr int kNearest = 1;
    static constexpr int kSharpCubic = 4;
    static constexpr int kBSpline = 5;

    int width, height;
    int last_width, last_height;
    float pixel_aspect, second_aspect;
    int changed;
    float pen_x, pen_y;
    unsigned char new_line;
    int line_edit_mode;
    float centre_x, centre_y;
    float model_scale;
    float squeeze;
    float k1, k2;
    float x_curvature, y_curvature;
    int sampling;
    float magnify;
    int mode;
    float last_centre_x, last_centre_y, last_model_scale, last_squeeze, last_k1, last_k2;
    float last_x_curvature, last_y_curvature;
    int last_sampling;
    float last_magnify;
    int last_mode;
    float* address_map;  // (x, y) source position per result pixel, row by row
    ImageXfmKx* transform;
    ImageKx* work_image;
    PolyLineSet2DKx* lines;
    PolyLine2DKx* current_line;
    tagDPT2* fit_points;
    int fit_point_count;
    double iteration_total;

private:
    // Half the frame diagonal: the unit of the normalised coordinates.
    double NormalRadius() const;
    // The model in normalised coordinates.
    void ModelNormalised(double u, double v, double& du, double& dv) const;
    void FreeFitPoints();
    void FreeMap();

    // The inverse in normalised coordinates: the result code of
    // MapDistortedToUndistorted, the iterations used in `iterations`.
    int InvertNormalised(double a, double b, double& pu, double& pv, int& iterations);

    int fit_capacity;      // room in fit_points
    bool map_add;          // the map being built is the Add map
    double* row_iterations;  // Newton iterations of each row while the map is built
};
