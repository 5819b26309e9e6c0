// Fitting a path of cubic Bezier segments to digitised 2-D points
// (Schneider's algorithm). GraphicsPath::fit_path_to_2D_points is this
// operation on the path; the free form lets any owner of a path call it.
#ifndef KX_GRAPHICSLIB_CURVE_FIT_H
#define KX_GRAPHICSLIB_CURVE_FIT_H

class GraphicsPath;

// Rebuilds `path` as a MOVETO at the first point followed by CURVETO (or, for
// pieces of two points, LINETO) segments passing within `error` (a squared
// distance) of every point; sets the z of every point to 0. True when every
// piece was fitted.
bool graphicspath_fit_to_2D_points(GraphicsPath* path, double (*points)[3], int count,
                                   double error);

#endif  // KX_GRAPHICSLIB_CURVE_FIT_H
