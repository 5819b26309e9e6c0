// Geometry and curve helpers over the vector maths: planes and frames in a
// plane, spherical coordinates, homogeneous outcodes, box corners, distances,
// 2-D normals and line crossings, the cubic Hermite point and the
// interpolation of a poly-line of Vector3 points.
#ifndef KX_GRAPHICSLIB_GEOMETRY_H
#define KX_GRAPHICSLIB_GEOMETRY_H

#include "vecmath.h"

// A plane is a Vector4 (n.x, n.y, n.z, d): unit normal n and signed distance d.
void Geom_Normalize_Plane(double* plane);
void Geom_Plane_From_Vector(double* plane, const double* v);
void Geom_Project_Vector3_Onto_Plane(double* out, const double* v, const double* plane);
void Geom_Find_Plane_Relative_Coord_System(const double* plane, double* origin, double* u,
                                           double* v, double* n);
void Geom_Point_In_Plane_Relative_Coord_System(double* out, const double* c, const double* origin,
                                               const double* u, const double* v, const double* n);
// Spherical coordinates (r, azimuth in [0, 2pi), polar angle in [0, pi]).
void Geom_Cartesian_To_Spherical(double* out, const double* p);
void Geom_Spherical_To_Cartesian(double* out, const double* s);
// Outcode of a homogeneous point against lo..hi scaled by its w: bits 1/2 x
// min/max, 4/8 y, 16/32 z; 0 means inside or on the box.
int Geom_Homogeneous_Point_Clip(const double* p, const double* lo, const double* hi);
// Corners 1..8; any other number leaves out unwritten.
void Geom_Select_Corner_From_Bounds(double* out, const double* lo, const double* hi, int corner);
double Geom_Distance_To_Line(const double* p, const double* a, const double* b);
double Geom_Distance_Between_Points(const double* a, const double* b);
void Geom_2D_Normal_To_Line_Segment(double* out, const double* a, const double* b);
bool Geom_2D_Intersection_Point_Of_Lines(double* out, const double* p0, const double* d0,
                                         const double* p1, const double* d1);

void Hermite_Interpolate(const double* p0, const double* t0, const double* p1, const double* t1,
                         double s, double* out);

// Interpolation types: 1 straight segments, 2 cubic Hermite with Catmull-Rom
// tangents; any other type gives false.
bool Interpolate_Curve(int type, const double (*points)[3], int count, double t, double* out,
                       bool clamp_tangents);
bool Interpolate_Curve_By_Segment(int type, const double (*points)[3], int count, double x,
                                  double* out, bool clamp_tangents);
bool Interpolate_Curve_At_X(int type, const double (*points)[3], int count, double x, double* out,
                            bool clamp_tangents);

#endif  // KX_GRAPHICSLIB_GEOMETRY_H
