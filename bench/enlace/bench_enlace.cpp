// One package download through the install's own download code, timed:
//   bench_enlace URL TAMANHO MODO
//   bench_enlace entrar BASE EMAIL SENHA   (prints a session token)
// MODO "uma": the size is not given, so the download takes one connection;
// "varias": the size is given and a large package goes by ranges over
// several connections; "partes-uma" and "partes-varias": the package in
// PARTES equal parts (the last one takes what is left), fetched one part
// after another, or several parts at once as the install does, then joined.
// The total rate cap comes from the preferences of the
// data folder (LOCALAPPDATA) like in the program. Prints "ms N" and
// "bytes N" on success.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth_kdf.h"
#include "config.h"
#include "http_cliente.h"
#include "instalador.h"

int main(int argc, char** argv) {
  namespace ins = zavudiv::instalador;
  if (argc == 5 && std::string(argv[1]) == "entrar") {
    const std::string email = zavudiv::auth_kdf::normalizar_email(argv[3]);
    zavudiv::http_cliente::Pedido p;
    p.url = std::string(argv[2]) + "/auth/entrar";
    p.corpo = zavudiv::Json{{"email", email}, {"chave", zavudiv::auth_kdf::derivar_chave(argv[4], email)}}.dump();
    p.cabecalhos = {"Content-Type: application/json"};
    const auto r = zavudiv::http_cliente::executar(p);
    const auto j = zavudiv::http_cliente::ler_json(r.corpo);
    if (r.status != 200 || !j.is_object() || !j.contains("token")) {
      std::fprintf(stderr, "entrada recusada (%ld)\n", r.status);
      return 1;
    }
    std::printf("%s\n", j["token"].get<std::string>().c_str());
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "uso: bench_enlace URL TAMANHO uma|varias|partes-uma|partes-varias\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::int64_t tamanho = std::atoll(argv[2]);
  const std::string modo = argv[3];
  const auto alvo = zavudiv::config::temp_dir() / "enlace.zip";
  ins::_apagar_pacote(alvo);
  ins::Progresso prog("enlace");
  const auto inicio = std::chrono::steady_clock::now();
  try {
    if (modo == "partes-uma" || modo == "partes-varias") {
      constexpr int PARTES = 4;
      std::vector<std::int64_t> tamanhos(PARTES, tamanho / PARTES);
      tamanhos.back() = tamanho - (PARTES - 1) * (tamanho / PARTES);
      zavudiv::Json partes = zavudiv::Json::array();
      for (const auto t : tamanhos) partes.push_back({{"tamanho", t}});
      if (modo == "partes-uma") {
        // The way parts came before: each one whole before the next starts.
        // The join below then finds every part complete (one 416 each).
        ins::_vincular_origem(alvo, url, zavudiv::Json());
        std::int64_t antes = 0;
        for (int n = 1; n <= PARTES; ++n) {
          const auto i = static_cast<std::size_t>(n - 1);
          ins::_baixar(url + "&parte=" + std::to_string(n), ins::_arquivo_da_parte(alvo, n), prog, tamanhos[i], antes,
                       tamanho);
          antes += tamanhos[i];
        }
      }
      ins::_baixar_em_partes(url, alvo, prog, partes);
    } else {
      ins::_baixar(url, alvo, prog, modo == "varias" ? tamanho : 0, 0, 0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "falhou: %s\n", e.what());
    return 1;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count();
  std::error_code erro;
  const auto n = std::filesystem::file_size(alvo, erro);
  if (erro || static_cast<std::int64_t>(n) != tamanho) {
    std::fprintf(stderr, "tamanho errado: %llu\n", static_cast<unsigned long long>(n));
    return 1;
  }
  std::printf("ms %lld\nbytes %lld\n", static_cast<long long>(ms), static_cast<long long>(n));
  ins::_apagar_pacote(alvo);
  return 0;
}
