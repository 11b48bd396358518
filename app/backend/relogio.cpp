/*
 * Adds one shared atomic offset to the steady and system clocks, so both shift together.
 */
#include "relogio.h"

#include <atomic>
#include <chrono>

namespace zavudiv::relogio {

namespace {
std::atomic<double> avanco{0.0};
}

double monotonico() {
  auto t = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(t).count() + avanco.load();
}

double agora() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(t).count() + avanco.load();
}

void avancar(double segundos) {
  double atual = avanco.load();
  // A failed exchange reloads `atual`, so the sum is retried and no concurrent advance is lost.
  while (!avanco.compare_exchange_weak(atual, atual + segundos)) {
  }
}

void zerar() { avanco.store(0.0); }

}  // namespace zavudiv::relogio
