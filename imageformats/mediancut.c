/*
 * Median-cut colour quantiser. Colours are counted in a 15-bit histogram
 * (five bits a channel), boxes of cells are split at the pixel median along
 * their longest side until the colour limit is reached, each box's colour is
 * its cells' mean weighted by the square of their counts, and pixels are
 * mapped with or without Floyd-Steinberg error diffusion.
 */
#include <stdlib.h>
#include <string.h>

#include "imgio_internal.h"
#include "mediancut.h"

/* Turns R, G, B pixels into one-byte palette indices and fills the palette arrays alongside.
   med_cut_gen drives it all: it keeps one array of histogram cells, and the boxes are slices of
   that array, linked in a list sorted by extent, so the next box to split is at the head. Each
   split sorts a slice through the file-level sort_axis, which makes the code unfit for
   simultaneous calls. Once splitting ends, list order becomes palette order, each cell remembers
   its box, and the slot table leads from a pixel's key to its cell. */
enum {
    kHistSlots = 32768,
    kAxisRed = 0,
    kAxisGreen = 1,
    kAxisBlue = 2
};

typedef struct mcbox mcbox;

/* One distinct 15-bit colour and its pixel count. The box and index members are filled in only
   after the last split; index is the box's place in the final list, which is also its palette
   entry. */
typedef struct mccell {
    int key;
    int count;
    mcbox* box;
    int index;
} mccell;

/* A group of cells that will share one palette colour. The cells pointer leads into med_cut_gen's
   array and is not owned by the box. Min, max and mean are in five-bit units, 0 to 31, and extent
   is the span along axis. */
struct mcbox {
    mcbox* next;
    mcbox* prev;
    int extent;
    int axis;
    mccell* cells;
    int ncells;
    long long total;
    int min[3], max[3];
    int mean[3];
    int index;
};

/* qsort hands its comparator no context, so the axis travels through this variable, which must be
   set before each sort with med_cut_cmp2. */
static int sort_axis;

/* A key holds red in bits 10-14, green in 5-9 and blue in 0-4. R 0x40, G 0x80, B 0xFF make 0x221F,
   which unpacks to 8, 16 and 31. */
static int r5(int key) { return (key >> 10) & 31; }
static int g5(int key) { return (key >> 5) & 31; }
static int b5(int key) { return key & 31; }

int med_cut_cmp(const void* a, const void* b)
{
    const mccell* x = (const mccell*)a;
    const mccell* y = (const mccell*)b;
    return (x->key > y->key) - (x->key < y->key);
}

/* Compares a single channel by masking it in place; no shift is needed, as only the order matters.
   A null argument ranks below every cell, since masked keys are never negative. */
int med_cut_cmp2(const void* a, const void* b)
{
    static const int masks[3] = {0x7C00, 0x03E0, 0x001F};
    int kx = a ? ((const mccell*)a)->key & masks[sort_axis] : -1;
    int ky = b ? ((const mccell*)b)->key & masks[sort_axis] : -1;
    return (kx > ky) - (kx < ky);
}

static void measure(mcbox* box)
{
    for (int c = 0; c < 3; ++c) {
        box->min[c] = 31;
        box->max[c] = 0;
    }
    box->total = 0;
    for (int i = 0; i < box->ncells; ++i) {
        int k = box->cells[i].key;
        int v[3] = {r5(k), g5(k), b5(k)};
        for (int c = 0; c < 3; ++c) {
            if (v[c] < box->min[c]) box->min[c] = v[c];
            if (v[c] > box->max[c]) box->max[c] = v[c];
        }
        box->total += box->cells[i].count;
    }
    /* The axis with the largest span wins. On ties blue is preferred, then green: spans 5, 5, 2
       give green and 5, 3, 5 give blue. Extent is therefore 0 only when no channel varies. */
    int dr = box->max[0] - box->min[0], dg = box->max[1] - box->min[1], db = box->max[2] - box->min[2];
    if (dr > dg && dr > db)
        box->axis = kAxisRed;
    else if (dr > dg)
        box->axis = kAxisBlue;
    else if (dg > db)
        box->axis = kAxisGreen;
    else
        box->axis = kAxisBlue;
    box->extent = box->max[box->axis] - box->min[box->axis];
}

