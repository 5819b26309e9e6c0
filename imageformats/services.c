/*
 * The message ring: every message of the library is written into imssys,
 * kept among the 40 most recent and handed to the installed callback.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "imgio_internal.h"

struct imssys imssys;

static int first_post = 1;

/* Indexed directly by level; 0 has no name. */
static const char* const level_names[] = {"", "INFO", "ERROR", "FATAL"};

static const char* level_name(int level)
{
    if (level < 0 || level > IMS_FATAL) return "";
    return level_names[level];
}

/* A text cut to fit a field still ends in a newline, so that the next
 * message printed after it starts on a line of its own. */
static void end_cut_text(char* text, size_t size)
{
    static const char tail[] = "...\n";
    if (size > sizeof tail) memcpy(text + size - sizeof tail, tail, sizeof tail);
}

int messtostderr(struct imssys* record)
{
    if (!record) return 0;
    const char* name = level_name(record->level);
    if (!record->ring || record->nslots <= 0) {
        fprintf(stderr, "[%s] %s", name, record->text);
        return 0;
    }
    int shown = record->scroll < 1 ? 1 : record->scroll;
    if (shown > record->count) shown = record->count;
    for (int i = record->count - shown; i < record->count; ++i) {
        const char* slot = record->ring + (size_t)(i % record->nslots) * (size_t)record->slotsize;
        fprintf(stderr, "[%s] %s", name, slot);
    }
    return 0;
}

void messsetproc(imsproc proc)
{
    imssys.proc = proc;
    imssys.marker = IMS_MARKER;
}

long messsetscroll(int n)
{
    if (n <= 0)
        imssys.scroll = 1;
    else
        imssys.scroll = n < imssys.nslots ? n : imssys.nslots;
    return 0;
}

int messadd(void)
{
    if (first_post) {
        first_post = 0;
        imssys.nslots = IMS_NSLOTS;
        imssys.slotsize = IMS_SLOTSIZE;
        imssys.ring = (char*)IMG_CALLOC((size_t)IMS_NSLOTS, (size_t)IMS_SLOTSIZE);
        imssys.count = 0;
        imssys.scroll = 1;
        if (imssys.marker != IMS_MARKER) {
            messsetproc(messtostderr);
            imssys.scroll = 1;
        }
    }
    /* Whoever filled the text may have left it unterminated. */
    imssys.text[IMS_TEXTSIZE - 1] = '\0';
    if (imssys.ring) {
        char* slot = imssys.ring + (size_t)(imssys.count % IMS_NSLOTS) * IMS_SLOTSIZE;
        size_t len = strlen(imssys.text);
        if (len < IMS_SLOTSIZE) {
            memcpy(slot, imssys.text, len + 1);
        } else {
            memcpy(slot, imssys.text, IMS_SLOTSIZE - 1);
            slot[IMS_SLOTSIZE - 1] = '\0';
            end_cut_text(slot, IMS_SLOTSIZE);
        }
    }
    imssys.count++;
    /* Without a callback a message is kept but shown nowhere. */
    if (!imssys.proc) return 0;
    return imssys.proc(&imssys);
}

int messpost(int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(imssys.text, sizeof imssys.text, fmt, args);
    va_end(args);
    if (n < 0)
        imssys.text[0] = '\0';
    else if ((size_t)n >= sizeof imssys.text)
        end_cut_text(imssys.text, sizeof imssys.text);
    imssys.level = level;
    return messadd();
}
