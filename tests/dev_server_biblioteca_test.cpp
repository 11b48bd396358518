// The development server's library: the demo account sees the demo apps,
// whose packages the server built at start, and the program's library shows
// them through the real account client.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <zip.h>

#include <cstring>
#include <map>
#include <tuple>

#include <httplib.h>
#include <set>
#include <string>

#include "auth_client.h"
#include "catalogo.h"
#include "http_cliente.h"
#include "support/ambiente.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::EMAIL_DEMO;
using teste::ler_texto;
using teste::SENHA_DEMO;

// name -> Unix mode of every entry of a zip archive.
std::map<std::string, unsigned> entradas_do_zip(const fs::path& arquivo) {
  std::map<std::string, unsigned> entradas;
  int erro = 0;
  zip_t* z = zip_open(arquivo.string().c_str(), ZIP_RDONLY, &erro);
  if (z == nullptr) return entradas;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_uint8_t sistema = 0;
    zip_uint32_t atributos = 0;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &sistema, &atributos);
    entradas[zip_get_name(z, static_cast<zip_uint64_t>(i), 0)] = sistema == ZIP_OPSYS_UNIX ? atributos >> 16 : 0;
  }
  zip_discard(z);
  return entradas;
}

// The demo apps that are programs built with the project, not text files.
bool nativo(const std::string& id) { return id == "painel" || id == "anotador"; }

class BibliotecaDoServidorDeDesenvolvimento : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    usar_catalogo(raiz_teste / "sem-catalogo-local.json");
  }
  fs::path servidor_dados() const { return raiz_teste / "dev-server"; }
  fs::path pacotes() const { return servidor_dados() / "pacotes"; }
};

TEST_F(BibliotecaDoServidorDeDesenvolvimento, ContaDeDemonstracaoVeOsAppsComPacotesProntos) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  ASSERT_FALSE(srv.url().empty()) << srv.saida();
  EXPECT_EQ(srv.saida().find("nao montado"), std::string::npos) << srv.saida();
  apontar_conta(srv.url());
  auth_client::entrar(EMAIL_DEMO, SENHA_DEMO);

  const std::optional<Json> apps = auth_client::biblioteca_remota();
  ASSERT_TRUE(apps.has_value());
  std::map<std::string, Json> por_id;
  for (const Json& app : *apps) por_id[app["id"].get<std::string>()] = app;
  ASSERT_EQ(por_id.size(), 6u) << apps->dump(2);

  // One of each kind the catalog knows.
  EXPECT_EQ(por_id["cronometro"]["tipo"], "web");
  EXPECT_EQ(por_id["cronometro"]["executavel"], "index.html");
  EXPECT_EQ(por_id["cronometro"]["porta"], 47101);
  EXPECT_EQ(por_id["painel"]["porta"], 47102);
  EXPECT_EQ(por_id["notas"]["executavel"], "notas.py");
  EXPECT_EQ(por_id["notas"]["porta"], 47103);
  EXPECT_FALSE(por_id["anotador"].contains("porta"));
  // The video demo, on the port the video service's origins allow.
  EXPECT_EQ(por_id["reelora"]["tipo"], "web");
  EXPECT_EQ(por_id["reelora"]["executavel"], "index.html");
  EXPECT_EQ(por_id["reelora"]["porta"], 8797);
  EXPECT_EQ(por_id["agenda"]["origem"]["tipo"], "indisponivel");
  EXPECT_TRUE(por_id["agenda"]["origem"]["motivo"].is_string());

  for (const char* id : {"cronometro", "painel", "notas", "anotador", "reelora"}) {
    SCOPED_TRACE(id);
    const Json& app = por_id[id];
    EXPECT_EQ(app["origem"]["tipo"], "url");
    EXPECT_EQ(app["origem"]["url"], srv.url() + "/pacotes/" + id + ".zip");
    const fs::path pacote = pacotes() / (std::string(id) + ".zip");
    ASSERT_TRUE(fs::is_regular_file(pacote));
    EXPECT_EQ(app["tamanho_download"], fs::file_size(pacote));
    EXPECT_GT(app["tamanho_bytes"].get<std::uintmax_t>(), 0u);

    // The package holds the app's entry file, named as this system names
    // programs; native programs stay executable.
    const auto entradas = entradas_do_zip(pacote);
    const std::string executavel = app["executavel"];
    ASSERT_EQ(entradas.count(executavel), 1u);
    if (nativo(id)) {
      EXPECT_EQ(executavel, teste::programa(id));
#ifndef _WIN32
      EXPECT_TRUE(entradas.at(executavel) & S_IXUSR) << std::oct << entradas.at(executavel);
#endif
    }
  }
  EXPECT_EQ(entradas_do_zip(pacotes() / "cronometro.zip").count("assets/cronometro.js"), 1u);

  // The app listed in parts: the part files, joined in order, are the package.
  const Json& partes = por_id["notas"]["partes"];
  ASSERT_TRUE(partes.is_array());
  ASSERT_EQ(partes.size(), 3u);
  std::string juntas;
  std::uintmax_t soma = 0;
  for (std::size_t n = 1; n <= partes.size(); ++n) {
    const fs::path parte = pacotes() / ("notas.zip.parte" + std::to_string(n));
    ASSERT_TRUE(fs::is_regular_file(parte));
    EXPECT_EQ(partes[n - 1]["tamanho"], fs::file_size(parte));
    soma += partes[n - 1]["tamanho"].get<std::uintmax_t>();
    juntas += ler_texto(parte);
  }
  EXPECT_EQ(soma, por_id["notas"]["tamanho_download"]);
  EXPECT_EQ(juntas, ler_texto(pacotes() / "notas.zip"));
  for (const char* id : {"cronometro", "painel", "anotador"}) EXPECT_FALSE(por_id[id].contains("partes")) << id;

  // Each demo app names its icon by full address, and the server draws it.
  httplib::Client cliente(srv.url());
  for (const auto& [id, app] : por_id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(app["icone"], srv.url() + "/icones/" + id + ".svg");
    auto resposta = cliente.Get("/icones/" + id + ".svg");
    ASSERT_TRUE(resposta);
    EXPECT_EQ(resposta->status, 200);
    EXPECT_EQ(resposta->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_EQ(resposta->body.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u) << resposta->body;
  }
  for (const char* caminho : {"/icones/galeria.svg", "/icones/cronometro.png", "/icones/..%2Fcontas.svg"}) {
    auto resposta = cliente.Get(caminho);
    ASSERT_TRUE(resposta);
    EXPECT_EQ(resposta->status, 404) << caminho;
  }
}