/* Largest extent first; a box goes after every box of greater extent. */
static void insert(mcbox** head, mcbox* box)
{
    mcbox* prev = NULL;
    mcbox* at = *head;
    /* The loop stops at an equal extent, so a new box goes ahead of its equals and is split before
       them. */
    while (at && at->extent > box->extent) {
        prev = at;
        at = at->next;
    }
    box->prev = prev;
    box->next = at;
    if (at) at->prev = box;
    if (prev)
        prev->next = box;
    else
        *head = box;
}

static mcbox* take_first(mcbox** head)
{
    mcbox* box = *head;
    if (!box) return NULL;
    *head = box->next;
    if (*head) (*head)->prev = NULL;
    box->next = box->prev = NULL;
    return box;
}

static int clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

/* Frees the boxes alone; the cells they point at are released separately as one array. */
static void free_boxes(mcbox* head)
{
    while (head) {
        mcbox* next = head->next;
        IMG_FREE(head);
        head = next;
    }
}

/* The box whose mean is nearest a key; the first of equals wins. */
static mcbox* nearest_box(mcbox* head, int key)
{
    mcbox* best = NULL;
    long best_d = 0;
    int v[3] = {r5(key), g5(key), b5(key)};
    for (mcbox* b = head; b; b = b->next) {
        long d = 0;
        for (int c = 0; c < 3; ++c) d += (long)(v[c] - b->mean[c]) * (v[c] - b->mean[c]);
        if (!best || d < best_d) {
            best = b;
            best_d = d;
        }
    }
    return best;
}

/* The palette arrays need room for limit entries, and for one even if limit is lower. They are
   filled from entry 0; offset is added only to the indices in the returned picture, which are
   capped at 255. */
