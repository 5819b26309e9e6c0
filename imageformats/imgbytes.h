/*
 * Byte-order helpers shared by the drivers that lay their headers out byte
 * by byte: numbers are taken from and put into byte arrays, never by casting
 * a record over file bytes, so the host's order and alignment never matter.
 */
#ifndef KX_IMGBYTES_H
#define KX_IMGBYTES_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static inline uint16_t imgb_get16le(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint16_t imgb_get16be(const unsigned char* p) { return (uint16_t)((p[0] << 8) | p[1]); }

static inline uint32_t imgb_get32le(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline uint32_t imgb_get32be(const unsigned char* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline void imgb_put16le(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

static inline void imgb_put16be(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

static inline void imgb_put32le(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static inline void imgb_put32be(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static inline float imgb_float_from_bits(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

static inline uint32_t imgb_bits_from_float(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

/* Size of an open stream in bytes, or -1; the stream's position is kept. */
static inline long imgb_stream_size(FILE* f)
{
    long here = ftell(f);
    if (here < 0 || fseek(f, 0, SEEK_END) != 0) return -1;
    long size = ftell(f);
    if (fseek(f, here, SEEK_SET) != 0) return -1;
    return size;
}

#endif
