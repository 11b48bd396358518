// The program's clock. Everything that keeps something in memory for a while
// (the 20 s library, the 120 s store and news) asks this clock, so that tests
// can move time forward instead of sleeping.
#pragma once

namespace zavudiv::relogio {

// Seconds on a monotonic clock (arbitrary origin), plus any test advance.
double monotonico();

// Wall-clock seconds since 1970-01-01 UTC, plus any test advance.
double agora();

// Tests only: moves both clocks forward by `segundos`.
void avancar(double segundos);

// Tests only: takes back every advance.
void zerar();

}  // namespace zavudiv::relogio
