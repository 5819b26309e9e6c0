// Small reproducible generators for effects that need noise. Their sequences
// are part of what an effect renders, so they must never change: the
// arithmetic below is that of the portable generators of Numerical Recipes
// in C (ran1 of the second edition, ran1 of the first edition, gasdev).
//
// Each caller keeps its seed in an int the generator updates; the shuffle
// tables and their last outputs are module state, one set per generator,
// shared by all callers and meant for one thread at a time.
#pragma once

// 15-bit linear congruential generator: 0..32767.
int randKx(int& seed);

// Park-Miller minimal standard with a 32-entry shuffle: 1..2147483646.
// A seed of 0 or below (or the first call) restarts the table.
int ran1Kx(int* seed);

// The same generator with its own table, as a float in (0, 1), never 1.0.
float ran1fKx(int* seed);

// Three congruential generators with a 97-entry shuffle: [0, 1). A negative
// seed (or the first call) restarts; the seed is 1 afterwards.
float ran2Kx(int* seed);

// Normal deviate (mean 0, variance 1) by the polar method, on ran2Kx; the
// deviates come in pairs, the second kept for the next call.
float gasdevKx(int* seed);