TEST_F(BibliotecaDoServidorDeDesenvolvimento, ABibliotecaDoProgramaMostraOsAppsDeDemonstracao) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  apontar_conta(srv.url());
  auth_client::entrar(EMAIL_DEMO, SENHA_DEMO);
  const Json lista = catalogo::biblioteca();
  std::map<std::string, std::string> estados;
  for (const Json& app : lista) estados[app["id"]] = app["estado"];
  const std::map<std::string, std::string> esperados = {{"cronometro", "disponivel"},
                                                        {"painel", "disponivel"},
                                                        {"notas", "disponivel"},
                                                        {"anotador", "disponivel"},
                                                        {"reelora", "disponivel"},
                                                        {"agenda", "indisponivel"}};
  EXPECT_EQ(estados, esperados);
  const Json agenda = catalogo::buscar("agenda");
  EXPECT_TRUE(agenda["indisponivel_motivo"].is_string());
  EXPECT_EQ(agenda["indisponivel_motivo"], agenda["origem"]["motivo"]);
  // The answer went to the disk cache, which serves once the session ends.
  auth_client::esquecer_sessao();
  catalogo::esquecer_memoria();
  EXPECT_EQ(catalogo::biblioteca(), lista);
}

// An account with its own list in "biblioteca.json" sees that list, not the
// demo apps; a restart builds the packages again over the old ones.
TEST_F(BibliotecaDoServidorDeDesenvolvimento, ListaPropriaDaContaEReinicio) {
  {
    teste::ServidorDeDesenvolvimento srv(servidor_dados());
    ASSERT_FALSE(srv.url().empty());
  }
  teste::gravar_texto(pacotes() / "painel.zip", "lixo de uma execucao anterior");
  teste::gravar_texto(servidor_dados() / "biblioteca.json", R"({"demo@zavudiv.local": [{"id": "so-este"}]})");
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  apontar_conta(srv.url());
  auth_client::entrar(EMAIL_DEMO, SENHA_DEMO);
  EXPECT_EQ(auth_client::biblioteca_remota(), std::optional<Json>(Json::parse(R"([{"id": "so-este"}])")));
  EXPECT_EQ(entradas_do_zip(pacotes() / "painel.zip").count(teste::programa("painel")), 1u);
}

