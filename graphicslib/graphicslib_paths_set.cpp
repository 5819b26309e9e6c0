// GraphicsPathSet: numbered slots of owned paths, a current path, iteration
// and picking a path with a box around the pointer.
#include "graphicslib_paths.h"
#include "graphicslib_polygon_clip.h"
#include "graphicslib_transform.h"
#include "kx_heap.h"

// Keeps paths in a growable table where the index is the slot number, so deleting a path leaves a
// null hole and the other numbers stay valid. Adding a path fills the lowest hole first and makes
// the new path current. Picking flattens one path after another into a shared work path and tests
// it against a box, and the edit operation selects or deletes the path that was hit.
GraphicsPathSet::GraphicsPathSet() {
  pick_work_path = new GraphicsPath();
  pick_clipper = new LineClipBox();
}

GraphicsPathSet::~GraphicsPathSet() {
  for (int i = 0; i < slot_count; i++) delete paths[i];
  if (paths) kx_free(paths, __FILE__, __LINE__);
  delete pick_work_path;
  delete pick_clipper;
}

int GraphicsPathSet::add_path(int tag) {
  int slot = -1;
  for (int i = 0; i < slot_count; i++) {
    if (!paths[i]) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    if (slot_count >= slot_capacity) {
      int cap = slot_capacity ? slot_capacity * 2 : 8;
      // Capacity goes 8, 16, 32. A failed growth returns -1 with the old table still in place.
      // Entries from slot_count up to the capacity are uninitialized, which is why the loops stop
      // at slot_count.
      void* p = kx_realloc(paths, sizeof(GraphicsPath*) * (size_t)cap, __FILE__, __LINE__);
      if (!p) return -1;
      paths = (GraphicsPath**)p;
      slot_capacity = cap;
    }
    slot = slot_count++;
  }
  paths[slot] = new GraphicsPath();
  paths[slot]->set_tag(tag);
  live_count++;
  current_slot = slot;
  return slot;
}

bool GraphicsPathSet::select_path(int slot) {
  if (slot < 0 || slot >= slot_count || !paths[slot]) return false;
  current_slot = slot;
  return true;
}

GraphicsPath* GraphicsPathSet::get_cur_path() {
  if (current_slot < 0 || current_slot >= slot_count) return nullptr;
  return paths[current_slot];
}

bool GraphicsPathSet::get_cur_path_info(int& slot, int& tag) {
  GraphicsPath* p = get_cur_path();
  if (!p) return false;
  slot = current_slot;
  tag = p->get_tag();
  return true;
}

void GraphicsPathSet::get_path_set_info(int& count, int& slot) {
  count = live_count;
  slot = current_slot;
}

int GraphicsPathSet::add_copy_path(GraphicsPath* src, int tag) {
  if (!src) return -1;
  int slot = add_path(tag);
  if (slot < 0 || !select_path(slot)) return -1;
  if (!paths[slot]->copy_path(paths[slot], src)) return -1;
  return current_slot;
}

bool GraphicsPathSet::delete_path(int slot) {
  if (slot < 0 || slot >= slot_count || !paths[slot]) return false;
  delete paths[slot];
  paths[slot] = nullptr;
  // No other path takes over, so get_cur_path() returns null until a path is added or selected.
  if (current_slot == slot) current_slot = -1;
  live_count--;
  return true;
}

GraphicsPath* GraphicsPathSet::begin_iterate() {
  iter_slot = -1;
  for (int i = 0; i < slot_count; i++) {
    if (paths[i]) {
      iter_slot = i;
      return paths[i];
    }
  }
  return nullptr;
}

// Resumes from the slot number, not from a pointer, so the path just returned may be deleted
// before the next call.
GraphicsPath* GraphicsPathSet::next_iterate() {
  if (iter_slot < 0) return nullptr;
  for (int i = iter_slot + 1; i < slot_count; i++) {
    if (paths[i]) {
      iter_slot = i;
      return paths[i];
    }
  }
  iter_slot = -1;
  return nullptr;
}

int GraphicsPathSet::pick_path(double* lo, double* hi) {
  for (int i = 0; i < slot_count; i++) {
    GraphicsPath* p = paths[i];
    if (!p) continue;
    Vector3 a, b;
    // Paths can have different view transforms, so the box corners are converted again from lo and
    // hi for each one.
    GeometricTransform* view = p->get_view_geometric_transform();
    if (view) {
      view->view_to_proj(lo, a);
      view->view_to_proj(hi, b);
    } else {
      Vector3_Copy(a, lo);
      Vector3_Copy(b, hi);
    }
    // A flattening that failed leaves the work path building; it is ended so
    // that the next path can still be flattened into it.
    pick_work_path->end_path();
    if (p->flatten_path(pick_work_path, p) &&
        pick_work_path->flat_path_pierces_box(a, b, pick_clipper))
      return i;
  }
  return -1;
}

int GraphicsPathSet::edit_curve_pick_operation(double* lo, double* hi, double* point,
                                               int action) {
  Vector3 a, b;
  // lo and hi are offsets from the pointer: on an axis with lo -2, hi 2 and point 10 the box runs
  // from 8 to 12.
  Vector3_Add(a, lo, point);
  Vector3_Add(b, hi, point);
  int slot = pick_path(a, b);
  if (slot < 0) return -1;
  if (action == 0) return select_path(slot) ? 1 : 0;
  if (action == 1) return delete_path(slot) ? 1 : 0;
  return slot;
}