uint8_t* med_cut_gen(const uint32_t* pixels, int width, int height, int dither, uint16_t* red, uint16_t* green,
                     uint16_t* blue, int limit, int offset)
{
    size_t npix = imgbufferbytes(width, height, 1);
    if (!pixels || width <= 0 || height <= 0 || !npix) return NULL;
    uint8_t* out = (uint8_t*)IMG_IMAGE_MALLOC(npix);
    /* Every 15-bit colour can have a cell, so the array never grows; slot[]
     * maps a key to its cell. */
    mccell* cells = (mccell*)IMG_CALLOC(kHistSlots, sizeof *cells);
    int* slot = (int*)IMG_MALLOC(kHistSlots * sizeof(int));
    int32_t* rows = NULL;
    mcbox* head = NULL;
    if (!out || !cells || !slot) goto fail;
    for (int i = 0; i < kHistSlots; ++i) slot[i] = -1;

    int ncells = 0;
    for (size_t i = 0; i < npix; ++i) {
        uint32_t p = pixels[i];
        int key = (int)((p & 0xF8) << 7 | ((p >> 8) & 0xF8) << 2 | ((p >> 16) & 0xFF) >> 3);
        if (slot[key] < 0) {
            slot[key] = ncells;
            cells[ncells].key = key;
            ++ncells;
        }
        cells[slot[key]].count++;
    }
    qsort(cells, (size_t)ncells, sizeof *cells, med_cut_cmp);

    mcbox* first = (mcbox*)IMG_CALLOC(1, sizeof *first);
    if (!first) goto fail;
    first->cells = cells;
    first->ncells = ncells;
    measure(first);
    insert(&head, first);
    int nboxes = 1;

    while (nboxes < limit) {
        /* The list is never empty here, because every pass puts back the box it took, split or
           whole. */
        mcbox* box = take_first(&head);
        sort_axis = box->axis;
        qsort(box->cells, (size_t)box->ncells, sizeof *box->cells, med_cut_cmp2);
        /* The head has the largest extent, so 0 here means every box is down to a single colour
           and no split is possible. */
        if (box->extent < 1) {
            insert(&head, box);
            break;
        }
        long long half = box->total / 2, before = 0;
        int split = box->ncells - 1;
        for (int i = 0; i < box->ncells; ++i) {
            /* Requiring before > 0 keeps the first cell in the lower half, so neither half is
               empty. Counts 5, 1, 1, 1 give half = 4 and split = 1; counts 1, 1, 1, 5 give split =
               3. */
            if (before > 0 && before + box->cells[i].count > half) {
                split = i;
                break;
            }
            before += box->cells[i].count;
        }
        mcbox* fresh = (mcbox*)IMG_CALLOC(1, sizeof *fresh);
        if (!fresh) {
            insert(&head, box);
            break;
        }
        fresh->cells = box->cells + split;
        fresh->ncells = box->ncells - split;
        box->ncells = split;
        measure(box);
        measure(fresh);
        insert(&head, box);
        insert(&head, fresh);
        ++nboxes;
    }

    int j = 0;
    for (mcbox* b = head; b; b = b->next, ++j) {
        float w = 0, s[3] = {0, 0, 0};
        for (int i = 0; i < b->ncells; ++i) {
            float c = (float)b->cells[i].count;
            /* Squaring favours frequent colours: red 10 seen 3 times and red 20 seen once average
               (90 + 20) / 10 = 11, where plain counts would give 12.5. */
            float c2 = c * c;
            int k = b->cells[i].key;
            s[0] += (float)r5(k) * c2;
            s[1] += (float)g5(k) * c2;
            s[2] += (float)b5(k) * c2;
            w += c2;
            b->cells[i].box = b;
            b->cells[i].index = j;
        }
        for (int c = 0; c < 3; ++c) b->mean[c] = w > 0 ? (int)(s[c] / w) : 0;
        b->index = j;
        /* Five bits are widened by 8, so the palette runs from 0 to 248. */
        red[j] = (uint16_t)((b->mean[0] * 8) & 0xFF);
        green[j] = (uint16_t)((b->mean[1] * 8) & 0xFF);
        blue[j] = (uint16_t)((b->mean[2] * 8) & 0xFF);
    }
    /* Sorting by key breaks up the boxes' slices, so from here on only the cells' own box and
       index tell where they belong. The slot table has been stale since the first sort and is
       rebuilt to match. */
    qsort(cells, (size_t)ncells, sizeof *cells, med_cut_cmp);
    for (int i = 0; i < kHistSlots; ++i) slot[i] = -1;
    for (int i = 0; i < ncells; ++i) slot[cells[i].key] = i;

    /* With a box for every colour the palette already holds each pixel's
     * colour (to five bits a channel): error diffusion and the first row's
     * noise could then only push pixels onto other colours of the image, so
     * such images are mapped directly even when dithering is asked for. */
    const int exact = nboxes == ncells;
    if (!dither || exact) {
        for (size_t i = 0; i < npix; ++i) {
            uint32_t p = pixels[i];
            int key = (int)((p & 0xF8) << 7 | ((p >> 8) & 0xF8) << 2 | ((p >> 16) & 0xFF) >> 3);
            int index = 0;
            if (slot[key] < 0)
                messpost(IMS_FATAL, "MEDIANCUT: Invalid colour hash: %d\n", key);
            else
                index = clamp255(cells[slot[key]].index + offset);
            out[i] = (uint8_t)index;
        }
    } else {
        /* Two rows of red, green, blue values: the current one and the next,
         * which receives the diffused error. */
        rows = (int32_t*)IMG_MALLOC((size_t)width * 6 * sizeof(int32_t));
        if (!rows) goto fail;
        int32_t* cur = rows;
        int32_t* nxt = rows + (size_t)width * 3;
        for (int x = 0; x < width; ++x) {
            uint32_t p = pixels[x];
            for (int c = 0; c < 3; ++c) {
                int noise = (rand() >> 27) - 8;
                cur[3 * x + c] = clamp255((int)((p >> (8 * c)) & 0xFF) + noise);
            }
        }
        for (int y = 0; y < height; ++y) {
            const int last = y == height - 1;
            /* The next row is loaded before this one is processed, because diffusion adds its
               errors on top of those values. */
            if (!last) {
                const uint32_t* row = pixels + (size_t)(y + 1) * width;
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < 3; ++c) nxt[3 * x + c] = (int32_t)((row[x] >> (8 * c)) & 0xFF);
            }
            for (int x = 0; x < width; ++x) {
                int32_t* v = cur + 3 * x;
                int lo = v[0] < v[1] ? (v[0] < v[2] ? v[0] : v[2]) : (v[1] < v[2] ? v[1] : v[2]);
                int hi = v[0] > v[1] ? (v[0] > v[2] ? v[0] : v[2]) : (v[1] > v[2] ? v[1] : v[2]);
                /* Diffused error can push channels out of range: (-10, 20, 30) becomes (0, 30,
                   40). */
                if (lo < 0) {
                    /* Lift the colour so its smallest channel is 0. */
                    for (int c = 0; c < 3; ++c) v[c] -= lo;
                    hi -= lo;
                }
                /* Scaling all channels together keeps their proportions: (300, 150, 0) becomes
                   (254, 127, 0). */
                if (hi > 255)
                    for (int c = 0; c < 3; ++c) v[c] = (int32_t)((float)v[c] * (254.9f / (float)hi));
                for (int c = 0; c < 3; ++c) v[c] = clamp255(v[c]);
                int key = (v[0] & 0xF8) << 7 | (v[1] & 0xF8) << 2 | v[2] >> 3;
                /* A colour absent from the histogram gets a cell of its own, so the box search
                   runs once per key. There are only 32768 keys, so the array has room. */
                if (slot[key] < 0) {
                    mcbox* b = nearest_box(head, key);
                    if (!b) {
                        messpost(IMS_FATAL, "MEDIANCUT: Colour box list is empty.\n");
                        goto done;
                    }
                    slot[key] = ncells;
                    cells[ncells].key = key;
                    cells[ncells].box = b;
                    cells[ncells].index = b->index;
                    ++ncells;
                }
                mccell* cell = &cells[slot[key]];
                out[(size_t)y * width + x] = (uint8_t)clamp255(cell->index + offset);
                int err[3];
                /* The error is taken against the palette colour actually shown. For v = 100 and
                   mean 11 it is 100 - 88 = 12, shared as 5 right, 2 below left, 3 below and 0
                   below right; the division drops the remainder, and shares falling outside the
                   picture are lost. */
                for (int c = 0; c < 3; ++c) err[c] = v[c] - (cell->box->mean[c] & 31) * 8;
                for (int c = 0; c < 3; ++c) {
                    if (x + 1 < width) cur[3 * (x + 1) + c] += err[c] * 7 / 16;
                    if (!last) {
                        if (x > 0) nxt[3 * (x - 1) + c] += err[c] * 3 / 16;
                        nxt[3 * x + c] += err[c] * 5 / 16;
                        if (x + 1 < width) nxt[3 * (x + 1) + c] += err[c] * 1 / 16;
                    }
                }
            }
            /* The row that collected the errors becomes the current one, and the used row is
               overwritten on the next pass. */
            int32_t* t = cur;
            cur = nxt;
            nxt = t;
        }
    }
done:
    IMG_FREE(rows);
    free_boxes(head);
    IMG_FREE(cells);
    IMG_FREE(slot);
    return out;
/* Unlike the exit above, this one gives up the output picture too, so a failed call leaves the
   caller nothing to free. */
fail:
    IMG_FREE(rows);
    free_boxes(head);
    IMG_FREE(cells);
    IMG_FREE(slot);
    if (out) IMG_IMAGE_FREE(out);
    return NULL;
}
