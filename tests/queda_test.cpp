// Installs cut short by SIGKILL at any moment: the real program installs a
// large package that the development server serves in parts, and is killed
// in the middle of the download, the join, the extraction, the swap and the
// registry write, again and again. After every kill and every restart the
// registry must be whole, the other apps untouched, no app listed as
// installed unless its folder is complete, and the leftovers of the killed
// run cleaned or kept for reuse, never piling up.
//
// The moments are drawn from a seeded generator; the seed is printed, and
// ZAVUDIV_QUEDA_SEMENTE replays a run.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "auth_client.h"
#include "config.h"
#include "instalador.h"
#include "instalador_servidor_falso.h"
#include "json.h"
#include "support/ambiente.h"
#include "support/lancador_ambiente.h"
#include "support/processo.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::gravar_texto;
using teste::ler_texto;

constexpr const char* EMAIL = "queda@zavudiv.local";
constexpr const char* SENHA = "senha-da-queda";
constexpr const char* APP = "grande";
constexpr const char* OUTROS[] = {"outro-a", "outro-b"};

// What an app folder holds: relative path -> bytes.
using Conteudo = std::map<std::string, std::string>;

std::string aleatorios(std::size_t n, std::mt19937_64& gerador) {
  std::string s(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = gerador();
    std::memcpy(&s[i], &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(gerador() & 0xff);
  return s;
}

// A zip of `conteudo`: the large files stored as they are (random bytes do
// not shrink), the small text ones deflated; "bin/" entries executable.
void empacotar(const fs::path& destino, const Conteudo& conteudo) {
  const fs::path provisorio = destino.string() + ".montando";
  int erro = 0;
  zip_t* z = zip_open(provisorio.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
  ASSERT_NE(z, nullptr);
  for (const auto& [nome, bytes] : conteudo) {
    zip_source_t* fonte = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_NE(fonte, nullptr);
    const zip_int64_t i = zip_file_add(z, nome.c_str(), fonte, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << zip_strerror(z);
    const auto indice = static_cast<zip_uint64_t>(i);
    zip_set_file_compression(z, indice, bytes.size() > 65536 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    const unsigned modo = nome.rfind("bin/", 0) == 0 ? (S_IFREG | 0755) : (S_IFREG | 0644);
    zip_file_set_external_attributes(z, indice, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(modo) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
  // The server may be reading the previous package: it keeps its own copy.
  fs::rename(provisorio, destino);
}

// Every entry under `pasta`; anything but a regular file or a folder shows
// as a marker that never equals real content.
Conteudo ler_pasta(const fs::path& pasta) {
  Conteudo c;
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(pasta, e); !e && it != fs::recursive_directory_iterator();
       it.increment(e)) {
    const std::string nome = it->path().lexically_relative(pasta).generic_string();
    const auto tipo = it->symlink_status().type();
    if (tipo == fs::file_type::regular) {
      c[nome] = ler_texto(it->path());
    } else if (tipo != fs::file_type::directory) {
      c[nome] = "\x01(entrada que nao e arquivo)";
    }
  }
  return c;
}

// "" when equal, else the first difference in words (never the bytes).
std::string diferenca(const Conteudo& visto, const Conteudo& esperado) {
  for (const auto& [nome, bytes] : esperado) {
    auto it = visto.find(nome);
    if (it == visto.end()) return "falta " + nome;
    if (it->second != bytes) {
      return nome + " difere (" + std::to_string(it->second.size()) + " bytes, esperados " +
             std::to_string(bytes.size()) + ")";
    }
  }
  for (const auto& [nome, bytes] : visto) {
    if (!esperado.count(nome)) return "sobra " + nome;
  }
  return "";
}

std::uintmax_t bytes_em(const fs::path& pasta) {
  std::uintmax_t soma = 0;
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(pasta, e); !e && it != fs::recursive_directory_iterator();
       it.increment(e)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      const auto n = it->file_size(e2);
      if (!e2) soma += n;
    }
  }
  return soma;
}

std::uintmax_t tamanho(const fs::path& arquivo) {
  std::error_code e;
  const auto n = fs::file_size(arquivo, e);
  return e ? 0 : n;
}

bool existe(const fs::path& caminho) {
  std::error_code e;
  return fs::exists(fs::symlink_status(caminho, e));
}

bool comeca(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool termina(const std::string& s, const std::string& f) {
  return s.size() >= f.size() && s.compare(s.size() - f.size(), f.size(), f) == 0;
}

std::vector<std::string> nomes_em(const fs::path& pasta) {
  std::vector<std::string> nomes;
  std::error_code e;
  for (fs::directory_iterator it(pasta, e), fim; !e && it != fim; it.increment(e)) {
    nomes.push_back(it->path().filename().string());
  }
  std::sort(nomes.begin(), nomes.end());
  return nomes;
}

// What an install left in the temporary folder: its entries but the mark a
// running program keeps there so that another one's start-up clean-up
// passes the folder by, which is no install's leftover.
std::vector<std::string> sobras_em(const fs::path& pasta) {
  std::vector<std::string> nomes = nomes_em(pasta);
  nomes.erase(std::remove(nomes.begin(), nomes.end(), "zavudiv.em-uso"), nomes.end());
  return nomes;
}

// The registry file as it is on disk: a JSON object, or a failure.
Json registro_no_disco(const fs::path& arquivo) {
  const Json r = Json::parse(ler_texto(arquivo), nullptr, false);
  EXPECT_TRUE(!r.is_discarded() && r.is_object()) << "instalados.json nao e um objeto JSON: " << ler_texto(arquivo);
  return r.is_object() ? r : Json::object();
}

// ------------------------------------------------------------------ stages

enum class Etapa { baixando, juntando, extraindo, trocando, registrando };
constexpr Etapa ETAPAS[] = {Etapa::baixando, Etapa::juntando, Etapa::extraindo, Etapa::trocando,
                            Etapa::registrando};

const char* nome_da(Etapa e) {
  switch (e) {
    case Etapa::baixando: return "download";
    case Etapa::juntando: return "juncao";
    case Etapa::extraindo: return "extracao";
    case Etapa::trocando: return "troca";
    case Etapa::registrando: return "registro";
  }
  return "?";
}

// Where in a stage the kill falls: a fraction of the stage's bytes, or which
// of the stage's file events sets it off.
struct Momento {
  Etapa etapa;
  double fracao;
  int variante;
};

// File events of the data, temporary and apps folders, as inotify reports
// them; the program's writes are seen the moment they happen.
class Vigia {
 public:
  struct Evento {
    int pasta;  // index in the folders given
    std::string nome;
    std::uint32_t mascara;
  };

  explicit Vigia(const std::vector<fs::path>& pastas) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    for (std::size_t i = 0; i < pastas.size(); ++i) {
      const int wd = ::inotify_add_watch(fd_, pastas[i].c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM);
      EXPECT_GE(wd, 0) << pastas[i];
      pastas_[wd] = static_cast<int>(i);
    }
  }
  ~Vigia() {
    if (fd_ >= 0) ::close(fd_);
  }
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;

  // The events that come within `ms` milliseconds (all that are queued).
  std::vector<Evento> esperar(int ms) {
    std::vector<Evento> eventos;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return eventos;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + i);
        auto it = pastas_.find(ev->wd);
        if (it != pastas_.end() && ev->len > 0) eventos.push_back({it->second, std::string(ev->name), ev->mask});
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return eventos;
  }

 private:
  int fd_ = -1;
  std::map<int, int> pastas_;
};

// ------------------------------------------------------------------ the program

struct Programa {
  std::unique_ptr<teste::Processo> processo;
  int porta = 0;
  std::string token;

  std::unique_ptr<httplib::Client> cliente(int segundos = 30) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", porta);
    c->set_default_headers({{"X-Zavudiv-Token", token}});
    c->set_connection_timeout(5, 0);
    c->set_read_timeout(segundos, 0);
    return c;
  }
  Json get(const std::string& caminho) const {
    auto r = cliente()->Get(caminho);
    if (!r) return Json();
    return Json::parse(r->body, nullptr, false);
  }
  void matar() {
    processo->sinal(SIGKILL);
    const auto fim = processo->esperar(30);
    ASSERT_TRUE(fim.has_value()) << "o programa nao terminou depois do SIGKILL";
  }
};

class Queda : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    const char* dada = std::getenv("ZAVUDIV_QUEDA_SEMENTE");
    semente = dada != nullptr && *dada != '\0' ? std::strtoull(dada, nullptr, 10) : std::random_device{}();
    std::cout << "semente das quedas: " << semente << " (ZAVUDIV_QUEDA_SEMENTE=" << semente << " repete)\n";
    RecordProperty("semente", std::to_string(semente));
    gerador.seed(semente);

    programa = teste::pasta_dos_binarios() / "zavudiv";
    ASSERT_TRUE(fs::exists(programa)) << programa;
    servidor_dados = raiz_teste / "servidor";
    fs::create_directories(servidor_dados / "pacotes");
    fs::create_directories(raiz_teste / "saidas");
    servidor = std::make_unique<teste::ServidorDeDesenvolvimento>(
        servidor_dados, std::vector<std::string>{},
        std::map<std::string, std::string>{{"ZAVUDIV_DEMO_EMAIL", EMAIL}, {"ZAVUDIV_DEMO_SENHA", SENHA}});
    apontar_conta(servidor->url());
    auth_client::entrar(EMAIL, SENHA);
    sem_painel = "http://127.0.0.1:" + std::to_string(teste::porta_fechada());

    // Two versions of the large app that differ in every file and in their
    // file lists, so that a folder mixing them, or keeping a file of the
    // old one, shows.
    std::mt19937_64 bytes(semente ^ 0x5eedULL);
    versoes["1.0"] = Conteudo{{"bin/grande", "#!/bin/sh\necho grande 1.0\n"},
                              {"LEIA-ME.txt", std::string(20000, 'a') + "versao 1.0\n"}};
    versoes["2.0"] = Conteudo{{"bin/grande", "#!/bin/sh\necho grande 2.0\n"},
                              {"LEIA-ME.txt", std::string(20000, 'b') + "versao 2.0\n"}};
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) {
      versoes["1.0"][std::string("dados/") + n + ".bin"] = aleatorios(5 * 1048576 + 123457, bytes);
    }
    for (const char* n : {"a", "b", "c", "d", "e", "g"}) {
      versoes["2.0"][std::string("dados/") + n + ".bin"] = aleatorios(5 * 1048576 + 98765, bytes);
    }
    for (const char* id : OUTROS) {
      outros[id] = Conteudo{{"bin/" + std::string(id), "#!/bin/sh\necho " + std::string(id) + "\n"},
                            {"dados.bin", teste::bytes_de_teste(300000, static_cast<unsigned>(std::strlen(id)))}};
    }
  }
  void TearDown() override {
    servidor.reset();
    AmbienteTemporario::TearDown();
  }

  fs::path temp() const { return dados() / "temp"; }
  fs::path apps() const { return dados() / "apps"; }
  fs::path pacote() const { return temp() / (std::string(APP) + ".zip"); }
  fs::path juntando() const { return temp() / (std::string(APP) + ".zip.juntando"); }
  fs::path trabalho() const { return temp() / (std::string(APP) + "-novo"); }
  fs::path anterior() const { return temp() / (std::string(APP) + "-antigo"); }
  fs::path nota() const { return temp() / (std::string(APP) + ".troca"); }

  std::uintmax_t bytes_das_partes() const {
    std::uintmax_t soma = 0;
    for (int n = 1; n <= 3; ++n) soma += tamanho(temp() / (std::string(APP) + ".zip.p0" + std::to_string(n)));
    return soma;
  }

  // Publishes `versao` of the large app (and the other apps) on the server.
  void publicar(const std::string& versao) {
    atual = versao;
    const fs::path zip = servidor_dados / "pacotes" / (std::string(APP) + ".zip");
    empacotar(zip, versoes[versao]);
    tamanho_pacote = fs::file_size(zip);
    tamanho_instalado = 0;
    for (const auto& [nome, bytes] : versoes[versao]) tamanho_instalado += bytes.size();
    const std::uintmax_t a = tamanho_pacote / 3, b = tamanho_pacote / 3, c = tamanho_pacote - a - b;
    Json apps = Json::array();
    apps.push_back(Json{{"id", APP},
                        {"nome", "Grande"},
                        {"versao", versao},
                        {"executavel", "bin/grande"},
                        {"tamanho_download", tamanho_pacote},
                        {"tamanho_bytes", tamanho_instalado},
                        {"partes", Json::array({{{"tamanho", a}}, {{"tamanho", b}}, {{"tamanho", c}}})},
                        {"origem", {{"tipo", "url"}, {"url", servidor->url() + "/pacotes/grande.zip"}}}});
    for (const char* id : OUTROS) {
      apps.push_back(Json{{"id", id},
                          {"nome", id},
                          {"versao", "3.1"},
                          {"executavel", "bin/" + std::string(id)},
                          {"origem", {{"tipo", "url"}, {"url", servidor->url() + "/pacotes/" + id + ".zip"}}}});
    }
    const fs::path lista = servidor_dados / "biblioteca.json";
    gravar_texto(lista.string() + ".novo", Json{{EMAIL, apps}}.dump());
    fs::rename(lista.string() + ".novo", lista);
  }

  std::unique_ptr<teste::Processo> comecar_processo() {
    return std::make_unique<teste::Processo>(
        programa, std::vector<std::string>{"--browser", "--port", "0"},
        std::map<std::string, std::string>{{"ZAVUDIV_AUTH_URL", servidor->url()},
                                           {"ZAVUDIV_LOJA_URL", sem_painel + "/loja.json"},
                                           {"ZAVUDIV_NOVIDADES_URL", sem_painel + "/novidades.json"}},
        raiz_teste / "saidas");
  }

  // Starts the program and kills it at the first step of its start-up
  // repairs: a leftover deleted, a folder put back, the registry rewritten
  // from a swap note. True when the kill fell there, before the program was
  // ready; false when it had nothing to repair.
  bool matar_na_partida() {
    Vigia vigia({dados(), temp(), apps()});
    auto processo = comecar_processo();
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool disparou = false, pronto = false;
    for (int volta = 0; !disparou && !pronto && std::chrono::steady_clock::now() < prazo; ++volta) {
      for (const auto& ev : vigia.esperar(1)) {
        if (ev.pasta == 1 && (ev.mascara & (IN_DELETE | IN_MOVED_FROM))) disparou = true;
        if (ev.pasta == 2 && (ev.mascara & IN_MOVED_TO)) disparou = true;
        if (ev.pasta == 0 && comeca(ev.nome, "instalados.json.") && termina(ev.nome, ".tmp") &&
            (ev.mascara & IN_CREATE)) {
          disparou = true;
        }
      }
      if (!disparou && volta % 20 == 0) pronto = processo->saida().find("Ctrl+C para encerrar.") != std::string::npos;
    }
    processo->sinal(SIGKILL);
    EXPECT_TRUE(processo->esperar(30).has_value()) << "o programa nao terminou depois do SIGKILL";
    return disparou && processo->saida().find("Ctrl+C para encerrar.") == std::string::npos;
  }

  Programa iniciar_programa() {
    Programa p;
    p.processo = comecar_processo();
    const bool subiu = p.processo->esperar_saida("Ctrl+C para encerrar.", 90);
    EXPECT_TRUE(subiu) << p.processo->saida() << p.processo->erros();
    if (!subiu) return p;
    std::smatch m;
    const std::string saida = p.processo->saida();
    if (!std::regex_search(saida, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) {
      ADD_FAILURE() << "endereco nao anunciado: " << saida;
      return p;
    }
    p.porta = std::stoi(m[1]);
    httplib::Client c("127.0.0.1", p.porta);
    c.set_read_timeout(30, 0);
    auto pagina = c.Get("/");
    std::smatch t;
    if (!pagina || !std::regex_search(pagina->body, t, std::regex(R"re(name="zavudiv-token" content="([^"]+)")re"))) {
      ADD_FAILURE() << "pagina sem token";
      return p;
    }
    p.token = t[1];
    return p;
  }

  // Asks for the install of `id` and waits for its end; its final record.
  Json instalar_ate_o_fim(const Programa& p, const std::string& id) {
    auto c = p.cliente();
    auto r = c->Post("/api/instalar", Json{{"app_id", id}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "sem resposta");
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < prazo) {
      const Json prog = p.get("/api/progresso")["progresso"];
      if (prog.is_object() && prog["app_id"] == id &&
          (prog["concluido"] == true || prog["cancelado"] == true || !prog["erro"].is_null())) {
        return prog;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "a instalacao de " << id << " nao terminou em 180 s";
    return Json();
  }

  // Right after a kill, before anything runs again: the registry on disk is
  // whole and still names every other app as it did.
  void conferir_depois_da_queda(const std::string& quando) {
    SCOPED_TRACE(quando);
    const Json registro = registro_no_disco(dados() / "instalados.json");
    for (const char* id : OUTROS) {
      ASSERT_TRUE(registro.contains(id)) << "o registro perdeu " << id << ": " << registro.dump();
      EXPECT_EQ(registro[id], registros_dos_outros[id]);
      EXPECT_EQ(diferenca(ler_pasta(apps() / id), outros[id]), "") << id;
    }
  }

  // After a restart: the start-up has settled what the kill left. The
  // registry and the app's folder tell the same story, and the leftovers are
  // gone except the downloaded bytes that the next install resumes.
  void conferir_ao_reiniciar(const Programa& p, const std::string& quando) {
    SCOPED_TRACE(quando);
    conferir_depois_da_queda(quando);
    const Json registro = registro_no_disco(dados() / "instalados.json");

    const bool tem_registro = registro.contains(APP);
    const bool tem_pasta = existe(apps() / APP);
    EXPECT_EQ(tem_registro, tem_pasta) << "registro e pasta do app discordam: " << registro.dump();
    std::string estado_esperado = "disponivel";
    if (tem_registro && tem_pasta) {
      const Json& entrada = registro[APP];
      ASSERT_TRUE(entrada.is_object() && entrada["versao"].is_string()) << entrada.dump();
      const std::string versao = entrada["versao"];
      ASSERT_TRUE(versoes.count(versao)) << versao;
      EXPECT_EQ(entrada["caminho"], (apps() / APP / "bin" / "grande").string());
      // Listed as installed: the folder is that version, whole and alone.
      EXPECT_EQ(diferenca(ler_pasta(apps() / APP), versoes[versao]), "") << "versao " << versao;
      estado_esperado = versao == atual ? "instalado" : "atualizacao";
    }
    const Json biblioteca = p.get("/api/biblioteca");
    ASSERT_TRUE(biblioteca.is_object() && biblioteca["apps"].is_array()) << biblioteca.dump();
    for (const auto& app : biblioteca["apps"]) {
      if (app["id"] == APP) {
        EXPECT_EQ(app["estado"], estado_esperado);
      } else {
        EXPECT_EQ(app["estado"], "instalado") << app.dump();
      }
    }

    // Leftovers: in the temporary folder only the package, its parts and
    // its origin note may stay (the next install resumes them); never the
    // work or previous folder, a join cut short or a swap note.
    const std::set<std::string> permitidos = {"grande.zip", "grande.zip.origem", "grande.zip.p01", "grande.zip.p02",
                                              "grande.zip.p03"};
    for (const auto& nome : sobras_em(temp())) {
      EXPECT_TRUE(permitidos.count(nome)) << "sobra na pasta temporaria: " << nome;
    }
    // At most the package twice (a kill between the join's rename and the
    // deletion of the parts) and its small origin record.
    EXPECT_LE(bytes_em(temp()), 2 * std::max(tamanho_pacote, tamanho_pacote_maior) + 4096);
    for (const auto& nome : nomes_em(dados())) {
      EXPECT_FALSE(termina(nome, ".tmp")) << "gravacao interrompida deixada: " << nome;
    }
    for (const auto& nome : nomes_em(apps())) {
      EXPECT_TRUE(nome == APP || nome == OUTROS[0] || nome == OUTROS[1]) << "sobra na pasta de apps: " << nome;
    }
    // The downloaded bytes the kill left are kept for the next install.
    if (deixado) {
      EXPECT_EQ(bytes_das_partes(), deixado->first) << "partes perdidas ao reiniciar";
      EXPECT_EQ(tamanho(pacote()), deixado->second) << "pacote perdido ao reiniciar";
    }
  }

  // One install with a kill at `m`. Returns whether the kill fell inside
  // the stage it aimed at, judged from what it left on disk.
  bool instalar_e_matar(Programa& p, const Momento& m, int vez) {
    const std::uintmax_t antes = bytes_das_partes();
    const std::uintmax_t alvo_baixando =
        antes + static_cast<std::uintmax_t>(m.fracao * static_cast<double>(tamanho_pacote - std::min(antes, tamanho_pacote)));
    // A package that a kill after its join left whole is taken as it is.
    const bool pacote_inteiro = tamanho(pacote()) == tamanho_pacote;
    bool parte_criada = false;
    Vigia vigia({dados(), temp(), apps()});

    // The progress is followed on another thread, so that the file events
    // are never kept waiting by a request.
    std::atomic<bool> parar{false};
    std::atomic<bool> terminou{false};
    std::mutex trava;
    std::string ultimo;
    std::thread acompanhante([&] {
      auto c = p.cliente(5);
      auto r = c->Post("/api/instalar", Json{{"app_id", APP}}.dump(), "application/json");
      if (r && r->status != 200) {
        std::lock_guard<std::mutex> g(trava);
        ultimo = r->body;
        terminou = true;
        return;
      }
      while (!parar) {
        auto q = c->Get("/api/progresso");
        if (q) {
          const Json prog = Json::parse(q->body, nullptr, false);
          std::lock_guard<std::mutex> g(trava);
          ultimo = q->body;
          if (prog.is_object() && prog["progresso"].is_object()) {
            const Json& pr = prog["progresso"];
            if (pr["concluido"] == true || !pr["erro"].is_null() || pr["cancelado"] == true) terminou = true;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });

    bool viu_juntando = false, juntou = false, nota_tmp = false, nota_posta = false, pasta_movida = false,
         registro_tmp = false, registro_posto = false;
    const std::string prefixo_nota = std::string(APP) + ".troca.";
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool disparou = false;
    while (!disparou) {
      for (const auto& ev : vigia.esperar(1)) {
        const bool criado = ev.mascara & IN_CREATE;
        const bool chegou = ev.mascara & IN_MOVED_TO;
        if (ev.pasta == 1) {
          if (ev.nome == "grande.zip.juntando" && criado) viu_juntando = true;
          if (ev.nome == "grande.zip" && chegou) juntou = true;
          if (comeca(ev.nome, prefixo_nota) && termina(ev.nome, ".tmp") && criado) nota_tmp = true;
          if (ev.nome == "grande.troca" && chegou) nota_posta = true;
          if (comeca(ev.nome, "grande.zip.p") && criado) parte_criada = true;
        } else if (ev.pasta == 2) {
          if (ev.nome == APP) pasta_movida = true;
        } else if (ev.pasta == 0) {
          if (comeca(ev.nome, "instalados.json.") && termina(ev.nome, ".tmp") && criado) registro_tmp = true;
          if (ev.nome == "instalados.json" && chegou) registro_posto = true;
        }
      }
      switch (m.etapa) {
        case Etapa::baixando:
          disparou = bytes_das_partes() >= alvo_baixando || viu_juntando || juntou || bytes_em(trabalho()) > 0;
          break;
        case Etapa::juntando:
          disparou = (viu_juntando && (tamanho(juntando()) >= m.fracao * static_cast<double>(tamanho_pacote) ||
                                       !existe(juntando()))) ||
                     juntou || bytes_em(trabalho()) > 0;
          break;
        case Etapa::extraindo:
          disparou = bytes_em(trabalho()) >= std::max<double>(1.0, m.fracao * static_cast<double>(tamanho_instalado)) ||
                     nota_tmp || nota_posta;
          break;
        case Etapa::trocando:
          disparou = m.variante == 0 ? nota_tmp : m.variante == 1 ? nota_posta : pasta_movida;
          disparou = disparou || registro_tmp;
          break;
        case Etapa::registrando:
          disparou = m.variante == 0 ? registro_tmp : registro_posto;
          break;
      }
      if (!disparou && (terminou || std::chrono::steady_clock::now() > prazo)) break;
    }
    p.matar();
    parar = true;
    acompanhante.join();
    {
      std::lock_guard<std::mutex> g(trava);
      if (!disparou) {
        // An install that failed is a fault; one that finished before the
        // moment came only missed its aim.
        const Json prog = Json::parse(ultimo, nullptr, false);
        const bool falhou = !prog.is_object() || !prog.contains("progresso") || !prog["progresso"].is_object() ||
                            !prog["progresso"]["erro"].is_null();
        EXPECT_FALSE(falhou) << "queda " << vez << ": a instalacao falhou: " << ultimo;
      }
    }

    EXPECT_FALSE(pacote_inteiro && parte_criada) << "queda " << vez << ": o pacote inteiro no disco foi baixado de novo";
    deixado = std::make_pair(bytes_das_partes(), tamanho(pacote()));

    // What the kill interrupted, read from the disk it left.
    bool nota_pela_metade = false, registro_pela_metade = false;
    for (const auto& nome : sobras_em(temp())) {
      if (comeca(nome, prefixo_nota) && termina(nome, ".tmp")) nota_pela_metade = true;
    }
    for (const auto& nome : nomes_em(dados())) {
      if (comeca(nome, "instalados.json.") && termina(nome, ".tmp")) registro_pela_metade = true;
    }
    const bool ha_nota = existe(nota()) || nota_pela_metade;
    switch (m.etapa) {
      case Etapa::baixando:
        return bytes_das_partes() < tamanho_pacote && !existe(juntando()) && bytes_em(trabalho()) == 0;
      case Etapa::juntando:
        return existe(juntando());
      case Etapa::extraindo:
        return bytes_em(trabalho()) > 0 && existe(pacote()) && !ha_nota;
      case Etapa::trocando:
        return ha_nota;
      case Etapa::registrando:
        return registro_pela_metade || (registro_posto && (existe(nota()) || existe(anterior()) || existe(trabalho())));
    }
    return false;
  }

  void instalar_e_conferir(const std::string& quando) {
    SCOPED_TRACE(quando);
    Programa p = iniciar_programa();
    ASSERT_NE(p.porta, 0);
    conferir_ao_reiniciar(p, quando + ", ao reiniciar");
    const Json fim = instalar_ate_o_fim(p, APP);
    ASSERT_EQ(fim["concluido"], true) << fim.dump();
    EXPECT_EQ(diferenca(ler_pasta(apps() / APP), versoes[atual]), "");
    const auto modo = fs::status(apps() / APP / "bin" / "grande").permissions();
    EXPECT_NE(modo & fs::perms::owner_exec, fs::perms::none);
    const Json registro = registro_no_disco(dados() / "instalados.json");
    EXPECT_EQ(registro[APP]["versao"], atual);
    // A finished install leaves nothing behind.
    EXPECT_EQ(sobras_em(temp()), std::vector<std::string>{});
    conferir_depois_da_queda(quando + ", depois de instalar");
    p.matar();
    deixado.reset();
  }

  std::uint64_t semente = 0;
  std::mt19937_64 gerador;
  fs::path programa;
  fs::path servidor_dados;
  std::unique_ptr<teste::ServidorDeDesenvolvimento> servidor;
  std::string sem_painel;
  std::map<std::string, Conteudo> versoes;
  std::map<std::string, Conteudo> outros;
  std::map<std::string, Json> registros_dos_outros;
  std::string atual;
  std::uintmax_t tamanho_pacote = 0;
  std::uintmax_t tamanho_pacote_maior = 0;
  std::uintmax_t tamanho_instalado = 0;
  // Part bytes and package size that the last kill left on disk.
  std::optional<std::pair<std::uintmax_t, std::uintmax_t>> deixado;
};

TEST_F(Queda, InstalacaoMortaEmQualquerEtapaTerminaInteiraSemPerderOutrosApps) {
  // The other apps, installed first by the program itself.
  for (const char* id : OUTROS) {
    const fs::path z = servidor_dados / "pacotes" / (std::string(id) + ".zip");
    empacotar(z, outros[id]);
  }
  publicar("2.0");
  tamanho_pacote_maior = tamanho_pacote;
  publicar("1.0");
  tamanho_pacote_maior = std::max(tamanho_pacote_maior, tamanho_pacote);
  {
    Programa p = iniciar_programa();
    ASSERT_NE(p.porta, 0);
    for (const char* id : OUTROS) {
      const Json fim = instalar_ate_o_fim(p, id);
      ASSERT_EQ(fim["concluido"], true) << fim.dump();
    }
    const Json registro = registro_no_disco(dados() / "instalados.json");
    for (const char* id : OUTROS) {
      ASSERT_TRUE(registro.contains(id));
      registros_dos_outros[id] = registro[id];
    }
    p.matar();
  }

  // Five blocks of five kills, one per stage in an order of the seed's
  // choosing; after each block one install runs to its end and the version
  // changes, so that the swaps hit both a first install and updates over an
  // installed folder. A stage that the previous kill made unnecessary never
  // comes right after it: all parts on disk skip the download, a whole
  // package skips the download and the join.
  auto sem_alvo = [](Etapa antes, Etapa depois) {
    return (depois == Etapa::baixando && (antes == Etapa::juntando || antes == Etapa::extraindo)) ||
           (depois == Etapa::juntando && antes == Etapa::extraindo);
  };
  std::vector<Momento> momentos;
  std::uniform_real_distribution<double> fracao(0.03, 0.97);
  for (int bloco = 0; bloco < 5; ++bloco) {
    std::vector<Etapa> ordem(std::begin(ETAPAS), std::end(ETAPAS));
    bool serve = false;
    while (!serve) {
      std::shuffle(ordem.begin(), ordem.end(), gerador);
      serve = true;
      for (std::size_t i = 1; i < ordem.size(); ++i) serve = serve && !sem_alvo(ordem[i - 1], ordem[i]);
    }
    for (Etapa e : ordem) momentos.push_back({e, fracao(gerador), bloco % 3});
  }

  std::map<Etapa, int> acertos;
  std::string relato;
  // About half the restarts are themselves killed in the middle of the
  // start-up's repairs of what the kill before left.
  std::bernoulli_distribution na_partida(0.5);
  int quedas_na_partida = 0;
  for (std::size_t i = 0; i < momentos.size(); ++i) {
    const Momento& m = momentos[i];
    const std::string quando = "queda " + std::to_string(i + 1) + " (" + nome_da(m.etapa) + ")";
    SCOPED_TRACE(quando);
    if (i > 0 && na_partida(gerador)) {
      if (matar_na_partida()) ++quedas_na_partida;
      conferir_depois_da_queda(quando + ", morto ao reiniciar");
      if (HasFatalFailure()) return;
    }
    Programa p = iniciar_programa();
    ASSERT_NE(p.porta, 0);
    conferir_ao_reiniciar(p, quando + ", ao reiniciar");
    if (HasFatalFailure()) return;
    const bool acertou = instalar_e_matar(p, m, static_cast<int>(i + 1));
    if (acertou) ++acertos[m.etapa];
    relato += std::string(" ") + nome_da(m.etapa) + (acertou ? "+" : "-");
    conferir_depois_da_queda(quando);
    if (HasFatalFailure()) return;

    if ((i + 1) % 5 == 0) {
      instalar_e_conferir("instalacao completa depois da " + quando);
      if (HasFatalFailure()) return;
      if (i + 1 < momentos.size()) publicar(atual == "1.0" ? "2.0" : "1.0");
    }
  }
  std::cout << "quedas (+ dentro da etapa visada):" << relato << "\n";
  std::cout << "quedas no meio dos reparos da partida: " << quedas_na_partida << "\n";
  EXPECT_GE(quedas_na_partida, 1) << "nenhuma partida foi morta no meio dos seus reparos";
  for (Etapa e : ETAPAS) {
    EXPECT_GE(acertos[e], 1) << "nenhuma queda caiu dentro da etapa " << nome_da(e) << ";" << relato;
  }
}

// ------------------------------------------------------------------ what a kill after the join leaves

// A second start of the program while the first one installs: refused
// before it repairs anything, so the install's work folder and download are
// left alone and the install ends with exactly the package's files. The
// download is slowed so that the second start falls inside it.
TEST_F(Queda, UmaSegundaPartidaDuranteAInstalacaoDeixaOTrabalhoDelaEmPaz) {
  servidor = std::make_unique<teste::ServidorDeDesenvolvimento>(
      servidor_dados, std::vector<std::string>{"--taxa-por-conexao", "3000"},
      std::map<std::string, std::string>{{"ZAVUDIV_DEMO_EMAIL", EMAIL}, {"ZAVUDIV_DEMO_SENHA", SENHA}});
  apontar_conta(servidor->url());
  auth_client::entrar(EMAIL, SENHA);
  publicar("1.0");
  Programa p = iniciar_programa();
  ASSERT_NE(p.porta, 0);
  auto c = p.cliente();
  auto r = c->Post("/api/instalar", Json{{"app_id", APP}}.dump(), "application/json");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "sem resposta");
  ASSERT_TRUE(teste::esperar_ate(
      [&] {
        const Json prog = p.get("/api/progresso")["progresso"];
        return prog.is_object() && prog.value("feito", 0.0) > 0;
      },
      60));

  auto segundo = comecar_processo();
  ASSERT_EQ(segundo->esperar(60), 0) << segundo->erros();
  EXPECT_EQ(segundo->erros(), "A Zavudiv ja esta aberta.\n");
  const Json durante = p.get("/api/progresso")["progresso"];
  std::cout << "a segunda partida terminou com a instalacao em " << durante.value("etapa", "?") << ", "
            << durante.value("feito", 0.0) << " bytes\n";

  Json fim;
  ASSERT_TRUE(teste::esperar_ate(
      [&] {
        fim = p.get("/api/progresso")["progresso"];
        return fim.is_object() && (fim["concluido"] == true || fim["cancelado"] == true || !fim["erro"].is_null());
      },
      180));
  EXPECT_EQ(fim["concluido"], true) << fim.dump();
  EXPECT_EQ(diferenca(ler_pasta(apps() / APP), versoes["1.0"]), "");
  const std::string log = ler_texto(dados() / "zavudiv.log");
  std::size_t servidores = 0;
  for (auto pos = log.find("servidor local na porta "); pos != std::string::npos;
       pos = log.find("servidor local na porta ", pos + 1)) {
    ++servidores;
  }
  EXPECT_EQ(servidores, 1u) << log;
  p.matar();
}

// A kill during the extraction leaves the joined package whole beside its
// origin note, with its parts deleted (or some still being deleted). The
// next install takes that package as it is instead of fetching every part
// again; anything short of it, or of another version, is fetched anew.
class PacoteJuntadoAntes : public teste::AmbienteTemporario {
 protected:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    instalador::_limpar_cancelamento();
    partes = {teste::bytes_de_teste(700000, 1), teste::bytes_de_teste(900000, 2), teste::bytes_de_teste(5000, 3)};
    for (int i = 0; i < 3; ++i) servidor.publicar_parte("app", i + 1, partes[static_cast<std::size_t>(i)]);
    for (const auto& p : partes) lista.push_back({{"tamanho", p.size()}});
    inteiro = partes[0] + partes[1] + partes[2];
    alvo = raiz_teste / "app.zip";
  }
  std::vector<std::string> partes;
  Json lista = Json::array();
  std::string inteiro;
  fs::path alvo;
  teste::ServidorDePacotes servidor;
};

TEST_F(PacoteJuntadoAntes, EAproveitadoOuBaixadoDeNovo) {
  struct Caso {
    const char* nome;
    std::string no_disco;         // the package file an earlier run left
    const char* versao_anterior;  // the version its origin note names
    int partes_restantes;         // part files still beside it (from 1 up)
    std::size_t pedidos;          // requests the install then makes
  };
  const std::string diferente = teste::bytes_de_teste(inteiro.size(), 9);
  const std::vector<Caso> casos = {
      {"inteiro, partes ja apagadas", inteiro, "1.0", 0, 0},
      {"inteiro, morto ao apagar as partes", inteiro, "1.0", 2, 0},
      {"um byte a menos", inteiro.substr(0, inteiro.size() - 1), "1.0", 0, 3},
      {"inteiro de outra versao", diferente, "0.9", 0, 3},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    instalador::_apagar_pacote(alvo);
    const std::size_t antes = servidor.pedidos().size();
    instalador::_vincular_origem(alvo, servidor.url("app"), caso.versao_anterior);
    gravar_texto(alvo, caso.no_disco);
    for (int n = 1; n <= caso.partes_restantes; ++n) {
      gravar_texto(instalador::_arquivo_da_parte(alvo, n), partes[static_cast<std::size_t>(n - 1)]);
    }
    instalador::Progresso prog("app");
    instalador::_baixar_em_partes(servidor.url("app"), alvo, prog, lista, "1.0");
    EXPECT_TRUE(ler_texto(alvo) == inteiro);
    EXPECT_EQ(servidor.pedidos().size() - antes, caso.pedidos);
    EXPECT_EQ(prog.total.load(), static_cast<std::int64_t>(inteiro.size()));
    EXPECT_EQ(prog.feito.load(), static_cast<std::int64_t>(inteiro.size()));
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(fs::exists(instalador::_arquivo_da_parte(alvo, n))) << n;
  }
}

}  // namespace
}  // namespace zavudiv
