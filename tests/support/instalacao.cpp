#include "support/instalacao.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zavudiv::teste {

instalador::ProgressoPtr esperar_fim_da_instalacao(std::chrono::seconds limite) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    auto p = instalador::em_andamento();
    if (instalador::_terminou(p)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "a instalacao nao terminou";
  return instalador::em_andamento();
}

}  // namespace zavudiv::teste
