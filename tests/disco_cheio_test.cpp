// A full disk, on real small disks: tmpfs file systems of a few MiB mounted
// by the test (which needs root; CI runs as root) and filled so that each
// kind of write runs out of room in the middle: a package download, the join
// of its parts, the extraction, a state file, the move of the apps folder and
// a video save. Each must end with its own message, leave the earlier files
// byte for byte as they were, lose no app or record, and leave nothing behind
// that keeps using the space.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "baixador.h"
#include "catalogo.h"
#include "config.h"
#include "instalador.h"
#include "instalador_servidor_falso.h"
#include "instalador_zip_de_teste.h"
#include "lancador.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"
#include "support/ambiente.h"
#include "support/api_local.h"
#include "support/instalacao.h"
#include "support/processo.h"
#include "support/servidores.h"

namespace zavudiv {
namespace {

namespace fs = std::filesystem;
using teste::conteudo_de;
using teste::ler_texto;

constexpr std::uintmax_t KiB = 1024;
constexpr std::uintmax_t MiB = 1024 * KiB;

const std::string SEM_ESPACO = std::error_code(ENOSPC, std::generic_category()).message();
const std::string MSG_DISCO_CHEIO = "Falha ao gravar no disco: " + SEM_ESPACO + ".";
const std::string MSG_SEM_ESPACO_NO_DISCO = "O disco esta cheio. Libere espaco nele e tente de novo.";

// Every entry under `pasta`, links not followed: folders as "<pasta>", files
// with their bytes. Two equal pictures mean nothing was changed, added or
// lost.
std::map<std::string, std::string> retrato(const fs::path& pasta) {
  std::map<std::string, std::string> r;
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(pasta, e); !e && it != fs::recursive_directory_iterator();
       it.increment(e)) {
    const std::string nome = it->path().lexically_relative(pasta).string();
    std::error_code e2;
    r[nome] = it->is_directory(e2) ? "<pasta>" : ler_texto(it->path());
  }
  return r;
}

// The regular files under `pasta`, as relative paths.
std::set<std::string> arquivos_em(const fs::path& pasta) {
  std::set<std::string> r;
  std::error_code e;
  for (auto it = fs::recursive_directory_iterator(pasta, e); !e && it != fs::recursive_directory_iterator();
       it.increment(e)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) r.insert(it->path().lexically_relative(pasta).string());
  }
  return r;
}

std::string estado_de(const Json& biblioteca, const std::string& id) {
  for (const auto& app : biblioteca) {
    if (app["id"] == id) return app["estado"].get<std::string>();
  }
  return "(ausente)";
}

