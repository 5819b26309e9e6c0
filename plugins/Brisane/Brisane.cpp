// The Brisane effect: construction, the per-frame sequence, the service
// connection, the ring of flow fields, the tracing of the keyed grid and
// the particle passes.
#include "Brisane.h"

#include "FlowJob.h"
#include "KxCallbacks.h"
#include "KxRandom.h"
#include "kx_heap.h"
#include "graphicslib_polygon_rasterizer.h"
#include "kx_threads.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <vector>

namespace {

// Frame numbers from the host are doubles; a hair is added before taking
// the integer part so that 4.9999999 counts as frame 5.
constexpr double kFrameRounding = 0.0001;
constexpr int kShutterMin = 2;
constexpr int kBlobSize = 1024;

void delete_image(image_data*& img) {
    if (img) image_data_delete(img);
    img = nullptr;
}

float* fpixel(image_data* img, int x, int y) {
    return reinterpret_cast<float*>(static_cast<uint8_t*>(img->data) + static_cast<size_t>(y) * img->row_bytes) +
           static_cast<size_t>(x) * img->channels;
}

uint16_t* upixel(image_data* img, int x, int y) {
    return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(img->data) + static_cast<size_t>(y) * img->row_bytes) +
           static_cast<size_t>(x) * img->channels;
}

// Backward flow (channels 3 and 4) of a field, bilinear from the four
// pixels around (x, y); the caller keeps (x, y) inside [0, w-2] x [0, h-2].
void backward_at(image_data* f, float x, float y, float& u, float& v) {
    int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    x0 = std::clamp(x0, 0, f->width - 2);
    y0 = std::clamp(y0, 0, f->height - 2);
    float fx = x - x0, fy = y - y0;
    const float* a = fpixel(f, x0, y0);
    const float* b = fpixel(f, x0 + 1, y0);
    const float* c = fpixel(f, x0, y0 + 1);
    const float* d = fpixel(f, x0 + 1, y0 + 1);
    u = (a[2] * (1 - fx) + b[2] * fx) * (1 - fy) + (c[2] * (1 - fx) + d[2] * fx) * fy;
    v = (a[3] * (1 - fx) + b[3] * fx) * (1 - fy) + (c[3] * (1 - fx) + d[3] * fx) * fy;
}

}  // namespace

Brisane::Brisane() {
    list_count = std::clamp(kxmp_get_raw_cpu_count(), 1, kPartMaxLists);
    random_table = static_cast<float*>(part_calloc(kPartRandomSize, sizeof(float)));
    generator_state = 0;
    set = part_set_create(kBlobSize, list_count, &generator_state);
    gradientTabInit(gradients, -665);
    generator_state = -1;
    if (set) {
        for (int i = 0; i < set->list_count; ++i) set->lists[i].counter = ran1Kx(&generator_state) & kPartRandomMask;
        set->random = random_table;
    }
    generator_state = -1;
    if (random_table)
        for (int i = 0; i < kPartRandomSize; ++i) random_table[i] = ran1fKx(&generator_state);
    loop = new FlowClientLoop();
    std::memset(static_cast<void*>(&hook), 0, sizeof hook);
    flow_setup_install_callbacks(loop);
    job = new FlowJob();
    hook.sd_job = job;
    image_dev = new ImageDev();
    hook.sd_mode = 2;
    hook.sd_looptype = 1;
    hook.sd_control = 0.0;
    hook.sd_control2 = 0.0;
    hook.sd_fieldsmode = 0;
    hook.sd_reusemode = FlowClientLoop::kFlowCompute;
    flow_setup_apply_preset(hook, kFlowPresetFast);
    hook.sd_owner = this;
}

Brisane::~Brisane() {
    part_set_destroy(set);
    flow_setup_release(hook);
    delete job;
    delete loop;
    delete image_dev;
    delete_image(tracked_pos);
    delete_image(tracked_vel);
    delete_image(matte);
    delete_image(stored_field);
    std::free(random_table);
}

int Brisane::shutter_size() const {
    // The ring holds at most kBrisaneRingSize fields; a stored setup may
    // hold any number.
    return std::clamp(shutter.value, kShutterMin, kBrisaneRingSize);
}

void Brisane::SetStatusDisplay(const char* text) { status.SetValue(frame, text); }

void Brisane::restart_effect() {
    clear_particles = 1;
    ring.restart();
}

