// Package downloads of the account server: GET "/pacotes/<id>.zip" with the
// session token in "t" and, for a package served in parts, "parte=N".
//
// The packages are the files "pacotes/<id>.zip" of the server's data folder,
// or "pacotes/<V>/<id>.zip" with "versao=V" in the query. A package in parts
// is the same file cut where its part files on disk ("<id>.zip.parte<N>",
// made by this server) cut it, or, without them, where the account's library
// entry says: part N is the N-th run of bytes whose sizes its "partes" list
// gives. One range per request, "Range: bytes=N-", "bytes=N-M" (M past the
// end is cut at it) or the last bytes "bytes=-N" (all of them when N passes
// the size), is answered with 206 and its "Content-Range", or with 416 when
// it starts past the end or asks for no byte; any other form of "Range" is
// ignored and the whole piece comes with 200, as a server that does not do
// ranges would answer.
// With a rate per connection set, each answer's body is paced to it.
// Refusals: 401 for an unknown session, 403 for an app that the account's
// library does not hold, 404 for a package that is not there.
//
// Development switches: POST "/dev/versao-nova" makes the demo library list
// the demo apps' second version; GET "/dev/enviados" answers {"bytes"}, the
// body bytes of package answers sent since start.
//
// Switches for tests, in the query (the program keeps the catalog URL's query
// and appends its own): "cair=N" closes the connection once the body reaches
// byte N of the file; "travar=N" stops sending there and holds the connection
// open for up to a minute.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "config.h"
#include "dev_server.h"

