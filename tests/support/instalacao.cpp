#include "support/instalacao.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zavudiv::teste {

instalador::ProgressoPtr esperar_fim_da_instalacao() {
  for (int i = 0; i < 3000; ++i) {
    auto p = instalador::em_andamento();
    if (instalador::_terminou(p)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "a instalacao nao terminou";
  return instalador::em_andamento();
}

}  // namespace zavudiv::teste