int Brisane::ProcessFrame() {
    // The ring and the particles are the history of frames rendered one
    // after another since the last restart. The frame it took in last is
    // made again from the particles it started from (a re-render, as Auto
    // Preview or an artist stepping back asks for), the next frame steps it
    // on, and any other frame starts it afresh there. A frame that fails
    // still takes its place: the next steps on over it.
    current_frame = static_cast<int>(frame + kFrameRounding);
    const FlowFieldRing::Step step = ring.place(current_frame);
    bool again = step == FlowFieldRing::kAgain;
    if (step == FlowFieldRing::kAfresh) restart_effect();
    // Nothing is drawn on a frame that lost an image for memory (it fails
    // with the shortage it noted): the births and the looks read its rows.
    if (!flow_setup_images_whole(result, input, {&background, &matte_clip, &obscure_clip, &sprite_clip})) return 0;
    // A set or table the load could not have fails every frame.
    if (!set || !random_table) {
        kx_note_out_of_memory(0);
        return 0;
    }
    ImageKx* out = result.image;
    frame_width = out->width;
    frame_height = out->height;
    pixel_aspect = static_cast<float>(out->aspect);
    second_aspect = static_cast<float>(out->aspect2);
    if (pixel_aspect <= 0) pixel_aspect = 1;
    if (second_aspect <= 0) second_aspect = 1;
    const float shape_aspect = second_aspect / pixel_aspect;
    proxy_scale = out->scale > 0 ? out->scale : 1.0f;
    out->Fill(0, 0, 0, 0);
    speed = static_cast<float>(1.0 / (scale_speed.value / 100.0));
    if (AbortRender()) return 1;

    int scale = static_cast<int>(proxy_scale);
    if (scale != last_scale || frame_height != last_height || frame_width != last_width) {
        last_scale = scale;
        last_height = frame_height;
        last_width = frame_width;
        delete_image(tracked_pos);
        delete_image(tracked_vel);
        ring.release();
        again = false;
    }

    // What the frame does to the particles stands only once its work has
    // succeeded: a frame that fails, for a shortage noted or thrown, puts
    // them back as it found them (the saved particles it started from hold
    // as many as its lists had room for, so this needs no memory).
    struct Rollback {
        Brisane& effect;
        bool armed = false;
        ~Rollback() {
            if (armed && !part_set_restore(effect.set, effect.start_particles)) part_set_free_all(effect.set);
        }
    } rollback{*this};

    const int kind = type.value;
    if (!image_data_keep(matte, frame_width, frame_height, 4, IMAGE_TYPE_U16)) return 0;
    if (matte_clip.image) from_KxImage(matte, matte_clip.image);
    else image_data_zero(matte);
    // Brightness scales the matte's colour before the key, so that it
    // changes which pixels are keyed.
    if (brightness.value != 1.0) {
        imagelib_executor_scope rows(static_cast<PluginKx*>(this), lib_mp_exec);
        image_multiply(matte, brightness.value);
    }
    image_clip_range(matte, lum_low.value, lum_high.value);
    if (kind == BRISANE_SETUP_MATTE) to_KxImage(matte, out);

    bool ok = true;
    if (kind == BRISANE_DIRECT || kind == BRISANE_DIRECT_SAVE || kind == BRISANE_ONLY_SAVE) ok = flow_step(kind);
    if (ok) SetStatusDisplay("Ready.");
    if (AbortRender()) return 1;
    if (ok && kind == BRISANE_REUSE) ok = flow_store_read();

    if (ok && kind != BRISANE_ONLY_SAVE && kind != BRISANE_SETUP_MATTE) {
        // Every tracing's newest pass writes the points the older ones read.
        if (!image_data_keep(tracked_pos, frame_width, frame_height, 2, IMAGE_TYPE_FLOAT) ||
            !image_data_keep(tracked_vel, frame_width, frame_height, 2, IMAGE_TYPE_FLOAT))
            return 0;
        if (first_frame || std::fabs(shape_aspect - last_shape_aspect) > 1e-5f) {
            if (!build_shapes(shape_aspect)) return 0;
            last_shape_aspect = shape_aspect;
        }
        if (first_frame || frame_width != last_part_width || frame_height != last_part_height) {
            if (!first_frame && last_part_width > 0 && last_part_height > 0) {
                remap_sx = static_cast<float>(frame_width) / static_cast<float>(last_part_width);
                remap_sy = static_cast<float>(frame_height) / static_cast<float>(last_part_height);
                MultiProcess(&Brisane::mp_Remap_Particles, set->list_count);
            }
            first_frame = 0;
            last_part_width = frame_width;
            last_part_height = frame_height;
        }
        if (particle.value == 6) {
            if (moving.value) {
                part_lump_destroy(set->sprite);
                set->sprite = nullptr;
            }
            if (!set->sprite && sprite_clip.image) set->sprite = read_lump_from_input(sprite_clip.image);
            if (set->sprite)
                for (int j = 0; j < kPartShapes; ++j) {
                    part_lump_destroy(set->sprite_sizes[j]);
                    set->sprite_sizes[j] =
                        part_lump_resize(set->sprite, std::sqrt((j + 1) / 41.0f) * 0.1f);
                }
        }
        int s = -10 * (current_frame + seed.value) - 10;
        set->state = s;
        for (int i = 0; i < set->list_count; ++i) set->lists[i].counter = ran1Kx(&set->state) & kPartRandomMask;
        set->state = s;
        for (int i = 0; i < kPartRandomSize; ++i) random_table[i] = ran1fKx(&set->state);
        set->width = frame_width;
        set->height = frame_height;
        part_info_from_spark();
        if (clear_particles) {
            part_set_free_all(set);
            clear_particles = 0;
        }
        if (again && start_frame == current_frame) {
            // Short of memory the frame starts from no particles rather
            // than from some.
            if (!part_set_restore(set, start_particles)) part_set_free_all(set);
        } else {
            part_set_save(set, start_particles);
            start_frame = current_frame;
        }
        rollback.armed = true;
        get_birth_vals(frame_width, frame_height);
        if (obscure.value && obscure_clip.image) MultiProcess(&Brisane::mp_compobs, frame_height);
        if (composite.value && background.image) MultiProcess(&Brisane::mp_compover, frame_height);
    }
    if (ok) SetStatusDisplay("Ready.");
    out->CopyAlpha(input.image);
    // The ring keeps the frame's field, and the particles their step, only
    // now that the frame has been made: a frame that ran out of memory
    // anywhere, on any thread, fails, and the next one steps on from what
    // the frames before it built.
    if (ok && !kx_out_of_memory_noted()) {
        ring.commit();
        rollback.armed = false;
    }
    return 0;
}

