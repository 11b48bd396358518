// The account's library ("/auth/biblioteca") and the demo apps' packages.
//
// At start the demo apps of tools/demo-apps (and the native ones the build put
// beside this program) are packed into zip files in the server's data folder,
// "pacotes/<id>.zip"; the app listed in parts also gets its part files,
// "pacotes/<id>.zip.parte<N>". Each app also gets a second version, 1.1.0,
// in "pacotes/1.1.0/" (the same files with its entry file marked and a
// "novidades.txt" added), which the demo library lists once it is published
// (`--versao-nova` or POST "/dev/versao-nova"): an app installed before then
// shows an update that needs only the entries that differ.
// An account's library is its list in
// "biblioteca.json" of the data folder ({"<normalized e-mail>": [entries]})
// when it has one, and the demo apps otherwise. The demo entries point their
// "origem" at this server's own package URLs.

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "config.h"
#include "dev_server.h"
#include "plataforma/plataforma.h"

namespace zavudiv::dev_server {

namespace {

struct AppDemo {
  const char* id;
  const char* nome;
  const char* descricao;
  const char* tipo;           // "web", or nullptr for a process app
  const char* executavel;
  int porta;                  // 0: none
  const char* interpretador;  // nullptr: none
  const char* pasta;          // folder under tools/demo-apps, or nullptr
  bool compilado;             // folder under <this program's folder>/demo-apps
  int partes;                 // 0: one download
};

// The name of a native demo program as the build makes it, so that the
// catalog names what the package holds.
#ifdef _WIN32
#define ZAVUDIV_PROGRAMA(nome) nome ".exe"
// Windows has no fixed place for Python: the launcher looks beside the app
// and on the PATH.
#define ZAVUDIV_PYTHON_DEMO nullptr
#else
#define ZAVUDIV_PROGRAMA(nome) nome
#define ZAVUDIV_PYTHON_DEMO "/usr/bin/python3"
#endif

// Ports: tools/demo-apps/README.md.
constexpr AppDemo APPS[] = {
    {"cronometro", "Cronômetro", "Cronômetro com voltas guardadas neste computador (app web).", "web", "index.html",
     47101, nullptr, "cronometro", false, 0},
    {"painel", "Painel", "Programa nativo que traz o seu próprio painel local.", nullptr,
     ZAVUDIV_PROGRAMA("painel"), 47102, nullptr, nullptr, true, 0},
    {"notas", "Notas", "Bloco de notas com painel próprio (script Python).", nullptr, "notas.py", 47103,
     ZAVUDIV_PYTHON_DEMO, "notas", false, 3},
    {"anotador", "Anotador", "Programa nativo sem janela: anota quando é aberto e fechado.", nullptr,
     ZAVUDIV_PROGRAMA("anotador"), 0, nullptr, nullptr, true, 0},
    // The video service's own web app: with it in the demo account, the
    // service can be tried from the first run.
    {"reelora", "Reelora", "Baixa vídeos do YouTube pela Zavudiv e salva na pasta Reelora (app web).", "web",
     "index.html", 8797, nullptr, "reelora", false, 0},
};

constexpr const char* VERSAO_DEMO = "1.0.0";
constexpr const char* VERSAO_NOVA_DEMO = "1.1.0";
constexpr const char* MOTIVO_AGENDA = "A Agenda ainda esta em testes. Ela chega em breve.";

// What start-up made of each demo app: sizes of its package and folder, and
// of its parts. Written once before the server listens, only read afterwards.
struct Pacote {
  std::uintmax_t tamanho_download = 0;
  std::uintmax_t tamanho_bytes = 0;
  std::vector<std::uintmax_t> partes;
};

// [0]: the first version's packages, [1]: the second's.
std::vector<Pacote>& pacotes(bool nova) {
  static std::vector<Pacote> todos[2] = {std::vector<Pacote>(std::size(APPS)), std::vector<Pacote>(std::size(APPS))};
  return todos[nova ? 1 : 0];
}

fs::path pasta_de_origem(const AppDemo& app) {
  if (app.compilado) return plataforma::pasta_do_executavel() / "demo-apps" / app.id;
  return config::raiz() / "tools" / "demo-apps" / app.pasta;
}

[[noreturn]] void falha_zip(const char* o_que, zip_t* arquivo) {
  std::string texto = std::string(o_que) + ": " + (arquivo ? zip_strerror(arquivo) : "libzip");
  throw std::runtime_error(texto);
}

// Packs every file and folder under `pasta` into a new zip at `destino`, in
// name order, keeping the Unix permissions (the native apps must stay
// executable once extracted). `trocas` gives, by entry name, the content of
// files packed in place of the folder's own or added to it (mode 0644).
// Returns the total size of the files packed.
std::uintmax_t empacotar(const fs::path& pasta, const fs::path& destino,
                         const std::map<std::string, std::string>& trocas = {}) {
  std::vector<fs::path> entradas;
  for (const auto& e : fs::recursive_directory_iterator(pasta)) entradas.push_back(e.path());
  for (const auto& [nome, conteudo] : trocas) {
    if (!fs::exists(pasta / nome)) entradas.push_back(pasta / nome);
  }
  std::sort(entradas.begin(), entradas.end());

  const fs::path temporario = destino.string() + ".montando";
  fs::remove(temporario);
  int erro = 0;
  zip_t* arquivo = zip_open(temporario.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
  if (arquivo == nullptr) throw std::runtime_error("zip_open falhou em " + temporario.string());

  std::uintmax_t total = 0;
  try {
    for (const fs::path& caminho : entradas) {
      const std::string nome = fs::relative(caminho, pasta).generic_string();
      const auto troca = trocas.find(nome);
      std::error_code falha;
      fs::file_status estado = fs::status(caminho, falha);
      if (troca != trocas.end() && falha) {
        estado = fs::file_status(fs::file_type::regular, fs::perms::owner_read | fs::perms::owner_write |
                                                            fs::perms::group_read | fs::perms::others_read);
      } else if (falha) {
        throw std::runtime_error("stat falhou em " + caminho.string());
      }
      const bool e_pasta = fs::is_directory(estado);
      const bool comum = fs::is_regular_file(estado);
      zip_int64_t indice;
      if (e_pasta) {
        indice = zip_dir_add(arquivo, nome.c_str(), ZIP_FL_ENC_UTF_8);
      } else if (comum && troca != trocas.end()) {
        // The map outlives zip_close, which is when libzip reads the buffer.
        zip_source_t* fonte = zip_source_buffer(arquivo, troca->second.data(), troca->second.size(), 0);
        if (fonte == nullptr) falha_zip("zip_source_buffer", arquivo);
        indice = zip_file_add(arquivo, nome.c_str(), fonte, ZIP_FL_ENC_UTF_8);
        if (indice < 0) zip_source_free(fonte);
        total += troca->second.size();
      } else if (comum) {
        // libzip takes the name in UTF-8 on every system.
        zip_source_t* fonte = zip_source_file(arquivo, caminho.string().c_str(), 0, -1);
        if (fonte == nullptr) falha_zip("zip_source_file", arquivo);
        indice = zip_file_add(arquivo, nome.c_str(), fonte, ZIP_FL_ENC_UTF_8);
        if (indice < 0) zip_source_free(fonte);
        total += fs::file_size(caminho);
      } else {
        continue;
      }
      if (indice < 0) falha_zip("zip_file_add", arquivo);
      // The fastest deflate level: this runs before the server answers.
      if (comum &&
          zip_set_file_compression(arquivo, static_cast<zip_uint64_t>(indice), ZIP_CM_DEFLATE, 1) != 0) {
        falha_zip("zip_set_file_compression", arquivo);
      }
      // The Unix mode as zip stores it: the file type and the permission bits.
      const zip_uint32_t tipo = e_pasta ? 0040000 : 0100000;
      const auto permissoes = static_cast<zip_uint32_t>(estado.permissions() & fs::perms::mask);
      const zip_uint32_t atributos = (tipo | permissoes) << 16;
      if (zip_file_set_external_attributes(arquivo, static_cast<zip_uint64_t>(indice), 0, ZIP_OPSYS_UNIX,
                                           atributos) != 0) {
        falha_zip("zip_file_set_external_attributes", arquivo);
      }
    }
    if (zip_close(arquivo) != 0) falha_zip("zip_close", arquivo);
  } catch (...) {
    zip_discard(arquivo);
    fs::remove(temporario);
    throw;
  }
  fs::rename(temporario, destino);
  return total;
}

// Cuts `pacote` into `quantas` part files of nearly equal size; returns their
// sizes in order.
std::vector<std::uintmax_t> dividir(const fs::path& pacote, const std::string& app_id, const fs::path& pasta,
                                    int quantas) {
  std::ifstream entrada(pacote, std::ios::binary);
  if (!entrada) throw std::runtime_error("nao consegui ler " + pacote.string());
  const std::uintmax_t tamanho = fs::file_size(pacote);
  const std::uintmax_t pedaco = (tamanho + static_cast<std::uintmax_t>(quantas) - 1) / static_cast<std::uintmax_t>(quantas);
  std::vector<std::uintmax_t> tamanhos;
  std::vector<char> bloco;
  for (int n = 1; n <= quantas; ++n) {
    const std::uintmax_t inicio = pedaco * static_cast<std::uintmax_t>(n - 1);
    const std::uintmax_t este = inicio >= tamanho ? 0 : std::min(pedaco, tamanho - inicio);
    bloco.resize(este);
    entrada.read(bloco.data(), static_cast<std::streamsize>(este));
    if (static_cast<std::uintmax_t>(entrada.gcount()) != este) throw std::runtime_error("leitura curta em " + pacote.string());
    const fs::path parte = arquivo_do_pacote(pasta, app_id, n);
    std::ofstream saida(parte, std::ios::binary | std::ios::trunc);
    saida.write(bloco.data(), static_cast<std::streamsize>(este));
    if (!saida) throw std::runtime_error("nao consegui gravar " + parte.string());
    tamanhos.push_back(este);
  }
  return tamanhos;
}

// What the second version changes: the entry file, when it is text, ends
// with a note of the version (a comment in its own language), and a
// "novidades.txt" comes along. Everything else stays byte for byte.
std::map<std::string, std::string> trocas_da_versao_nova(const AppDemo& app, const fs::path& origem) {
  std::map<std::string, std::string> trocas;
  const std::string executavel = app.executavel;
  const std::string extensao = fs::path(executavel).extension().string();
  std::string nota;
  if (extensao == ".html") nota = std::string("<!-- versao ") + VERSAO_NOVA_DEMO + " -->\n";
  if (extensao == ".py") nota = std::string("# versao ") + VERSAO_NOVA_DEMO + "\n";
  if (!nota.empty()) {
    std::ifstream entrada(origem / executavel, std::ios::binary);
    std::string conteudo((std::istreambuf_iterator<char>(entrada)), std::istreambuf_iterator<char>());
    if (!entrada.bad() && !conteudo.empty()) {
      if (conteudo.back() != '\n') conteudo += '\n';
      trocas[executavel] = conteudo + nota;
    }
  }
  trocas["novidades.txt"] = std::string(app.nome) + " " + VERSAO_NOVA_DEMO + "\n\nVersao de demonstracao de uma " +
                            "atualizacao: so os arquivos que mudaram precisam ser baixados.\n";
  return trocas;
}

Json entrada_demo(const Estado& estado, std::size_t i) {
  const AppDemo& app = APPS[i];
  const bool nova = estado.versao_nova.load();
  const Pacote& pacote = pacotes(nova)[i];
  Json e = Json::object();
  e["id"] = app.id;
  e["nome"] = app.nome;
  e["descricao"] = app.descricao;
  e["icone"] = endereco_do_icone(estado, app.id);
  e["versao"] = nova ? VERSAO_NOVA_DEMO : VERSAO_DEMO;
  if (app.tipo) e["tipo"] = app.tipo;
  e["executavel"] = app.executavel;
  if (app.porta) e["porta"] = app.porta;
  if (app.interpretador) e["interpretador"] = app.interpretador;
  e["origem"] = Json{{"tipo", "url"}, {"url", estado.url_base + caminho_do_pacote(app.id, nova ? VERSAO_NOVA_DEMO : "")}};
  e["tamanho_download"] = pacote.tamanho_download;
  e["tamanho_bytes"] = pacote.tamanho_bytes;
  if (!pacote.partes.empty()) {
    Json partes = Json::array();
    for (std::uintmax_t t : pacote.partes) partes.push_back(Json{{"tamanho", t}});
    e["partes"] = partes;
  }
  return e;
}

void preparar_pacotes_demo(const Estado& estado) {
  for (const bool nova : {false, true}) {
    const fs::path pasta = nova ? pasta_de_pacotes(estado) / VERSAO_NOVA_DEMO : pasta_de_pacotes(estado);
    fs::create_directories(pasta);
    for (std::size_t i = 0; i < std::size(APPS); ++i) {
      const AppDemo& app = APPS[i];
      Pacote& pacote = pacotes(nova)[i];
      const fs::path origem = pasta_de_origem(app);
      const fs::path destino = arquivo_do_pacote(pasta, app.id);
      try {
        if (!fs::is_directory(origem)) throw std::runtime_error("pasta ausente: " + origem.string());
        pacote.tamanho_bytes = empacotar(origem, destino, nova ? trocas_da_versao_nova(app, origem)
                                                               : std::map<std::string, std::string>{});
        pacote.tamanho_download = fs::file_size(destino);
        if (app.partes > 0) pacote.partes = dividir(destino, app.id, pasta, app.partes);
      } catch (const std::exception& e) {
        // The app is still listed; its package answers as not published.
        pacote = Pacote{};
        std::error_code ignorado;
        fs::remove(destino, ignorado);
        for (int n = 1; n <= app.partes; ++n) fs::remove(arquivo_do_pacote(pasta, app.id, n), ignorado);
        anunciar(std::string("pacote de ") + app.id + (nova ? std::string(" ") + VERSAO_NOVA_DEMO : std::string()) +
                 " nao montado (" + e.what() + ")");
      }
    }
  }
}

// Packing runs on a thread of its own, so the server answers (sign-in
// included) while it works; whatever needs the demo entries waits for it.
std::shared_future<void>& pacotes_prontos() {
  static std::shared_future<void> pronto;
  return pronto;
}

void esperar_pacotes() {
  if (pacotes_prontos().valid()) pacotes_prontos().wait();
}

// POST "/auth/biblioteca" {"token"} -> {"apps": [...]}; 401 for a session
// this server does not know.
void biblioteca(Estado& estado, const httplib::Request& pedido, httplib::Response& resposta) {
  auto corpo = corpo_objeto(pedido);
  auto token = corpo ? texto(*corpo, "token") : std::nullopt;
  auto email = token ? estado.email_do_token(*token) : std::nullopt;
  if (!email) return recusar(resposta, 401, "sessao_invalida");
  responder(resposta, Json{{"apps", apps_da_conta(estado, *email)}});
}

}  // namespace

std::string caminho_do_pacote(const std::string& app_id, const std::string& versao) {
  std::string caminho = std::string(PREFIXO_PACOTES) + app_id + ".zip";
  if (!versao.empty()) caminho += "?versao=" + versao;
  return caminho;
}

std::string versao_nova_demo() { return VERSAO_NOVA_DEMO; }

fs::path arquivo_do_pacote(const fs::path& pasta_de_pacotes, const std::string& app_id, int parte) {
  std::string nome = app_id + ".zip";
  if (parte > 0) nome += ".parte" + std::to_string(parte);
  return pasta_de_pacotes / nome;
}

fs::path pasta_de_pacotes(const Estado& estado) { return estado.dados / "pacotes"; }

Json biblioteca_demo(const Estado& estado) {
  esperar_pacotes();
  Json apps = Json::array();
  for (std::size_t i = 0; i < std::size(APPS); ++i) apps.push_back(entrada_demo(estado, i));
  apps.push_back(Json{{"id", "agenda"},
                      {"nome", "Agenda"},
                      {"descricao", "Agenda compartilhada."},
                      {"icone", endereco_do_icone(estado, "agenda")},
                      {"versao", "0.1.0"},
                      {"origem", Json{{"tipo", "indisponivel"}, {"motivo", MOTIVO_AGENDA}}}});
  return apps;
}

Json apps_da_conta(const Estado& estado, const std::string& email) {
  Json todas = config::_ler_json(estado.dados / "biblioteca.json", Json::object());
  if (todas.is_object()) {
    auto it = todas.find(email);
    if (it != todas.end() && it->is_array()) return *it;
  }
  return biblioteca_demo(estado);
}

void registrar_biblioteca(httplib::Server& servidor, Estado& estado) {
  std::packaged_task<void()> tarefa([&estado] {
    try {
      preparar_pacotes_demo(estado);
    } catch (const std::exception& e) {
      anunciar(std::string("pacotes de demonstracao nao montados (") + e.what() + ")");
    }
  });
  pacotes_prontos() = tarefa.get_future().share();
  std::thread(std::move(tarefa)).detach();
  servidor.Post("/auth/biblioteca",
                [&estado](const httplib::Request& q, httplib::Response& r) { biblioteca(estado, q, r); });
}

}  // namespace zavudiv::dev_server