TEST_F(BibliotecaDoServidorDeDesenvolvimento, PackagesAndPartsAnswerOneRangePerRequest) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  ASSERT_FALSE(srv.url().empty()) << srv.saida();
  apontar_conta(srv.url());
  auth_client::entrar(EMAIL_DEMO, SENHA_DEMO);
  ASSERT_TRUE(auth_client::biblioteca_remota().has_value());  // waits for the packages
  const std::string pacote = ler_texto(pacotes() / "cronometro.zip");
  const std::string parte2 = ler_texto(pacotes() / "notas.zip.parte2");
  ASSERT_GT(pacote.size(), 100u);
  ASSERT_GT(parte2.size(), 100u);
  const long long n = static_cast<long long>(pacote.size());

  auto pedir = [&](const std::string& url, const std::string& range) {
    http_cliente::Pedido p;
    p.url = url;
    if (!range.empty()) p.cabecalhos.push_back("Range: " + range);
    std::string content_range;
    p.ao_cabecalho = [&](std::string_view linha) {
      if (linha.rfind("Content-Range: ", 0) == 0) content_range = std::string(linha.substr(15));
      return true;
    };
    auto r = http_cliente::executar(p);
    return std::make_tuple(r.status, r.corpo, content_range);
  };
  const std::string url = auth_client::url_do_pacote(srv.url() + "/pacotes/cronometro.zip");
  struct Caso {
    std::string range;
    long status;
    std::string corpo;
    std::string content_range;
  };
  const std::string total = "/" + std::to_string(n);
  const Caso casos[] = {
      {"", 200, pacote, ""},
      {"bytes=10-19", 206, pacote.substr(10, 10), "bytes 10-19" + total},
      {"bytes=7-", 206, pacote.substr(7), "bytes 7-" + std::to_string(n - 1) + total},
      {"bytes=" + std::to_string(n - 2) + "-" + std::to_string(n + 100), 206, pacote.substr(pacote.size() - 2),
       "bytes " + std::to_string(n - 2) + "-" + std::to_string(n - 1) + total},
      {"bytes=" + std::to_string(n) + "-", 416, "", "bytes */" + std::to_string(n)},
      {"bytes=" + std::to_string(n + 5) + "-" + std::to_string(n + 9), 416, "", "bytes */" + std::to_string(n)},
      // The last bytes; all of them when more are asked than there are;
      // none at all cannot be sent.
      {"bytes=-5", 206, pacote.substr(pacote.size() - 5), "bytes " + std::to_string(n - 5) + "-" + std::to_string(n - 1) + total},
      {"bytes=-" + std::to_string(n + 10), 206, pacote, "bytes 0-" + std::to_string(n - 1) + total},
      {"bytes=-0", 416, "", "bytes */" + std::to_string(n)},
      // Forms a server may ignore: the whole file, as 200.
      {"bytes=0-1,5-6", 200, pacote, ""},
      {"bytes=-", 200, pacote, ""},
  };
  for (const auto& c : casos) {
    const auto [status, corpo, content_range] = pedir(url, c.range);
    EXPECT_EQ(status, c.status) << c.range;
    if (c.status != 416) {
      EXPECT_TRUE(corpo == c.corpo) << c.range;
    }
    EXPECT_EQ(content_range, c.content_range) << c.range;
  }
  // A range of a part counts from the start of that part.
  const auto [status, corpo, content_range] =
      pedir(auth_client::url_do_pacote(srv.url() + "/pacotes/notas.zip") + "&parte=2", "bytes=3-12");
  EXPECT_EQ(status, 206);
  EXPECT_TRUE(corpo == parte2.substr(3, 10));
  EXPECT_EQ(content_range, "bytes 3-12/" + std::to_string(parte2.size()));
  // The last bytes of a part are that part's.
  const auto [status_fim, corpo_fim, content_range_fim] =
      pedir(auth_client::url_do_pacote(srv.url() + "/pacotes/notas.zip") + "&parte=2", "bytes=-4");
  EXPECT_EQ(status_fim, 206);
  EXPECT_TRUE(corpo_fim == parte2.substr(parte2.size() - 4));
  EXPECT_EQ(content_range_fim, "bytes " + std::to_string(parte2.size() - 4) + "-" + std::to_string(parte2.size() - 1) +
                                   "/" + std::to_string(parte2.size()));
}