void Brisane::FrameAbandoned() {
    // A frame that failed before it was drawn still takes its place in the
    // ring: the next steps on over it.
    if (ring.place(static_cast<int>(frame + kFrameRounding)) == FlowFieldRing::kAfresh) restart_effect();
}

bool Brisane::build_shapes(float shape_aspect) {
    auto free_tables = [this] {
        for (tagPARTLUMP** t : {set->aspect_lumps, set->aspect_stars}) {
            if (!t) continue;
            for (int i = 0; i < kPartShapes; ++i) part_lump_destroy(t[i]);
            std::free(t);
        }
        set->aspect_lumps = set->aspect_stars = nullptr;
    };
    free_tables();
    set->aspect_lumps = static_cast<tagPARTLUMP**>(part_calloc(kPartShapes, sizeof(tagPARTLUMP*)));
    set->aspect_stars = static_cast<tagPARTLUMP**>(part_calloc(kPartShapes, sizeof(tagPARTLUMP*)));
    if (!set->aspect_lumps || !set->aspect_stars) {
        free_tables();
        return false;
    }
    for (int j = 0; j < kPartShapes; ++j) {
        set->aspect_lumps[j] = part_aspect_correct(set->lumps[j], shape_aspect);
        set->aspect_stars[j] = part_aspect_correct(set->stars[j], shape_aspect);
        if (!set->aspect_lumps[j] || !set->aspect_stars[j]) {
            free_tables();
            return false;
        }
    }
    return true;
}

bool Brisane::connect() {
    char status_line[SPARK_STRING_LENGTH];
    if (flow_setup_connect(hook, "Brisanes", status_line, sizeof status_line, SPARK_STRING_LENGTH * 2)) return true;
    SetStatusDisplay(status_line);
    return false;
}