namespace zavudiv::dev_server {

namespace {

constexpr std::size_t PEDACO = 262144;

std::optional<long long> numero(const std::string& texto) {
  if (texto.empty() || texto.size() > 18) return std::nullopt;
  for (char c : texto) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoll(texto);
}

// The account's library entry for the app, or nullopt when it holds none.
std::optional<Json> entrada_da_conta(const Estado& estado, const std::string& email, const std::string& app_id) {
  // The same library the account sees: its own list, or the demo apps.
  const Json todas = apps_da_conta(estado, email);
  if (!todas.is_array()) return std::nullopt;
  for (const auto& app : todas) {
    if (app.is_object() && app.value("id", Json()).is_string() && app["id"] == app_id) return app;
  }
  return std::nullopt;
}

// Sizes of the parts in the library entry ("partes" as an array or as its
// JSON text).
std::vector<long long> tamanhos_das_partes(const Json& app) {
  Json partes = app.value("partes", Json());
  if (partes.is_string()) partes = ler_json(partes.get<std::string>(), false);
  std::vector<long long> tamanhos;
  if (!partes.is_array()) return tamanhos;
  for (const auto& p : partes) {
    const Json t = p.is_object() ? p.value("tamanho", Json()) : Json();
    tamanhos.push_back(t.is_number_integer() ? t.get<long long>() : 0);
  }
  return tamanhos;
}

// The sizes of the part files the server cut itself, in order; empty when
// there are none.
std::vector<long long> partes_no_disco(const fs::path& pacote) {
  std::vector<long long> tamanhos;
  for (int n = 1;; ++n) {
    std::error_code erro;
    const auto t = fs::file_size(pacote.string() + ".parte" + std::to_string(n), erro);
    if (erro) break;
    tamanhos.push_back(static_cast<long long>(t));
  }
  return tamanhos;
}

// The one range of a "Range" header: its first byte and, for a closed
// range, its last; or, for a suffix range "bytes=-N", how many last bytes.
// nullopt for anything else (several ranges, garbage), which is then
// ignored.
struct Range {
  long long de = 0;
  std::optional<long long> ate;
  std::optional<long long> ultimos;
};

std::optional<Range> ler_range(const std::string& range) {
  if (range.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string resto = range.substr(6);
  const std::size_t traco = resto.find('-');
  if (traco == std::string::npos) return std::nullopt;
  if (traco == 0) {
    const auto ultimos = numero(resto.substr(1));
    if (!ultimos) return std::nullopt;
    return Range{0, std::nullopt, ultimos};
  }
  const auto de = numero(resto.substr(0, traco));
  if (!de) return std::nullopt;
  const std::string depois = resto.substr(traco + 1);
  if (depois.empty()) return Range{*de, std::nullopt, std::nullopt};
  const auto ate = numero(depois);
  if (!ate || *ate < *de) return std::nullopt;
  return Range{*de, ate, std::nullopt};
}

void pacote(Estado& estado, const httplib::Request& pedido, httplib::Response& resposta) {
  // This route answers ranges itself; the library must not apply them again.
  const_cast<httplib::Request&>(pedido).ranges.clear();
  const std::string app_id = pedido.matches[1];

  auto email = estado.email_do_token(pedido.get_param_value("t"));
  if (!email) return recusar(resposta, 401, "sessao_invalida");
  if (!config::id_seguro(app_id)) return recusar(resposta, 404, "pacote_nao_publicado");
  auto app = entrada_da_conta(estado, *email, app_id);
  if (!app) return recusar(resposta, 403, "sem_acesso");

  fs::path pasta = estado.dados / "pacotes";
  if (pedido.has_param("versao")) {
    const std::string versao = pedido.get_param_value("versao");
    if (!config::id_seguro(versao)) return recusar(resposta, 404, "pacote_nao_publicado");
    pasta /= versao;
  }
  const fs::path arquivo = pasta / (app_id + ".zip");
  std::error_code erro;
  const auto tamanho_total = fs::file_size(arquivo, erro);
  if (erro || !fs::is_regular_file(arquivo)) return recusar(resposta, 404, "pacote_nao_publicado");

  // The run of bytes this request is about: the whole file or one part.
  long long inicio_da_peca = 0;
  long long tamanho = static_cast<long long>(tamanho_total);
  if (pedido.has_param("parte")) {
    const auto n = numero(pedido.get_param_value("parte"));
    auto tamanhos = partes_no_disco(arquivo);
    if (tamanhos.empty()) tamanhos = tamanhos_das_partes(*app);
    if (!n || *n < 1 || *n > static_cast<long long>(tamanhos.size())) {
      return recusar(resposta, 404, "pacote_nao_publicado");
    }
    for (long long i = 0; i + 1 < *n; ++i) inicio_da_peca += tamanhos[static_cast<std::size_t>(i)];
    tamanho = tamanhos[static_cast<std::size_t>(*n - 1)];
    if (inicio_da_peca + tamanho > static_cast<long long>(tamanho_total)) {
      return recusar(resposta, 404, "pacote_nao_publicado");
    }
  }

  long long de = 0;
  long long ate = tamanho - 1;  // last byte sent, included
  const std::string range = pedido.get_header_value("Range");
  const auto faixa = ler_range(range);
  auto insatisfeita = [&] {
    resposta.status = 416;
    resposta.set_header("Content-Range", "bytes */" + std::to_string(tamanho));
  };
  if (faixa) {
    if (faixa->ultimos) {
      // The last N bytes; none at all cannot be sent.
      if (*faixa->ultimos == 0 || tamanho == 0) return insatisfeita();
      de = std::max(0LL, tamanho - *faixa->ultimos);
    } else {
      if (faixa->de >= tamanho) return insatisfeita();
      de = faixa->de;
      if (faixa->ate) ate = std::min(ate, *faixa->ate);
    }
    resposta.status = 206;
    resposta.set_header("Content-Range", "bytes " + std::to_string(de) + "-" + std::to_string(ate) + "/" +
                                             std::to_string(tamanho));
  } else {
    resposta.status = 200;
  }
  resposta.set_header("Accept-Ranges", "bytes");

  // Switch offsets count from the start of the piece, like the file the
  // program writes.
  const long long cair = numero(pedido.get_param_value("cair")).value_or(-1);
  const long long travar = numero(pedido.get_param_value("travar")).value_or(-1);

  auto entrada = std::make_shared<std::ifstream>(arquivo, std::ios::binary);
  entrada->seekg(inicio_da_peca + de);
  const long long taxa = estado.taxa_por_conexao;
  // Under a cap, small pieces keep the pace even.
  const long long pedaco = taxa > 0 ? std::clamp(taxa / 20, 4096LL, static_cast<long long>(PEDACO)) : PEDACO;
  auto bloco = std::make_shared<std::vector<char>>(static_cast<std::size_t>(pedaco));
  const long long fim = ate + 1;
  const auto comeco = std::make_shared<std::chrono::steady_clock::time_point>();
  resposta.set_content_provider(
      static_cast<std::size_t>(fim - de), "application/zip",
      [&estado, entrada, bloco, de, fim, cair, travar, taxa, pedaco, comeco](std::size_t offset, std::size_t,
                                                                               httplib::DataSink& sink) {
        const long long posicao = de + static_cast<long long>(offset);
        if (cair >= 0 && posicao >= cair) return false;  // drop the connection
        if (travar >= 0 && posicao >= travar) {
          std::this_thread::sleep_for(std::chrono::seconds(60));
          return false;
        }
        if (taxa > 0) {
          // Each byte leaves no sooner than the rate allows since the body began.
          if (offset == 0) *comeco = std::chrono::steady_clock::now();
          const auto devido = *comeco + std::chrono::microseconds(static_cast<long long>(
                                            static_cast<double>(offset) * 1e6 / static_cast<double>(taxa)));
          std::this_thread::sleep_until(devido);
        }
        long long quanto = std::min(pedaco, fim - posicao);
        if (cair > posicao) quanto = std::min(quanto, cair - posicao);
        if (travar > posicao) quanto = std::min(quanto, travar - posicao);
        entrada->read(bloco->data(), quanto);
        const auto lidos = entrada->gcount();
        if (lidos <= 0) return false;
        estado.bytes_de_pacotes += static_cast<long long>(lidos);
        return sink.write(bloco->data(), static_cast<std::size_t>(lidos));
      });
}

}  // namespace

void registrar_pacotes(httplib::Server& servidor, Estado& estado) {
  servidor.Get(R"(/pacotes/([^/]+)\.zip)",
               [&estado](const httplib::Request& q, httplib::Response& r) { pacote(estado, q, r); });
  servidor.Post("/dev/versao-nova", [&estado](const httplib::Request&, httplib::Response& r) {
    if (!estado.versao_nova.exchange(true)) anunciar("versao " + versao_nova_demo() + " dos apps de demonstracao publicada");
    responder(r, Json{{"versao", versao_nova_demo()}});
  });
  servidor.Get("/dev/enviados", [&estado](const httplib::Request&, httplib::Response& r) {
    responder(r, Json{{"bytes", estado.bytes_de_pacotes.load()}});
  });
}

}  // namespace zavudiv::dev_server