// name -> CRC-32 of every file entry of a zip archive.
std::map<std::string, std::uint32_t> crcs_do_zip(const fs::path& arquivo) {
  std::map<std::string, std::uint32_t> crcs;
  int erro = 0;
  zip_t* z = zip_open(arquivo.string().c_str(), ZIP_RDONLY, &erro);
  if (z == nullptr) return crcs;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 && st.name[std::strlen(st.name) - 1] != '/') {
      crcs[st.name] = st.crc;
    }
  }
  zip_discard(z);
  return crcs;
}

std::string entrada_do_zip(const fs::path& arquivo, const std::string& nome) {
  int erro = 0;
  zip_t* z = zip_open(arquivo.string().c_str(), ZIP_RDONLY, &erro);
  if (z == nullptr) return "";
  std::string conteudo;
  zip_stat_t st;
  if (zip_stat(z, nome.c_str(), 0, &st) == 0) {
    zip_file_t* f = zip_fopen(z, nome.c_str(), 0);
    if (f != nullptr) {
      conteudo.resize(st.size);
      if (zip_fread(f, conteudo.data(), st.size) != static_cast<zip_int64_t>(st.size)) conteudo.clear();
      zip_fclose(f);
    }
  }
  zip_discard(z);
  return conteudo;
}

// The demo apps' second version: listed once published, with a package that
// differs from the first only in a few entries, while the first version's
// package (and its parts, cut where they were) stays reachable.
TEST_F(BibliotecaDoServidorDeDesenvolvimento, ASecondVersionIsPublishedWithOnlyAFewEntriesChanged) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados());
  ASSERT_FALSE(srv.url().empty()) << srv.saida();
  EXPECT_EQ(srv.saida().find("nao montado"), std::string::npos) << srv.saida();
  EXPECT_NE(srv.saida().find("curl -X POST " + srv.url() + "/dev/versao-nova"), std::string::npos) << srv.saida();
  apontar_conta(srv.url());
  auth_client::entrar(EMAIL_DEMO, SENHA_DEMO);
  auto por_id = [] {
    std::map<std::string, Json> r;
    const std::optional<Json> apps = auth_client::biblioteca_remota();
    if (apps) {
      for (const Json& app : *apps) r[app["id"].get<std::string>()] = app;
    }
    return r;
  };
  const auto antes = por_id();
  EXPECT_EQ(antes.at("notas")["versao"], "1.0.0");
  const std::string notas_v1 = ler_texto(pacotes() / "notas.zip");

  httplib::Client cliente(srv.url());
  auto publicada = cliente.Post("/dev/versao-nova");
  ASSERT_TRUE(publicada);
  EXPECT_EQ(publicada->status, 200);
  EXPECT_EQ(Json::parse(publicada->body)["versao"], "1.1.0");
  EXPECT_FALSE(srv.esperar_linha("versao 1.1.0 dos apps de demonstracao publicada").empty());

  const auto depois = por_id();
  for (const char* id : {"cronometro", "painel", "notas", "anotador", "reelora"}) {
    SCOPED_TRACE(id);
    const Json& app = depois.at(id);
    EXPECT_EQ(app["versao"], "1.1.0");
    EXPECT_EQ(app["origem"]["url"], srv.url() + "/pacotes/" + id + ".zip?versao=1.1.0");
    const fs::path v1 = pacotes() / (std::string(id) + ".zip");
    const fs::path v2 = pacotes() / "1.1.0" / (std::string(id) + ".zip");
    ASSERT_TRUE(fs::is_regular_file(v2));
    EXPECT_EQ(app["tamanho_download"], fs::file_size(v2));
    // Every entry of the first version is still there; only the entry file
    // (when it is text) differs, and "novidades.txt" is new.
    auto c1 = crcs_do_zip(v1);
    auto c2 = crcs_do_zip(v2);
    ASSERT_FALSE(c1.empty());
    EXPECT_EQ(c1.count("novidades.txt"), 0u);
    EXPECT_EQ(c2.count("novidades.txt"), 1u);
    std::set<std::string> diferentes;
    for (const auto& [nome, crc] : c2) {
      if (c1.count(nome) == 0 || c1[nome] != crc) diferentes.insert(nome);
    }
    for (const auto& [nome, crc] : c1) EXPECT_EQ(c2.count(nome), 1u) << nome;
    const std::string executavel = app["executavel"];
    const bool texto = !nativo(id);
    std::set<std::string> esperados = {"novidades.txt"};
    if (texto) esperados.insert(executavel);
    EXPECT_EQ(diferentes, esperados);
    if (texto) {
      const std::string novo = entrada_do_zip(v2, executavel);
      EXPECT_EQ(novo.rfind(entrada_do_zip(v1, executavel), 0), 0u);
      EXPECT_NE(novo.find("versao 1.1.0", novo.size() - 30), std::string::npos) << novo.substr(novo.size() - 30);
    }
  }

  // Both versions come by ranges; a part of the first is cut where its own
  // parts were, not where the second's are.
  const Json& partes_v2 = depois.at("notas")["partes"];
  ASSERT_EQ(partes_v2.size(), 3u);
  const std::string notas_v2 = ler_texto(pacotes() / "1.1.0" / "notas.zip");
  ASSERT_NE(notas_v1, notas_v2);
  const std::string base = auth_client::url_do_pacote(srv.url() + "/pacotes/notas.zip");
  const std::string base_v2 = auth_client::url_do_pacote(srv.url() + "/pacotes/notas.zip?versao=1.1.0");
  auto pegar = [&](const std::string& url) {
    http_cliente::Pedido p;
    p.url = url;
    return http_cliente::executar(p);
  };
  EXPECT_TRUE(pegar(base).corpo == notas_v1);
  EXPECT_TRUE(pegar(base_v2).corpo == notas_v2);
  std::string juntas_v1, juntas_v2;
  for (int n = 1; n <= 3; ++n) {
    juntas_v1 += pegar(base + "&parte=" + std::to_string(n)).corpo;
    const auto r = pegar(base_v2 + "&parte=" + std::to_string(n));
    EXPECT_EQ(r.corpo.size(), partes_v2[static_cast<std::size_t>(n - 1)]["tamanho"].get<std::size_t>());
    juntas_v2 += r.corpo;
  }
  EXPECT_TRUE(juntas_v1 == notas_v1);
  EXPECT_TRUE(juntas_v2 == notas_v2);
  // A version that is not kept, or one whose name could leave the folder.
  for (const char* versao : {"9.9.9", "..", "%2E%2E%2Fpacotes"}) {
    EXPECT_EQ(pegar(base + "&versao=" + versao).status, 404) << versao;
  }
}

// With "--versao-nova" the second version is listed from the start.
TEST_F(BibliotecaDoServidorDeDesenvolvimento, TheSecondVersionCanBeListedFromTheStart) {
  teste::ServidorDeDesenvolvimento srv(servidor_dados(), {"--versao-nova"});
  ASSERT_FALSE(srv.url().empty()) << srv.saida();
  EXPECT_EQ(srv.saida().find("curl -X POST"), std::string::npos) << srv.saida();
  apontar_conta(srv.url());
  auth_client::entrar(EMAIL_DEMO, SENHA_DEMO);
  const std::optional<Json> apps = auth_client::biblioteca_remota();
  ASSERT_TRUE(apps.has_value());
  for (const Json& app : *apps) {
    if (app["id"] != "agenda") {
      EXPECT_EQ(app["versao"], "1.1.0") << app["id"];
    }
  }
}

}  // namespace
}  // namespace zavudiv