bool Brisane::flow_step(int kind) {
    hook.sd_showvectors = tuning.show_vectors.value - 1;
    hook.sd_mode = 2;
    if (!connect()) return false;
    SetStatusDisplay("Processing.");
    hook.sd_looptype = 1;
    hook.sd_control = 1.0;
    loop->set_type(1);
    loop->set_n_in(9999);
    loop->set_control(1.0);
    loop->set_control2(hook.sd_control2);
    flow_setup_fieldsmode(hook, image_type.value);
    loop->set_fieldsmode(hook.sd_fieldsmode);
    loop->set_s_angle(0);
    hook.sd_reusemode = FlowClientLoop::kFlowCompute;
    loop->set_flow_reuse(FlowClientLoop::kFlowCompute);
    flow_setup_flowres(hook, tuning.flow_res.value);
    hook.sd_warpmode = 3;
    hook.sd_fixbrightness = tuning.dc_shift.value ? 1 : 0;
    hook.sd_processrgb = tuning.proc_rgb.value ? 1 : 0;
    hook.sd_iterations = tuning.iterations.value;
    hook.sd_stages = tuning.stages.value;
    hook.sd_smoothness = tuning.smoothness.value;
    hook.sd_source = &input;
    char status_line[SPARK_STRING_LENGTH];
    const bool save = kind == BRISANE_DIRECT_SAVE || kind == BRISANE_ONLY_SAVE;
    if (!flow_setup_find_flow(loop, hook, frame_width, frame_height, current_frame, save, status_line,
                              sizeof status_line)) {
        SetStatusDisplay(status_line);
        return false;
    }
    // (A field the ring has no memory for fails the frame: the copy's
    // allocation says so.)
    if (ring.stage(loop->flowfield, shutter_size())) return true;
    SetStatusDisplay("E: Not enough memory to keep the flow field.");
    return false;
}

bool Brisane::flow_store_read() {
    image_data* field = image_data_keep(stored_field, frame_width, frame_height, 4, IMAGE_TYPE_FLOAT);
    char status_line[SPARK_STRING_LENGTH] = "E: Not enough memory for a stored flow field.";
    bool ok = field && flow_setup_read_stored_field(current_frame, field, false, status_line, sizeof status_line);
    if (!ok) SetStatusDisplay(status_line);
    return ok && ring.stage(field, shutter_size());
}

void Brisane::image_clip_range(image_data* m, double low, double high) {
    if (!m || m->type != IMAGE_TYPE_U16 || m->channels < 3) return;
    if (low > high) std::swap(low, high);
    clip_low = static_cast<long>(low * 65535.0);
    clip_high = static_cast<long>(high * 65535.0);
    clip_image = m;
    MultiProcess(&Brisane::mp_clip_range, m->height);
    clip_image = nullptr;
}

void Brisane::mp_clip_range(int first_row, int last_row) {
    image_data* m = clip_image;
    const long lo = clip_low, hi = clip_high;
    for (int y = first_row; y <= last_row; ++y)
        for (int x = 0; x < m->width; ++x) {
            uint16_t* p = upixel(m, x, y);
            long luma = (5L * p[0] + 8L * p[1] + 3L * p[2]) >> 4;
            uint16_t v = luma < lo || luma > hi ? 0 : static_cast<uint16_t>(luma);
            p[0] = p[1] = p[2] = v;
        }
}

// ---------------------------------------------------------------------------
// The particle set's parameters and passes.