class DiscoCheio : public teste::AmbienteTemporario {
 public:
  void SetUp() override {
    AmbienteTemporario::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs disk needs root (the CI runs these tests as root)";
    instalador::_limpar_cancelamento();
    instalador::_definir_timeout_para_testes(0);
    sem_servidor_de_contas();
    catalogo_path = raiz_teste / "catalogo.json";
    usar_catalogo(catalogo_path);
  }
  void TearDown() override {
    teste::esperar_fim_da_instalacao();
    // Innermost first; a lazy unmount lets go even of a disk something
    // still holds open, so a failed test never leaves a mount behind.
    for (auto it = montados.rbegin(); it != montados.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    montados.clear();
    AmbienteTemporario::TearDown();
  }

  // Mounts a fresh tmpfs of `tamanho` ("8m") on `pasta`. Skips the test
  // where the machine does not allow it; callers check IsSkipped().
  void montar(const fs::path& pasta, const std::string& tamanho) {
    fs::create_directories(pasta);
    if (::mount("tmpfs", pasta.c_str(), "tmpfs", 0, ("size=" + tamanho + ",mode=0755").c_str()) != 0) {
      GTEST_SKIP() << "this machine does not let tests mount a tmpfs: " << std::strerror(errno);
    }
    montados.push_back(pasta);
  }

  static std::uintmax_t livre(const fs::path& pasta) { return plataforma::espaco_livre(pasta); }

  // Fills the disk that holds `pasta` with the file "enchimento" until only
  // `deixar` bytes are free (0: until the disk refuses any more).
  static fs::path encher(const fs::path& pasta, std::uintmax_t deixar) {
    const fs::path arquivo = pasta / "enchimento";
    const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd < 0) return arquivo;
    const std::string zeros(64 * KiB, '\0');
    for (;;) {
      const std::uintmax_t agora = livre(pasta);
      if (agora <= deixar) break;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(zeros.size(), agora - deixar));
      if (::write(fd, zeros.data(), n) <= 0) break;
    }
    ::close(fd);
    if (deixar > 0) {
      EXPECT_LE(livre(pasta), deixar);
    } else {
      EXPECT_EQ(livre(pasta), 0u);
    }
    return arquivo;
  }

  // ---- apps served by the package server ----------------------------------

  // The app's executable: it writes its version into a file of the test's
  // own disk, so that running it shows which version is installed.
  std::string script_de(const std::string& id, const std::string& versao) {
    return "#!/bin/sh\necho " + versao + " > '" + marca_de(id).string() + "'\n";
  }
  fs::path marca_de(const std::string& id) { return raiz_teste / ("aberto-" + id + ".txt"); }

  // A package of app `id` at `versao`, with `extras` inside.
  std::string pacote(const std::string& id, const std::string& versao,
                     std::vector<teste::EntradaDeZip> extras = {}) {
    extras.push_back({"bin/" + id, script_de(id, versao), S_IFREG | 0755});
    extras.push_back({"VERSAO", versao, S_IFREG | 0644});
    const fs::path z = raiz_teste / "pacotes" / (id + "-" + versao + ".zip");
    fs::create_directories(z.parent_path());
    teste::criar_zip(z, extras);
    return ler_texto(z);
  }

  // Publishes `bytes` as the package of `id` (in `partes` pieces when above
  // 1) and puts the app at `versao` in the catalog. The catalog gives no
  // sizes, so the space check before the download lets every case through
  // and the disk itself has the last word.
  void publicar(const std::string& id, const std::string& versao, const std::string& bytes, int partes = 1) {
    const std::string nome = id + "-" + versao;
    Json app{{"id", id},
             {"nome", id},
             {"versao", versao},
             {"executavel", "bin/" + id},
             {"origem", {{"tipo", "url"}, {"url", servidor.url(nome)}}}};
    if (partes > 1) {
      Json lista = Json::array();
      const std::size_t pedaco = bytes.size() / static_cast<std::size_t>(partes) + 1;
      for (int i = 0; i < partes; ++i) {
        const std::string parte = bytes.substr(static_cast<std::size_t>(i) * pedaco, pedaco);
        servidor.publicar_parte(nome, i + 1, parte);
        lista.push_back(Json{{"tamanho", parte.size()}});
      }
      app["partes"] = lista;
    } else {
      servidor.publicar(nome, bytes);
    }
    catalogar(app);
  }

  // Puts `app` in the catalog, in the place of an entry of the same id.
  void catalogar(const Json& app) {
    catalogo_atual[app["id"].get<std::string>()] = app;
    Json lista = Json::array();
    for (const auto& [chave, valor] : catalogo_atual.items()) {
      (void)chave;
      lista.push_back(valor);
    }
    teste::gravar_texto(catalogo_path, Json{{"apps", lista}}.dump());
    catalogo::esquecer_memoria();
  }

  // A folder on the test's own disk, for a package kept on this machine.
  fs::path pasta_local(const std::string& nome) { return raiz_teste / "locais" / nome; }

  instalador::ProgressoPtr instalar(const std::string& id) {
    instalador::iniciar(id);
    return teste::esperar_fim_da_instalacao();
  }

  void instalar_ou_falhar(const std::string& id, const std::string& versao) {
    publicar(id, versao, pacote(id, versao));
    const auto fim = instalar(id);
    ASSERT_TRUE(fim->concluido.load()) << id << ": " << fim->erro().value_or("");
  }

  void entrar() { auth_client::_gravar(Json{{"email", "x@exemplo.com"}, {"token", "token-de-teste"}}); }

  // The app opens through the launcher and runs the version it should.
  void abre_na_versao(const std::string& id, const std::string& versao) {
    std::error_code e;
    fs::remove(marca_de(id), e);
    // An earlier opening of the app, in this test or an earlier one of the
    // process, must have ended first, or this one would only find it.
    auto ainda_aberto = [&] {
      for (const auto& aberto : lancador::abertos()) {
        if (aberto == id) return true;
      }
      return false;
    };
    for (int i = 0; i < 1000 && ainda_aberto(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Json aberto = lancador::abrir(id);
    EXPECT_EQ(aberto.value("ja_aberto", true), false) << aberto.dump();
    EXPECT_TRUE(aberto.contains("pid")) << aberto.dump();
    std::string visto;
    for (int i = 0; i < 1000 && visto.empty(); ++i) {
      visto = ler_texto(marca_de(id));
      if (visto.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(visto, versao + "\n") << id;
  }

  // Files of interrupted atomic writes in the data folder.
  std::set<std::string> temporarios_nos_dados() {
    std::set<std::string> r;
    for (const auto& nome : arquivos_em(dados())) {
      if (nome.size() > 4 && nome.compare(nome.size() - 4, 4, ".tmp") == 0) r.insert(nome);
    }
    return r;
  }

  fs::path catalogo_path;
  Json catalogo_atual = Json::object();
  std::vector<fs::path> montados;
  teste::ServidorDePacotes servidor;
};

// ---- an install that runs out of room ------------------------------------

// Where the disk fills, and what version 2.0 of "editor" looks like.
struct CasoDeInstalacao {
  const char* nome;
  bool dados_no_disco_pequeno;  // the data folder (registry) fills, not the install root
  std::uintmax_t deixar;        // bytes left free on the disk that fills
  // Where the install stood when the disk refused: its stage, and whether
  // every byte of the package had arrived by then.
  const char* etapa;
  bool baixou_tudo;
  // Publishes "editor" 2.0.
  std::function<void(DiscoCheio&)> publicar_v2;
};

void PrintTo(const CasoDeInstalacao& c, std::ostream* os) { *os << c.nome; }

class InstalacaoSemEspaco : public DiscoCheio, public ::testing::WithParamInterface<CasoDeInstalacao> {
 protected:
  void SetUp() override {
    DiscoCheio::SetUp();
    if (IsSkipped()) return;
    raiz = raiz_teste / "raiz";
    montar(raiz, "24m");
    if (IsSkipped()) return;
    if (GetParam().dados_no_disco_pequeno) {
      // LOCALAPPDATA itself becomes the small disk: the registry, the
      // preferences and the session live there.
      montar(local, "1m");
      if (IsSkipped()) return;
    }
    teste::gravar_texto(config::preferencias_path(), Json{{"pasta_apps", raiz.string()}}.dump());
    ASSERT_EQ(config::apps_dir(), raiz / "apps");
    entrar();
  }
  fs::path disco_que_enche() const { return GetParam().dados_no_disco_pequeno ? local : raiz; }
  fs::path raiz;
};

TEST_P(InstalacaoSemEspaco, TerminaNaMensagemSemPerderNadaNemDeixarSobras) {
  if (IsSkipped()) return;
  const CasoDeInstalacao& caso = GetParam();
  // Two installed apps: the one being updated, and another whose record
  // must survive.
  instalar_ou_falhar("editor", "1.0");
  instalar_ou_falhar("agenda", "1.0");
  const auto apps_antes = retrato(config::apps_dir());
  const std::string registro_antes = ler_texto(config::registro_path());
  const std::string preferencias_antes = ler_texto(config::preferencias_path());
  ASSERT_FALSE(registro_antes.empty());
  ASSERT_EQ(conteudo_de(config::temp_dir()), std::set<std::string>{});

  caso.publicar_v2(*this);
  const fs::path enchimento = encher(disco_que_enche(), caso.deixar);
  const std::uintmax_t livre_antes = livre(disco_que_enche());

  const auto fim = instalar("editor");
  EXPECT_EQ(fim->erro(), MSG_DISCO_CHEIO);
  EXPECT_FALSE(fim->concluido.load());
  EXPECT_EQ(fim->etapa(), caso.etapa);
  if (std::string(caso.etapa) == instalador::ETAPA_BAIXANDO) {
    EXPECT_GT(fim->total.load(), 0);
    EXPECT_EQ(fim->feito.load() == fim->total.load(), caso.baixou_tudo)
        << fim->feito.load() << " of " << fim->total.load();
  }

  // Nothing lost: both apps byte for byte, every record, the preferences.
  EXPECT_EQ(retrato(config::apps_dir()), apps_antes);
  EXPECT_EQ(ler_texto(config::registro_path()), registro_antes);
  EXPECT_EQ(ler_texto(config::preferencias_path()), preferencias_antes);
  // Nothing left behind that keeps the disk full: no work folder, package,
  // part, join file, previous folder or half-written state file.
  EXPECT_EQ(conteudo_de(config::temp_dir()), std::set<std::string>{});
  EXPECT_EQ(temporarios_nos_dados(), std::set<std::string>{});
  EXPECT_EQ(livre(disco_que_enche()), livre_antes);

  // The library still has both (the editor with its update on offer), and
  // the installed version still opens.
  const Json biblioteca = catalogo::biblioteca();
  EXPECT_EQ(estado_de(biblioteca, "editor"), catalogo::ATUALIZACAO);
  EXPECT_EQ(estado_de(biblioteca, "agenda"), catalogo::INSTALADO);
  abre_na_versao("editor", "1.0");

  // Once there is room again, the same install goes through.
  fs::remove(enchimento);
  const auto depois = instalar("editor");
  EXPECT_TRUE(depois->concluido.load()) << depois->erro().value_or("");
  EXPECT_EQ(ler_texto(config::dir_do_app("editor") / "VERSAO"), "2.0");
  const Json registro = config::ler_registro();
  EXPECT_EQ(registro["editor"]["versao"], "2.0");
  EXPECT_TRUE(registro.contains("agenda"));
  abre_na_versao("editor", "2.0");
}

const CasoDeInstalacao CASOS_DE_INSTALACAO[] = {
    // 6 MiB that do not compress, with 3 MiB free: the download itself fills
    // the disk.
    {"download", false, 3 * MiB, instalador::ETAPA_BAIXANDO, false,
     [](DiscoCheio& t) {
       t.publicar("editor", "2.0",
                  t.pacote("editor", "2.0", {{"dados.bin", teste::bytes_de_teste(6 * MiB), S_IFREG | 0644}}));
     }},
    // Three parts of 1.5 MiB with 6 MiB free: the parts arrive, and their
    // join, which needs as much again, fills the disk.
    {"juncao", false, 6 * MiB, instalador::ETAPA_BAIXANDO, true,
     [](DiscoCheio& t) {
       t.publicar("editor", "2.0",
                  t.pacote("editor", "2.0", {{"dados.bin", teste::bytes_de_teste(9 * MiB / 2), S_IFREG | 0644}}),
                  3);
     }},
    // 2000 files of 100 bytes: 200 KB declared, which the archive's own
    // space check lets through, but each small file takes a whole page of
    // the disk, about 8 MiB against 2 MiB free.
    {"extracao", false, 2 * MiB, instalador::ETAPA_EXTRAINDO, true,
     [](DiscoCheio& t) {
       std::vector<teste::EntradaDeZip> muitos;
       for (int i = 0; i < 2000; ++i) {
         muitos.push_back({"dados/" + std::to_string(i) + ".txt", teste::bytes_de_teste(100, static_cast<unsigned>(i)),
                           S_IFREG | 0644});
       }
       t.publicar("editor", "2.0", t.pacote("editor", "2.0", muitos));
     }},
    // A package not published yet, copied from a local folder: the copy
    // fills the disk.
    {"copia", false, 3 * MiB, instalador::ETAPA_BAIXANDO, false,
     [](DiscoCheio& t) {
       const fs::path origem = t.pasta_local("editor-2.0");
       teste::gravar_texto(origem / "bin/editor", t.script_de("editor", "2.0"));
       fs::permissions(origem / "bin/editor", fs::perms::owner_all);
       teste::gravar_texto(origem / "VERSAO", "2.0");
       teste::gravar_texto(origem / "dados.bin", teste::bytes_de_teste(6 * MiB));
       t.catalogar(Json{{"id", "editor"},
                        {"nome", "editor"},
                        {"versao", "2.0"},
                        {"executavel", "bin/editor"},
                        {"origem", {{"tipo", "pasta"}, {"caminho", origem.string()}}}});
     }},
    // The install root has room; the data folder has none, so the registry
    // write at the very end is what fails, after the new folder is in place.
    {"registro", true, 0, instalador::ETAPA_FINALIZANDO, true,
     [](DiscoCheio& t) { t.publicar("editor", "2.0", t.pacote("editor", "2.0")); }},
};

INSTANTIATE_TEST_SUITE_P(Disco, InstalacaoSemEspaco, ::testing::ValuesIn(CASOS_DE_INSTALACAO),
                         [](const ::testing::TestParamInfo<CasoDeInstalacao>& info) {
                           return std::string(info.param.nome);
                         });

// ---- the local API: state files and the move of the apps folder ----------

class ApiComDiscoCheio : public teste::ComApiLocal<DiscoCheio> {
 public:
  // Three apps on the program's own disk, in an install root of the test's.
  void tres_apps() {
    teste::gravar_texto(config::preferencias_path(), Json{{"pasta_apps", (raiz_teste / "raiz").string()}}.dump());
    entrar();
    publicar("alfa", "1.0", pacote("alfa", "1.0", {{"a.bin", teste::bytes_de_teste(200 * KiB, 1), S_IFREG | 0644}}));
    ASSERT_TRUE(instalar("alfa")->concluido.load());
    publicar("beta", "1.0", pacote("beta", "1.0", {{"b.bin", teste::bytes_de_teste(3 * MiB, 2), S_IFREG | 0644}}));
    ASSERT_TRUE(instalar("beta")->concluido.load());
    publicar("gama", "1.0", pacote("gama", "1.0", {{"g.bin", teste::bytes_de_teste(200 * KiB, 3), S_IFREG | 0644}}));
    ASSERT_TRUE(instalar("gama")->concluido.load());
  }
  void todos_instalados_e_abrem() {
    const Json biblioteca = catalogo::biblioteca();
    for (const char* id : {"alfa", "beta", "gama"}) EXPECT_EQ(estado_de(biblioteca, id), catalogo::INSTALADO) << id;
    abre_na_versao("beta", "1.0");
  }
};

struct CasoDeMudanca {
  const char* nome;
  bool cheio_antes;  // the target disk has no room at all, not even for the probe
  int status;
  // The message, given the target folder as typed.
  std::function<std::string(const std::string&)> mensagem;
};

TEST_F(ApiComDiscoCheio, MudarParaUmDiscoPequenoNaoMoveNadaEDevolveOQueJaFoi) {
  if (IsSkipped()) return;
  const CasoDeMudanca casos[] = {
      // 2 MiB: "alfa" fits and moves first, "beta" (3 MiB) does not; "alfa"
      // comes back and nothing changes.
      {"disco pequeno demais", false, 400,
       [](const std::string& alvo) { return registro_log::fmt(instalador::MSG_DESTINO_CHEIO, alvo.c_str()); }},
      {"disco ja cheio", true, 400,
       [](const std::string& alvo) {
         return "Nao consigo escrever em " + alvo + " (" + SEM_ESPACO + "). Escolha outra pasta.";
       }},
  };
  tres_apps();
  const auto apps_antes = retrato(config::apps_dir());
  const std::string registro_antes = ler_texto(config::registro_path());
  const std::string preferencias_antes = ler_texto(config::preferencias_path());
  int n = 0;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    const fs::path disco = raiz_teste / ("pequeno" + std::to_string(++n));
    montar(disco, "2m");
    if (IsSkipped()) return;
    if (caso.cheio_antes) encher(disco, 0);
    const auto arquivos_antes = arquivos_em(disco);
    const std::uintmax_t livre_antes = livre(disco);
    const std::string alvo = (disco / "Zavudiv").string();

    const auto [status, corpo] = post("/api/pasta-apps", Json{{"pasta", alvo}});
    EXPECT_EQ(status, caso.status);
    EXPECT_EQ(corpo, (Json{{"error", caso.mensagem(alvo)}}));

    // The old apps folder whole, the install root where it was.
    EXPECT_EQ(retrato(config::apps_dir()), apps_antes);
    EXPECT_EQ(ler_texto(config::registro_path()), registro_antes);
    EXPECT_EQ(ler_texto(config::preferencias_path()), preferencias_antes);
    EXPECT_FALSE(fs::exists(instalador::diario_da_mudanca_path()));
    // No copy, whole or partial, stays on the small disk.
    EXPECT_EQ(arquivos_em(disco), arquivos_antes);
    EXPECT_EQ(livre(disco), livre_antes);
    todos_instalados_e_abrem();
  }
}

struct CasoDeArquivoDeEstado {
  const char* nome;
  const char* arquivo;  // in the data folder
  std::function<void()> preparar;
  std::function<teste::Resposta()> pedir;
  teste::Resposta esperada;
};

TEST_F(ApiComDiscoCheio, ArquivoDeEstadoQueNaoCabeFicaComoEstava) {
  if (IsSkipped()) return;
  montar(local, "1m");
  if (IsSkipped()) return;
  tres_apps();
  teste::ServidorFalso contas;
  contas.responder_post("/auth/entrar", 200, R"({"token": "token-novo", "admin": false})");
  contas.iniciar();
  apontar_conta(contas.url());

  const CasoDeArquivoDeEstado casos[] = {
      // A sign-in the server accepted, whose session file cannot be written.
      {"sessao.json", "sessao.json", [] { auth_client::_gravar(Json{{"ultimo_email", "antes@exemplo.com"}}); },
       [this] {
         return post("/api/entrar", Json{{"email", "depois@exemplo.com"}, {"senha", "uma-senha-comprida"}});
       },
       {400, Json{{"error", MSG_SEM_ESPACO_NO_DISCO}}}},
      // A move of the apps folder to a disk with room: its journal and the
      // preferences live in the full data folder.
      {"preferencias.json", "preferencias.json", [] {},
       [this] { return post("/api/pasta-apps", Json{{"pasta", (raiz_teste / "outra").string()}}); },
       {400, Json{{"error", MSG_SEM_ESPACO_NO_DISCO}}}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    caso.preparar();
    const fs::path enchimento = encher(local, 0);
    const std::string antes = ler_texto(dados() / caso.arquivo);
    ASSERT_FALSE(antes.empty());
    const std::string registro_antes = ler_texto(config::registro_path());
    const auto apps_antes = retrato(config::apps_dir());
    const std::uintmax_t livre_antes = livre(local);

    EXPECT_EQ(caso.pedir(), caso.esperada);

    EXPECT_EQ(ler_texto(dados() / caso.arquivo), antes);
    EXPECT_EQ(ler_texto(config::registro_path()), registro_antes);
    EXPECT_EQ(retrato(config::apps_dir()), apps_antes);
    EXPECT_EQ(temporarios_nos_dados(), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(instalador::diario_da_mudanca_path()));
    EXPECT_EQ(livre(local), livre_antes);
    fs::remove(enchimento);
  }
  // The program reads what it had: still signed out with the last e-mail,
  // the apps still installed where they were.
  const auto [status, sessao] = get("/api/sessao");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(sessao["situacao"], "sem_conta");
  EXPECT_EQ(sessao["ultimo_email"], "antes@exemplo.com");
  EXPECT_EQ(sessao["pasta_apps"], (raiz_teste / "raiz" / "apps").string());
  todos_instalados_e_abrem();
}

// A removal whose registry write does not fit on the full data disk says
// that the disk is full, and goes through once there is room again.
TEST_F(ApiComDiscoCheio, RemoverComODiscoDeDadosCheioDizQueODiscoEstaCheio) {
  if (IsSkipped()) return;
  montar(local, "1m");
  if (IsSkipped()) return;
  tres_apps();
  const fs::path enchimento = encher(local, 0);
  EXPECT_EQ(post("/api/desinstalar", Json{{"app_id", "gama"}}),
            (teste::Resposta{400, Json{{"error", MSG_SEM_ESPACO_NO_DISCO}}}));
  EXPECT_EQ(temporarios_nos_dados(), std::set<std::string>{});
  fs::remove(enchimento);
  EXPECT_EQ(post("/api/desinstalar", Json{{"app_id", "gama"}}), (teste::Resposta{200, Json{{"ok", true}}}));
  EXPECT_EQ(estado_de(catalogo::biblioteca(), "gama"), catalogo::DISPONIVEL);
}

TEST_F(ApiComDiscoCheio, SairComODiscoDeDadosCheioEncerraASessaoMesmoAssim) {
  if (IsSkipped()) return;
  montar(local, "1m");
  if (IsSkipped()) return;
  entrar();
  ASSERT_TRUE(auth_client::token().has_value());
  encher(local, 0);
  const std::uintmax_t livre_antes = livre(local);

  // The signed-out file (the last e-mail alone) does not fit; the old file
  // goes instead, and with it the token.
  const auto [status, corpo] = post("/api/sair");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(corpo, (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(config::sessao_path()));
  EXPECT_FALSE(auth_client::token().has_value());
  EXPECT_EQ(get("/api/sessao").second["situacao"], "sem_conta");
  EXPECT_EQ(temporarios_nos_dados(), std::set<std::string>{});
  EXPECT_GE(livre(local), livre_antes);
}

// ---- the program itself on a full data disk --------------------------------

TEST_F(DiscoCheio, OProgramaIniciaComOsDadosNumDiscoCheioEAbreOQueEstaInstalado) {
  if (IsSkipped()) return;
  montar(local, "1m");
  if (IsSkipped()) return;
  teste::gravar_texto(config::preferencias_path(), Json{{"pasta_apps", (raiz_teste / "raiz").string()}}.dump());
  entrar();
  instalar_ou_falhar("editor", "1.0");
  // The catalog as the account server last sent it: the program has no
  // server this time.
  teste::gravar_texto(catalogo::catalogo_cache_path(), ler_texto(catalogo_path));
  const auto dados_antes = retrato(dados());
  const auto apps_antes = retrato(config::apps_dir());
  encher(local, 0);

  fs::create_directories(raiz_teste / "saida");
  const std::string fechado = "http://127.0.0.1:" + std::to_string(teste::porta_fechada());
  teste::Processo programa(teste::pasta_dos_binarios() / "zavudiv", {"--browser", "--port", "0"},
                           {{"LOCALAPPDATA", local.string()},
                            {"HOME", (raiz_teste / "home").string()},
                            {"XDG_CONFIG_HOME", (raiz_teste / "home" / ".config").string()},
                            {"ZAVUDIV_AUTH_URL", fechado},
                            {"ZAVUDIV_LOJA_URL", fechado + "/loja.json"},
                            {"ZAVUDIV_NOVIDADES_URL", fechado + "/novidades.json"}},
                           raiz_teste / "saida");
  ASSERT_TRUE(programa.esperar_saida("Ctrl+C para encerrar.", 20)) << programa.saida() << programa.erros();
  std::smatch m;
  const std::string saida = programa.saida();
  ASSERT_TRUE(std::regex_search(saida, m, std::regex(R"(Zavudiv em http://127\.0\.0\.1:(\d+)/)"))) << saida;
  httplib::Client cliente("127.0.0.1", std::stoi(m[1]));
  cliente.set_read_timeout(30, 0);
  const auto pagina = cliente.Get("/");
  ASSERT_TRUE(pagina);
  ASSERT_EQ(pagina->status, 200);
  std::smatch token;
  ASSERT_TRUE(std::regex_search(pagina->body, token, std::regex(R"re(name="zavudiv-token" content="([^"]+)")re")));
  cliente.set_default_headers({{"X-Zavudiv-Token", token[1]}});

  const auto biblioteca = cliente.Get("/api/biblioteca");
  ASSERT_TRUE(biblioteca);
  ASSERT_EQ(biblioteca->status, 200) << biblioteca->body;
  EXPECT_EQ(estado_de(Json::parse(biblioteca->body)["apps"], "editor"), catalogo::INSTALADO) << biblioteca->body;
  // Opening records the time in the recents, which cannot be written: the
  // app opens all the same.
  std::error_code e;
  fs::remove(marca_de("editor"), e);
  const auto aberto = cliente.Post("/api/abrir", R"({"app_id": "editor"})", "application/json");
  ASSERT_TRUE(aberto);
  EXPECT_EQ(aberto->status, 200) << aberto->body;
  std::string visto;
  for (int i = 0; i < 1000 && visto.empty(); ++i) {
    visto = ler_texto(marca_de("editor"));
    if (visto.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(visto, "1.0\n");

  programa.sinal(SIGTERM);
  EXPECT_EQ(programa.esperar(20), 0) << programa.erros();
  // Every state file as it was, and the apps too; what the program made
  // while it ran is empty folders and an empty log, nothing half written.
  auto dados_depois = retrato(dados());
  for (const auto& [nome, conteudo] : dados_antes) {
    EXPECT_EQ(dados_depois.count(nome) ? dados_depois[nome] : "(sumiu)", conteudo) << nome;
    dados_depois.erase(nome);
  }
  for (const auto& [nome, conteudo] : dados_depois) {
    EXPECT_TRUE(conteudo == "<pasta>" || conteudo.empty()) << nome << " ficou com " << conteudo.size() << " bytes";
  }
  EXPECT_EQ(temporarios_nos_dados(), std::set<std::string>{});
  EXPECT_EQ(retrato(config::apps_dir()), apps_antes);
}

// ---- a video save ---------------------------------------------------------

// Sends `cabecalho` and then `corpo` to the service in pieces, going on past
// a peer that stops reading, and returns whatever answer came (empty when the
// connection closed without one).
std::string enviar_salvar(int porta, const std::string& cabecalho, const std::string& corpo) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_port = htons(static_cast<std::uint16_t>(porta));
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0) {
    ::close(s);
    return "";
  }
  timeval limite{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
  const std::string tudo = cabecalho + corpo;
  for (std::size_t enviado = 0; enviado < tudo.size();) {
    const ssize_t n = ::send(s, tudo.data() + enviado, std::min<std::size_t>(64 * KiB, tudo.size() - enviado),
                             MSG_NOSIGNAL);
    if (n <= 0) break;  // the service stopped reading
    enviado += static_cast<std::size_t>(n);
  }
  std::string resposta;
  char bloco[4096];
  ssize_t n;
  while ((n = ::recv(s, bloco, sizeof bloco, 0)) > 0) resposta.append(bloco, static_cast<std::size_t>(n));
  ::close(s);
  return resposta;
}

std::string pedido_salvar(const std::string& nome, std::size_t tamanho) {
  return "POST /salvar?nome=" + nome + "&abrir=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:8797\r\n"
         "Content-Length: " + std::to_string(tamanho) + "\r\n\r\n";
}

TEST_F(DiscoCheio, VideoSalvoQueNaoCabeNaoDeixaArquivoEOsOutrosFicam) {
  if (IsSkipped()) return;
  // The user's videos folder is the small disk.
  const fs::path videos = raiz_teste / "home" / "Videos";
  montar(videos, "4m");
  if (IsSkipped()) return;
  const fs::path pasta = baixador::pasta_de_videos();
  ASSERT_EQ(pasta, videos / "Reelora");
  const int porta = baixador::_servir(0);
  // The page of the origin the saves come from is this user's: the service
  // takes a loopback origin only while this user listens on its port.
  teste::PortaOcupada pagina(8797);

  // A video saved earlier.
  const std::string primeiro = teste::bytes_de_teste(300 * KiB, 5);
  const std::string ok = enviar_salvar(porta, pedido_salvar("aula.mp4", primeiro.size()), primeiro);
  ASSERT_EQ(teste::status_de(ok), 200) << ok;
  const auto antes = retrato(pasta);
  const std::uintmax_t livre_antes = livre(videos);

  // 6 MiB onto a 4 MiB disk: no answer, the connection closes, and the part
  // that was written goes.
  const std::string grande = teste::bytes_de_teste(6 * MiB, 6);
  const std::string resposta = enviar_salvar(porta, pedido_salvar("aula.mp4", grande.size()), grande);
  EXPECT_EQ(resposta, "");
  EXPECT_EQ(retrato(pasta), antes);
  EXPECT_EQ(livre(videos), livre_antes);

  // The service goes on, and the next save takes the next free name.
  const std::string pequeno = teste::bytes_de_teste(100 * KiB, 8);
  const std::string depois = enviar_salvar(porta, pedido_salvar("aula.mp4", pequeno.size()), pequeno);
  ASSERT_EQ(teste::status_de(depois), 200) << depois;
  EXPECT_EQ(ler_texto(pasta / "aula (2).mp4"), pequeno);
  EXPECT_EQ(ler_texto(pasta / "aula.mp4"), primeiro);
}

}  // namespace
}  // namespace zavudiv