void Brisane::part_info_from_spark() {
    const float pa = pixel_aspect, sa = second_aspect, sp = speed, proxy = proxy_scale;
    tagPARTSET& s = *set;
    s.pixel_aspect = pa;
    s.second_aspect = sa;
    s.births_var = static_cast<float>(quantity_var.value);
    s.position_radius = static_cast<float>(s.width * position_var.value * 0.5 * pa);
    s.speed_var = static_cast<float>(vel_mag_var.value / 100.0);
    s.direction_var = static_cast<float>(vel_dir_var.value / 100.0);
    s.colour_var = static_cast<float>(colour_var.value / 100.0);
    s.lifetime_var = static_cast<float>(lifetime_var.value);
    s.extinction_var = static_cast<float>(extinct_var.value);
    s.gravity = gravity_on.value ? static_cast<float>(gravity.value / proxy / (sp * sp) * (sa / pa)) : 0.0f;
    s.friction = friction_on.value ? static_cast<float>(friction.value / sp) : 0.0f;
    s.red = colour.r;
    s.green = colour.g;
    s.blue = colour.b;
    s.density = static_cast<float>(init_dens.value / 100.0 * 32767.0 / sp);
    s.condensation = static_cast<float>(condensation.value / 100.0 / sp);
    s.births_base = static_cast<float>(particles.value);
    s.lifetime = static_cast<float>(sp * lifetime.value);
    s.extinction = static_cast<float>(sp * extinction.value);
    s.look = std::clamp(particle.value, 1, 7);
    const double deg = 3.14159 / 180.0;
    s.gravity_x = static_cast<float>(std::cos(grav_angle.value * deg));
    s.gravity_y = static_cast<float>(std::sin(grav_angle.value * deg) / (sa / pa));
    s.direction_x = static_cast<float>(std::cos(vel_dir.value * deg));
    s.direction_y = static_cast<float>(std::sin(vel_dir.value * deg) / (sa / pa));
    s.lump_radius = static_cast<float>(lump_rad.value / proxy);
    s.lump_radius_var = static_cast<float>(lump_rad_var.value / 100.0);
    s.velocity_scale = static_cast<float>(vel_scale.value / 100.0);
    s.fade_mode = std::clamp(fade.value, 1, 3);
    s.mono_var = static_cast<float>(mono_var.value / 100.0);
    if (turbulence_on.value) {
        s.swirl_density = static_cast<float>(swirl_dens.value);
        s.swirl_amplitude = static_cast<float>(swirl_amp.value / proxy / (sp * sp));
        // At least one frame: the workers divide by it, and read it only.
        s.swirl_time = std::max(static_cast<float>(sp * swirl_time.value), 1.0f);
    } else {
        s.swirl_density = s.swirl_amplitude = s.swirl_time = 0;
    }
    s.wind_x = static_cast<float>(s.width * wind_source.x);
    s.wind_y = static_cast<float>(s.height * wind_source.y);
    float dx = static_cast<float>(s.width * (wind_target.x - wind_source.x));
    float dy = static_cast<float>(s.height * (wind_target.y - wind_source.y));
    s.multi_directional = multi_directional.value ? 1 : 0;
    float d = s.multi_directional ? std::sqrt(dx * dx / (sa * sa) + dy * dy / (pa * pa)) : std::sqrt(dx * dx + dy * dy);
    s.wind_distance = std::max(d, 0.0001f);
    s.wind_dir_x = dx / s.wind_distance;
    s.wind_dir_y = dy / s.wind_distance;
    s.spread_cos = static_cast<float>(std::cos(3.14159 * wind_spread.value / 360.0));
    s.wind_speed = wind_on.value ? static_cast<float>(wind_speed.value / proxy / sp) : 0.0f;
    s.streak_scale = static_cast<float>(streak_scale.value / 100.0);
    s.sparkle_on = add_sparkle.value ? 1 : 0;
    s.sparkle_amount = static_cast<float>(sparkle_amount.value);
    s.image_mode = std::clamp(image_mode.value, 1, 3);
}

void Brisane::part_set_execute(const float* xs, const float* ys, int n, int frame_number, bool births, bool update,
                               bool draw) {
    if (births) {
        if (n < 2) return;
        tagTHI* first = &set->lists[0];
        int total = static_cast<int>(set->births_base + set->births_var * (part_rand(set, first) - 1.0f) + 0.5f);
        part_share_births(set, total, xs, ys, n);
        set->frame = frame_number;
        // A birth point gives a handful of particles: waking the host's
        // workers for them costs far more than making them here. Each list
        // draws on its own random stream, so the order of the lists does
        // not change them.
        for (int i = 0; i < set->list_count; ++i) part_create_list(set, &set->lists[i]);
    }
    if (update) MultiProcess(&Brisane::mp_PartUpdate, set->list_count);
    if (draw) {
        // The particles gather where the key found light, often in a few
        // rows: runs of rows dealt out in turn spread them over the workers.
        render_stripes = kx_fork_threads();
        MultiProcess(&Brisane::mp_PartRender, render_stripes);
    }
}

// The list passes run over the lists themselves as the "rows", so that every
// list is served exactly once whatever the host's band count.
void Brisane::mp_PartUpdate(int first, int last) {
    for (int i = first; i <= last && i < set->list_count; ++i) part_update_list(set, &set->lists[i], gradients);
}

void Brisane::mp_Remap_Particles(int first, int last) {
    for (int i = first; i <= last && i < set->list_count; ++i)
        part_remap_list(&set->lists[i], remap_sx, remap_sy, proxy_scale);
}

void Brisane::mp_PartRender(int first_stripe, int last_stripe) {
    for (int stripe = first_stripe; stripe <= last_stripe; ++stripe)
        for (int run = stripe * kRenderRunRows; run < frame_height; run += render_stripes * kRenderRunRows) {
            const int last_row = std::min(run + kRenderRunRows, frame_height) - 1;
            for (int i = 0; i < set->list_count; ++i) {
                if (AbortRender()) return;
                for (tagPART* p = set->lists[i].live; p; p = p->next) part_render(set, p, result.image, run, last_row);
            }
        }
}

void Brisane::mp_compobs(int first_row, int last_row) {
    ImageKx* out = result.image;
    ImageKx* ob = obscure_clip.image;
    const double k = obscurity.value;
    for (int y = first_row; y <= last_row; ++y) {
        if (AbortRender()) return;
        for (int x = 0; x < frame_width; ++x) {
            double o = ob->rows[y][x].r;
            double e = k >= 0 ? k * o / 0x7fff : (0x7fff - o) / 32767.0 * (-k);
            PixelKx& p = out->rows[y][x];
            auto f = [e](unsigned short v) {
                return static_cast<unsigned short>(std::clamp(static_cast<int>(v * e), 0, 0x7fff));
            };
            p.r = f(p.r);
            p.g = f(p.g);
            p.b = f(p.b);
            p.a = f(p.a);
        }
    }
}

void Brisane::mp_compover(int first_row, int last_row) {
    ImageKx* out = result.image;
    ImageKx* bg = background.image;
    for (int y = first_row; y <= last_row; ++y) {
        if (AbortRender()) return;
        for (int x = 0; x < frame_width; ++x) {
            PixelKx& p = out->rows[y][x];
            const PixelKx& b = bg->rows[y][x];
            int k = 0x7fff - p.a;
            auto f = [k](int v, int under) {
                return static_cast<unsigned short>(std::clamp(v + ((under * k) >> 15), 0, 0x7fff));
            };
            p.r = f(p.r, b.r);
            p.g = f(p.g, b.g);
            p.b = f(p.b, b.b);
            p.a = f(p.a, b.a);
        }
    }
}

void Brisane::get_birth_vals(int w, int h) {
    const int newest = ring.fields() - 1;
    const int N = shutter_size();
    const int oldest = std::max(0, newest - N);
    const int step = std::max(1, step_over.value);
    const long lo = static_cast<long>(lum_low.value * 65535.0);
    const long hi = static_cast<long>(lum_high.value * 65535.0);
    std::vector<float> px(kPartMaxPath), py(kPartMaxPath);
    if (oldest < newest && tracked_pos && tracked_vel && w >= 2 && h >= 2) {
        for (int f = newest; f > oldest; --f) {
            image_data* A = ring.field(f - 1);
            image_data* B = ring.field(f);
            if (!A || !B || A->width != w || A->height != h || B->width != w || B->height != h) continue;
            for (int y = 0; y < h; y += step)
                for (int x = 0; x < w; x += step) {
                    float sx, sy, dx, dy;
                    float* pos = fpixel(tracked_pos, x, y);
                    float* vel = fpixel(tracked_vel, x, y);
                    if (f == newest) {
                        sx = static_cast<float>(x);
                        sy = static_cast<float>(y);
                        const float* a = fpixel(A, x, y);
                        dx = a[2];
                        dy = a[3];
                    } else {
                        sx = pos[0];
                        sy = pos[1];
                        dx = vel[0];
                        dy = vel[1];
                    }
                    // A field that is not a number leaves the point where it is.
                    if (!std::isfinite(dx)) dx = 0;
                    if (!std::isfinite(dy)) dy = 0;
                    float ex = std::clamp(sx + dx, 0.0f, static_cast<float>(w - 2));
                    float ey = std::clamp(sy + dy, 0.0f, static_cast<float>(h - 2));
                    float nu, nv;
                    backward_at(B, ex, ey, nu, nv);
                    long v = upixel(matte, x, y)[0];
                    if (v > lo && v < hi) {
                        if (use_input_colours.value && input.image) {
                            const PixelKx& c = input.image->rows[y][x];
                            set->red = c.r;
                            set->green = c.g;
                            set->blue = c.b;
                            set->density = c.a;
                        }
                        float xs[2] = {sx, ex}, ys[2] = {sy, ey};
                        int n = find_polyline_pixels(xs, ys, 2, px.data(), py.data(), kPartMaxPath);
                        if (n > 0) part_set_execute(px.data(), py.data(), n, current_frame, true, false, false);
                    }
                    pos[0] = ex;
                    pos[1] = ey;
                    vel[0] = nu;
                    vel[1] = nv;
                }
        }
    }
    part_set_execute(nullptr, nullptr, 0, current_frame, false, true, true);
}
